/*
 * Turns core failures into Python exceptions, and allocates and frees the blocks that hold handle
 * objects. It also builds the method tables and heap types that the wrapper templates use. A
 * handle block is a header followed by its objects. It counts its live objects and pins, and only
 * the final unpin runs destroy_all and then frees the memory.
 */
#include "bindings/wrapper.h"

#include <deque>
#include <string>
#include <vector>

namespace qm::py {

PyObject* internal_error_type() {
  // The function-local static creates the type on the first call only, with BaseException as its
  // base.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "quillmoor.InternalError",
      "An internal invariant of quillmoor failed. Derives from BaseException so that "
      "ordinary `except Exception` clauses do not hide it.",
      PyExc_BaseException, nullptr);
  return type;
}

PyObject* raise_internal(const char* what) {
  PyObject* type = internal_error_type();
  if (type == nullptr) return nullptr;  // creating the type failed: that error is set
  PyErr_SetString(type, what);
  return nullptr;
}

PyObject* raise_status(const Status& s) {
  // A failure that carries kOk breaks an invariant, so it becomes the internal error. Codes not
  // listed here fall through to the final return.
  switch (s.code()) {
    case ErrorCode::kOk:
      return raise_internal("an operation failed without a reason");
    case ErrorCode::kPattern:
      PyErr_SetString(PyExc_RuntimeError, s.message().c_str());
      return nullptr;
    case ErrorCode::kLetter:
      PyErr_SetString(PyExc_ValueError, s.message().c_str());
      return nullptr;
    case ErrorCode::kJson:
      PyErr_Format(PyExc_RuntimeError, "Failed to convert in JSON: %s", s.message().c_str());
      return nullptr;
  }
  return raise_internal(s.message().c_str());
}

namespace detail {

void abort_escaped(const char* what) {
  std::fprintf(stderr, "quillmoor: an internal failure escaped at the module boundary: %s\n",
               what);
  std::fflush(stderr);
  std::abort();
}

HandleBlock* new_handle_block(uint32_t count, uint32_t size, void (*destroy_all)(HandleBlock*)) {
  // Widening to size_t before multiplying keeps the product from wrapping in 32 bits. For example,
  // 1024 objects of 32 bytes take 32768 bytes plus the header.
  const size_t bytes = sizeof(HandleBlock) + static_cast<size_t>(count) * size;
  void* mem = PyMem_Malloc(bytes);
  if (mem == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  // live starts at count because each object is deallocated once. The caller sets owner and
  // position afterwards.
  auto* block = new (mem) HandleBlock{count, count, size, destroy_all, nullptr,
                                     HandleBlock::kNoPosition};
  return block;
}

void unpin_block(HandleBlock* block) {
  // Pins share this counter with the objects, so a pinned block outlives its objects.
  if (--block->live != 0) return;
  block->destroy_all(block);
  // The header was built with placement new, so its destructor must be called by hand before
  // PyMem_Free.
  block->~HandleBlock();
  PyMem_Free(block);
}

void drop_block_object(PyObject* self, uint32_t slot, uint32_t size) {
  unpin_block(block_of(self, slot, size));
}

}  // namespace detail

PyObject* str_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* o = PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
    // Returning here drops the list. The slots not yet set still hold NULL from PyList_New.
    if (o == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

PyMethodDef* build_methods(std::initializer_list<MethodSpec> specs, bool bound) {
  // Method tables and their docs live as long as the process (the type
  // objects that point at them are never freed).
  static std::deque<std::string> docs;
  // The value-initialised extra entry is the null terminator that the interpreter requires.
  auto* defs = new PyMethodDef[specs.size() + 1]();
  size_t i = 0;
  for (const MethodSpec& m : specs) {
    const char* doc = m.doc;
    if (m.sig != nullptr) {
      // A deque never moves its existing elements on push_back, so the earlier c_str() pointers
      // stay valid.
      docs.push_back(text_signature(*m.sig, bound, m.doc));
      doc = docs.back().c_str();
    }
    defs[i++] = PyMethodDef{m.name, m.fn, m.flags, doc};
  }
  return defs;
}

PyTypeObject* create_type(const char* name, int basicsize, unsigned flags,
                          std::vector<PyType_Slot> slots) {
  // The {0, nullptr} entry ends the slot array.
  slots.push_back({0, nullptr});
  PyType_Spec type_spec{name, basicsize, 0, flags, slots.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

}  // namespace qm::py
