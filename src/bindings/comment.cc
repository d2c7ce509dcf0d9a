// Python class Comment: a handle onto one shared comment record.
#include <mutex>
#include <shared_mutex>

#include "bindings/cell_common.h"
#include "bindings/classes.h"

namespace qm::py {
namespace {

// Handle onto a shared CommentRecord; its type pointer stays null until comment_type creates the
// Python class.
struct CommentObject : Handle<CommentRecord> {
  static constexpr const char* kName = "Comment";
  static PyTypeObject* type;
};
PyTypeObject* CommentObject::type = nullptr;

constexpr char kValArg[] = "val";

// Copies the author out under the record's shared lock and builds the str only after releasing it,
// so no Python object is made while the lock is held.
PyObject* author(CommentObject* self) {
  std::string a;
  {
    ReadLock r(self->rec->lock());
    a = self->rec->author();
  }
  return new_str(a);
}

PyObject* text(CommentObject* self) {
  std::string t;
  {
    ReadLock r(self->rec->lock());
    t = self->rec->text();
  }
  return new_str(t);
}

// Takes the record's exclusive lock so no reader sees a half-written author; always reports
// success.
bool set_author(CommentObject* self, std::string_view v) {
  WriteLock w(self->rec->lock());
  self->rec->set_author(v);
  return true;
}

bool set_text(CommentObject* self, std::string_view v) {
  WriteLock w(self->rec->lock());
  self->rec->set_text(v);
  return true;
}

// Reads row and column under one lock so the pair comes from the same state, returned as a tuple
// such as (7, 2).
PyObject* coordinate(CommentObject* self) {
  uint32_t row;
  uint16_t column;
  {
    ReadLock r(self->rec->lock());
    row = self->rec->row();
    column = self->rec->column();
  }
  return Py_BuildValue("(kk)", static_cast<unsigned long>(row), static_cast<unsigned long>(column));
}

PyObject* row(CommentObject* self) {
  ReadLock r(self->rec->lock());
  return PyLong_FromUnsignedLong(self->rec->row());
}

PyObject* column(CommentObject* self) {
  ReadLock r(self->rec->lock());
  return PyLong_FromUnsignedLong(self->rec->column());
}

PyTypeObject* make_comment_type() {
  using Self = CommentObject;
  // Only author and text have setters; the all-null entry ends the table.
  static PyGetSetDef getset[] = {
      {"author", getter<Self, author>, setter<Self, set_author, kValArg>, nullptr, nullptr},
      {"text", getter<Self, text>, setter<Self, set_text, kValArg>, nullptr, nullptr},
      {"coordinate", getter<Self, coordinate>, nullptr, nullptr, nullptr},
      {"row", getter<Self, row>, nullptr, nullptr, nullptr},
      {"column", getter<Self, column>, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  return create_handle_type<Self>("quillmoor.Comment", nullptr, getset, nullptr);
}

}  // namespace

PyTypeObject* comment_type() {
  // A failed creation leaves type null, so the next call tries again.
  if (CommentObject::type == nullptr) CommentObject::type = make_comment_type();
  return CommentObject::type;
}

PyObject* new_comment(CommentRef rec) {
  // Returns nullptr when the class cannot be created, so wrap never sees a missing type.
  if (comment_type() == nullptr) return nullptr;
  return wrap<CommentObject>(std::move(rec));
}

}  // namespace qm::py
