// The CPython extension quillmoor._xlsx: the document's .xlsx writer
// (document.h) behind one function. Releases the interpreter lock while it
// reads the document and while it writes the file.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/pyref.h"
#include "bindings/wrapper.h"
#include "core/sheet.h"
#include "xlsx/document.h"

namespace {

using qm::py::PyRef;
using qm::xlsx::DocumentWriter;
using qm::xlsx::Error;
using qm::xlsx::ErrorKind;

PyObject* raise(const Error& e, PyObject* path) {
  switch (e.kind) {
    case ErrorKind::kValue:
      PyErr_SetString(PyExc_ValueError, e.message.c_str());
      break;
    case ErrorKind::kOs: {
      errno = e.errnum;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
      break;
    }
    case ErrorKind::kMemory:
      PyErr_NoMemory();
      break;
  }
  return nullptr;
}

// Runs f() with the interpreter lock released; C++ failures become errors.
template <class F>
std::optional<Error> without_gil(F&& f) {
  std::optional<Error> result;
  Py_BEGIN_ALLOW_THREADS
  try {
    result = f();
  } catch (const std::bad_alloc&) {
    result = Error{ErrorKind::kMemory, "out of memory"};
  } catch (const std::exception& e) {
    result = Error{ErrorKind::kValue, std::string("internal error: ") + e.what()};
  }
  Py_END_ALLOW_THREADS
  return result;
}

// The sheet list of a quillmoor Book or Service, or null (no error set) for
// any other object. Both classes of quillmoor._quillmoor are handles onto a
// SheetList record (bindings/wrapper.h's Handle); this extension is built
// from the same headers and links the same core library, so it reads the
// record in place. The classes are looked up as the module's own Book and
// Service, so only their instances are taken this way.
qm::SheetListRef workbook_list(PyObject* source) {
  PyRef module = PyRef::steal(PyImport_ImportModule("quillmoor._quillmoor"));
  if (!module) {
    PyErr_Clear();
    return {};
  }
  for (const char* name : {"Book", "Service"}) {
    PyRef type = PyRef::steal(PyObject_GetAttrString(module.get(), name));
    if (!type) {
      PyErr_Clear();
      continue;
    }
    if (PyType_Check(type.get()) && PyObject_TypeCheck(source, reinterpret_cast<PyTypeObject*>(type.get()))) {
      return reinterpret_cast<qm::py::Handle<qm::SheetList>*>(source)->rec;
    }
  }
  return {};
}

// The Excel-safe names from sheet_names(raw names): a list of str, one per sheet.
bool safe_names(PyObject* sheet_names, const std::vector<std::string>& raw, std::vector<std::string>& out) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(raw.size())));
  if (!list) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    PyObject* name = PyUnicode_DecodeUTF8(raw[i].data(), static_cast<Py_ssize_t>(raw[i].size()), "surrogatepass");
    if (name == nullptr) return false;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  PyRef result = PyRef::steal(PyObject_CallOneArg(sheet_names, list.get()));
  if (!result) return false;
  if (!PyList_Check(result.get()) || PyList_GET_SIZE(result.get()) != static_cast<Py_ssize_t>(raw.size())) {
    PyErr_SetString(PyExc_TypeError, "sheet_names must return a list of one str per sheet");
    return false;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.get()); ++i) {
    PyRef name = PyRef::borrow(PyList_GET_ITEM(result.get(), i));
    if (!PyUnicode_Check(name.get())) {
      PyErr_SetString(PyExc_TypeError, "sheet_names must return a list of one str per sheet");
      return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (utf8 == nullptr) return false;
    out.emplace_back(utf8, static_cast<std::size_t>(size));
  }
  return true;
}

PyObject* write(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "write() takes exactly 3 arguments (%zd given)", nargs);
    return nullptr;
  }
  // The text stays referenced (and immutable) while the lock is released.
  PyRef document = PyRef::borrow(args[0]);
  const char* data = nullptr;
  Py_ssize_t size = 0;
  qm::SheetListRef list;
  if (PyUnicode_Check(document.get())) {
    data = PyUnicode_AsUTF8AndSize(document.get(), &size);
    if (data == nullptr) return nullptr;
  } else if (PyBytes_Check(document.get())) {
    if (PyBytes_AsStringAndSize(document.get(), const_cast<char**>(&data), &size) < 0) return nullptr;
  } else if (!(list = workbook_list(document.get()))) {
    PyErr_Format(PyExc_TypeError, "argument 'document': expected a Book, a Service, str or bytes, not %.200s",
                 Py_TYPE(document.get())->tp_name);
    return nullptr;
  }
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(args[1], &converted)) return nullptr;
  PyRef path_bytes = PyRef::steal(converted);
  const std::string path(PyBytes_AS_STRING(path_bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(path_bytes.get())));
  if (!PyCallable_Check(args[2])) {
    PyErr_SetString(PyExc_TypeError, "argument 'sheet_names': expected a callable");
    return nullptr;
  }

  DocumentWriter writer;
  const std::string_view text(data, static_cast<std::size_t>(size));
  if (auto e = without_gil([&] { return list ? writer.prepare(list->snapshot()) : writer.prepare(text); })) {
    return raise(*e, args[1]);
  }
  std::vector<std::string> names;
  if (!safe_names(args[2], writer.names(), names)) return nullptr;
  if (auto e = without_gil([&] { return writer.write(names, path); })) return raise(*e, args[1]);

  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write)), METH_FASTCALL,
     "write($module, document, path, sheet_names, /)\n--\n\n"
     "Write a Book or Service (read from its records) or the workbook JSON document (str or\n"
     "bytes, as to_json returns it) as an .xlsx file\n"
     "at path. sheet_names(list of the document's sheet names) returns the names to use.\n"
     "Raises ValueError for a text that is not a workbook document or holds\n"
     "what an Excel sheet cannot, OSError naming path when the file cannot be written;\n"
     "no file is left behind then."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "quillmoor._xlsx",
    "The workbook document's .xlsx writer (libxlsxwriter, constant memory).", 0, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__xlsx() { return PyModule_Create(&module); }
