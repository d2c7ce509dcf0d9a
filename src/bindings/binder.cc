/*
 * Matches Python call arguments to the parameter slots of a Signature and turns single Python
 * objects into C++ values. bind takes fastcall positionals plus either a keyword-names tuple or a
 * keyword dict, fills one slot per parameter and raises TypeError naming the callable on any
 * mismatch. text_signature builds the docstring header for the same Signature, and
 * prefix_argument_error renames a converter's TypeError after the argument that caused it. Each
 * convert overload returns false with a Python exception set on failure; convert_sequence reuses
 * them item by item for vectors.
 */
#include "bindings/binder.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qm::py {

namespace {

// Returns the text after the last dot, so "quillmoor.Book" gives "Book" and a name without a dot
// comes back whole; the view points into qualified, which must outlive it.
std::string_view short_name(const char* qualified) {
  std::string_view s(qualified);
  size_t dot = s.rfind('.');
  return dot == std::string_view::npos ? s : s.substr(dot + 1);
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string name_list(const std::vector<std::string_view>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // With two names only " and " is added; with three, i=1 adds "," then " " and i=2 adds ","
      // then " and ".
      if (names.size() > 2) s += ",";
      s += (i + 1 == names.size()) ? " and " : " ";
    }
    s += "'";
    s += names[i];
    s += "'";
  }
  return s;
}

void raise_type_error(const std::string& msg) { PyErr_SetString(PyExc_TypeError, msg.c_str()); }

// Index of the parameter called `name` at or after `from`, or -1.
int find_param(const Signature& sig, PyObject* name, size_t from) {
  // Scanning starts at from so that callers can skip the positional-only parameters, which must
  // never match a keyword.
  for (size_t i = from; i < sig.size(); ++i) {
#if PY_VERSION_HEX >= 0x030D0000
    // Equality test for interpreters from 3.13 on; older ones use the ASCII comparison below,
    // where 0 means equal.
    if (PyUnicode_EqualToUTF8(name, sig.params[i])) return static_cast<int>(i);  // never raises
#else
    if (PyUnicode_CompareWithASCIIString(name, sig.params[i]) == 0) return static_cast<int>(i);
#endif
  }
  return -1;
}

}  // namespace

std::string_view type_name(PyTypeObject* t) { return short_name(t->tp_name); }
std::string_view type_name(PyObject* o) { return type_name(Py_TYPE(o)); }

// Passing 3 where a str is expected gives "'int' object cannot be cast as 'str'".
void raise_cast_error(PyObject* o, const char* expected) {
  std::string msg = "'";
  msg += type_name(o);
  msg += "' object cannot be cast as '";
  msg += expected;
  msg += "'";
  raise_type_error(msg);
}

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, const Keywords& kw,
          PyObject** out, PyRef* kwargs) {
  const size_t n = sig.size();
  const bool no_keywords = kw.names == nullptr && (kw.dict == nullptr || PyDict_GET_SIZE(kw.dict) == 0);
  // Fast path: with required 1 and two parameters, one or two positionals and no keywords are
  // accepted without any name lookup.
  if (no_keywords && nargs >= sig.required && static_cast<size_t>(nargs) <= n) {
    // The common call: positionals only, count in range.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
    return true;
  }
  // Every slot starts null, because the duplicate and missing checks below treat null as unfilled.
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  // Clamped so surplus positionals never write past out; their count is reported only after the
  // keywords, so keyword errors take precedence.
  const size_t npos = std::min(static_cast<size_t>(nargs), n);
  for (size_t i = 0; i < npos; ++i) out[i] = args[i];

  // The callable's name as messages write it; built only on error paths.
  auto callable_name = [&] { return std::string(sig.name) + "()"; };
  // Collected rather than raised at once, so one message can list every positional-only name given
  // as a keyword.
  std::vector<std::string_view> posonly_as_kw;

  auto take_keyword = [&](PyObject* name, PyObject* value) -> bool {
    int j = find_param(sig, name, static_cast<size_t>(sig.posonly));
    if (j < 0) {
      // With **kwargs, any unmatched name, including a positional-only one, is stored in a dict
      // created on first use; with kwargs null it is accepted and dropped.
      if (sig.var_kwargs) {
        if (kwargs != nullptr) {
          if (!*kwargs) {
            *kwargs = PyRef::steal(PyDict_New());
            if (!*kwargs) return false;
          }
          if (PyDict_SetItem(kwargs->get(), name, value) < 0) return false;
        }
        return true;
      }
      int p = sig.posonly > 0 ? find_param(sig, name, 0) : -1;
      if (p >= 0 && p < sig.posonly) {
        posonly_as_kw.push_back(sig.params[p]);
        return true;
      }
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, name);
      return false;
    }
    // A slot already filled by a positional or an earlier keyword is a duplicate, as with a=2
    // after a first positional for a.
    if (out[j] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
                   sig.params[j]);
      return false;
    }
    out[j] = value;
    return true;
  };

  // kw.values[k] is the value for the name at index k of the tuple; the first failing keyword
  // stops the binding.
  if (kw.names != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kw.names);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!take_keyword(PyTuple_GET_ITEM(kw.names, k), kw.values[k])) return false;
    }
  } else if (kw.dict != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kw.dict, &pos, &key, &value)) {
      if (!take_keyword(key, value)) return false;
    }
  }
  if (!posonly_as_kw.empty()) {
    raise_type_error(callable_name() + " got some positional-only arguments passed as keyword arguments: " +
                     name_list(posonly_as_kw));
    return false;
  }

  // With required 1, three parameters slots n=2 and nargs 3 this gives "f() takes from 1 to 2
  // positional arguments but 3 were given".
  if (static_cast<size_t>(nargs) > n) {
    std::string msg = callable_name() + " takes ";
    if (static_cast<size_t>(sig.required) == n) {
      msg += std::to_string(n);
    } else {
      msg += "from " + std::to_string(sig.required) + " to " + std::to_string(n);
    }
    msg += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") +
           " given";
    raise_type_error(msg);
    return false;
  }

  std::vector<std::string_view> missing;
  // Only the first sig.required slots must be filled; every later index is optional, as
  // text_signature's defaults also assume.
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.params[i]);
  }
  if (!missing.empty()) {
    // Two missing names a and b give "f() missing 2 required positional arguments: 'a' and 'b'".
    raise_type_error(callable_name() + " missing " + std::to_string(missing.size()) +
                     " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                     name_list(missing));
    return false;
  }
  return true;
}

// For Book.add_sheet with required 1, defaults {"\"visible\""} and method true this yields
// "add_sheet($self, name, sheet_state=\"visible\")" followed by the "--" separator and the doc
// text.
std::string text_signature(const Signature& sig, bool method, const char* doc) {
  std::string s(short_name(sig.name));
  s += "(";
  bool first = true;
  auto sep = [&] {
    if (!first) s += ", ";
    first = false;
  };
  if (method) {
    sep();
    s += "$self";
  }
  for (size_t i = 0; i < sig.size(); ++i) {
    sep();
    s += sig.params[i];
    if (static_cast<int>(i) >= sig.required) {
      // Defaults are indexed from the first optional parameter; an optional without one is shown
      // as None.
      size_t d = i - static_cast<size_t>(sig.required);
      s += "=";
      s += d < sig.defaults.size() ? sig.defaults[d] : "None";
    }
    // The "/" follows the last positional-only parameter, as in Python's own signature syntax.
    if (sig.posonly > 0 && static_cast<int>(i) + 1 == sig.posonly) s += ", /";
  }
  if (sig.var_kwargs) {
    sep();
    s += "**kwargs";
  }
  s += ")\n--\n\n";
  if (doc != nullptr) s += doc;
  return s;
}

namespace {

// The pending exception as one normalised object (a new reference), cleared
// from the thread; and the way back, without chaining it to anything.
PyObject* take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 the pending exception is already a single normalised object.
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalising makes value an instance; the traceback is attached to it because only value is
  // returned and the type and traceback references are dropped.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void restore_exception(PyObject* exc) {  // steals exc
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  // PyErr_Restore steals all three arguments, so the type gets its own new reference; the
  // traceback argument is null and any traceback already set on exc stays on it.
  PyErr_Restore(PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc))).release(), exc, nullptr);
#endif
}

}  // namespace

// Only a pending TypeError is rewritten; "'int' object cannot be cast as 'str'" for name becomes
// "argument 'name': 'int' object cannot be cast as 'str'". Once taken, the original is not put
// back, so a failing step below leaves only that step's own error pending.
void prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyRef original = PyRef::steal(take_exception());
  if (!original) return;
  PyRef text = PyRef::steal(PyObject_Str(original.get()));
  if (!text) return;
  PyRef msg = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!msg) return;
  // Calling the TypeError class builds a fresh instance, so the conversion error's traceback is
  // not carried over.
  PyRef err = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
  if (!err) return;
  // The new error takes over the conversion error's own cause; the
  // conversion error itself is not chained. Like any error raised here, its
  // context is the exception being handled, if any.
  PyObject* cause = PyException_GetCause(original.get());  // new reference or null
  if (cause != nullptr) PyException_SetCause(err.get(), cause);  // steals
  PyObject* handled = PyErr_GetHandledException();  // new reference or null
  if (handled != nullptr && handled != Py_None) {
    PyException_SetContext(err.get(), handled);  // steals
  } else {
    Py_XDECREF(handled);
  }
  restore_exception(err.release());
}

// ---- converters ---------------------------------------------------------------

bool convert(PyObject* o, std::string_view* out) {
  if (!PyUnicode_Check(o)) {
    raise_cast_error(o, "str");
    return false;
  }
  Py_ssize_t n;
  // The view points into the str's cached UTF-8 buffer and is valid only while o lives; a str that
  // cannot be encoded as UTF-8, such as one with a lone surrogate, makes this fail with the error
  // set.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) return false;
  *out = std::string_view(s, static_cast<size_t>(n));
  return true;
}

bool convert(PyObject* o, std::string* out) {
  std::string_view v;
  if (!convert(o, &v)) return false;
  out->assign(v);
  return true;
}

namespace {

void raise_range_error() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
}

}  // namespace

bool convert(PyObject* o, Row* out) {
  // PyNumber_Index accepts int and objects with __index__, and refuses float.
  PyRef idx = PyRef::steal(PyNumber_Index(o));
  if (!idx) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  // -1 is both a value and the error sign, so PyErr_Occurred tells them apart; a negative int
  // already fails here with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  if (v > std::numeric_limits<uint32_t>::max()) {
    raise_range_error();
    return false;
  }
  out->v = static_cast<uint32_t>(v);
  return true;
}

bool convert(PyObject* o, Col* out) {
  PyRef idx = PyRef::steal(PyNumber_Index(o));
  if (!idx) return false;
  long long v = PyLong_AsLongLong(idx.get());
  if (v == -1 && PyErr_Occurred()) return false;
  // -1 and 65536 are refused, 65535 is accepted.
  if (v < 0 || v > std::numeric_limits<uint16_t>::max()) {
    raise_range_error();
    return false;
  }
  out->v = static_cast<uint16_t>(v);
  return true;
}

bool convert(PyObject* o, Int32* out) {
  PyRef idx = PyRef::steal(PyNumber_Index(o));
  if (!idx) return false;
  long v = PyLong_AsLong(idx.get());
  if (v == -1 && PyErr_Occurred()) return false;
  // A C long has 32 bits on the target this API is defined for: keep its range.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    return false;
  }
  out->v = static_cast<int32_t>(v);
  return true;
}

bool convert(PyObject* o, double* out) {
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return false;
  *out = d;
  return true;
}

bool convert(PyObject* o, bool* out) {
  // bool cannot be subclassed, so only True and False pass here and the int 1 is refused.
  if (PyBool_Check(o)) {
    *out = o == Py_True;
    return true;
  }
  const char* tn = Py_TYPE(o)->tp_name;
  if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    *out = t != 0;
    return true;
  }
  raise_cast_error(o, "bool");
  return false;
}

bool convert(PyObject* o, List* out) {
  if (!PyList_Check(o)) {
    raise_cast_error(o, "list");
    return false;
  }
  // Stores the borrowed pointer; no reference is taken.
  out->obj = o;
  return true;
}

namespace {

// How many items to reserve room for before iterating o. A length that
// Python code reports (__len__, __length_hint__) is only a hint and may be
// anything up to sys.maxsize: it is trusted only as far as the real items of
// a list or tuple go (their stored size, which no Python code reports), and
// otherwise only up to a small bound; the vector grows past it as items come.
size_t reserve_hint(PyObject* o) {
  constexpr Py_ssize_t kMaxUntrustedHint = 4096;
  if (PyList_Check(o) || PyTuple_Check(o)) return static_cast<size_t>(Py_SIZE(o));
  Py_ssize_t hint = PyObject_LengthHint(o, 0);
  if (hint < 0) {
    PyErr_Clear();  // only a size hint
    return 0;
  }
  // A reported hint of a billion reserves 4096 slots; 100 reserves 100.
  return static_cast<size_t>(std::min(hint, kMaxUntrustedHint));
}

template <class Item>
bool convert_sequence(PyObject* o, std::vector<Item>* out) {
  // A str is itself a sequence of str, so "ab" would otherwise become two one-character items.
  if (PyUnicode_Check(o)) {
    raise_type_error("'str' object cannot be taken as a sequence of items; pass a list or a tuple");
    return false;
  }
  if (!PySequence_Check(o)) {
    raise_cast_error(o, "Sequence");
    return false;
  }
  // Cleared even if conversion fails later, so after a failure out may hold a partial result.
  out->clear();
  out->reserve(reserve_hint(o));
  PyRef it = PyRef::steal(PyObject_GetIter(o));
  if (!it) return false;
  // PyIter_Next returns null both at the end and on error; the final PyErr_Occurred check tells
  // the two apart.
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    Item v;
    if (!convert(item.get(), &v)) return false;
    out->push_back(std::move(v));
  }
  return !PyErr_Occurred();
}

}  // namespace

bool convert(PyObject* o, std::vector<Row>* out) { return convert_sequence<Row>(o, out); }
bool convert(PyObject* o, std::vector<Col>* out) { return convert_sequence<Col>(o, out); }
bool convert(PyObject* o, std::vector<std::string>* out) {
  return convert_sequence<std::string>(o, out);
}

}  // namespace qm::py
