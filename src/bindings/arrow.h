// Arrow tables in and out, over the C data interface (arrow_c.h).
//
// Out: a Table of columns that we build (texts, fixed-width numbers,
// booleans, timestamps), handed to any consumer as an ArrowArrayStream in a
// PyCapsule. Every exported structure shares the table (one shared_ptr each),
// so the consumer may keep, move or release them in any order; nothing is
// copied.
//
//   arrow::StringColumn names;  names.append("a");  names.append_null();
//   auto t = std::make_shared<arrow::Table>();
//   t->rows = 2;  t->columns.push_back(names.finish("name"));
//   PyObject* capsule = arrow::new_stream_capsule(std::move(t));
//
// In: an ImportedStream takes a producer's stream out of its capsule and
// reads its schema and all of its batches (with the interpreter lock held:
// a producer backed by Python code needs it); InColumn then reads the
// values of one column, on any thread, with no Python object per value.
#ifndef QUILLMOOR_BINDINGS_ARROW_H_
#define QUILLMOOR_BINDINGS_ARROW_H_

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/arrow_c.h"
#include "bindings/pyref.h"

namespace qm::py::arrow {

// ---- out ---------------------------------------------------------------------------

// `bytes` of zeroed memory: from calloc, or, from kHugeBytes on, fresh pages
// of their own that the system may back with huge pages (one page fault
// and one TLB entry for 2 MiB, not 512). Throws std::bad_alloc.
void* zeroed_bytes(size_t bytes);
// Gives back what zeroed_bytes(bytes) gave.
void free_zeroed(void* p, size_t bytes) noexcept;

// The memory of an exported buffer comes zeroed (zeroed_bytes), and a
// resize does not write the new bytes again: a large buffer is then fresh
// pages that cost nothing until they are written, so the parts left zero
// (the views of null rows, a column of nulls) never take memory at all.
template <class T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <class U>
  ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(zeroed_bytes(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { free_zeroed(p, n * sizeof(T)); }
  // A new element without a value is left as calloc made it: zero (T is
  // a number type here).
  template <class U>
  void construct(U*) noexcept {
    static_assert(std::is_arithmetic_v<U>);
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const ZeroedAllocator&, const ZeroedAllocator&) { return true; }
};

// The bytes of one exported buffer.
using Buffer = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;

// One column: its field and its buffers in the layout its format names.
struct Column {
  std::string name;
  std::string format;               // "u", "U", "i", "I", "S", "g", "b", "tsu:", ...
  bool nullable = true;
  int64_t null_count = 0;
  Buffer validity;    // one bit per row (1: valid); empty when no nulls
  Buffer offsets;     // strings: int32 ("u") or int64 ("U") offsets, rows + 1
  Buffer values;      // fixed-width values, a bitmap, the string bytes, or views
  // String views ("vu"): the data buffers the long views point into, after
  // the views themselves.
  std::vector<std::vector<uint8_t>> variadic;
  std::vector<int64_t> variadic_sizes;  // their lengths, exported as the last buffer
};

struct Table {
  int64_t rows = 0;
  std::vector<Column> columns;
};

// Collects one bit per row for a column that may hold nulls.
class Validity {
 public:
  void append(bool valid);
  int64_t nulls() const { return nulls_; }
  // The bitmap, or nothing when every row is valid (unless keep: a bitmap
  // of values rather than of validity).
  Buffer finish(bool keep = false);

 private:
  Buffer bits_;
  int64_t size_ = 0;
  int64_t nulls_ = 0;
};

// Texts (UTF-8) and nulls; "u" while the bytes fit 32-bit offsets, else "U".
class StringColumn {
 public:
  void reserve(size_t rows, size_t bytes);
  void append(std::string_view text);
  void append_null();
  Column finish(std::string name, bool nullable = true);

 private:
  Validity validity_;
  std::vector<int64_t> offsets_{0};
  Buffer data_;
};

// Fixed-width values of type T and nulls.
template <class T>
class FixedColumn {
 public:
  void reserve(size_t rows) { values_.reserve(rows); }
  void append(T v) {
    values_.push_back(v);
    validity_.append(true);
  }
  void append_null() {
    values_.push_back(T{});
    validity_.append(false);
  }
  Column finish(std::string name, std::string format, bool nullable = true) {
    Column c{std::move(name), std::move(format), nullable, validity_.nulls(), validity_.finish(), {},
             {}};
    c.values.resize(values_.size() * sizeof(T));
    if (!values_.empty()) std::memcpy(c.values.data(), values_.data(), c.values.size());
    return c;
  }

 private:
  Validity validity_;
  std::vector<T> values_;
};

// UTF-8 texts as string views ("vu": 16 bytes a row, texts of up to 12
// bytes inline, longer ones in a data buffer), filled by several threads at
// once: the rows are cut into chunks of whole bytes of the validity bitmap
// (a multiple of 8 rows), each chunk filled by one thread at a time, and
// each chunk's long texts go into its own data buffer. The layout the
// consumers of data frames keep as it is (polars), so nothing is converted.
class ViewColumn {
 public:
  // `rows` rows, filled in `chunks` chunks (each a multiple of 8 rows but
  // the last).
  ViewColumn(size_t rows, size_t chunks);
  // Row i of the given chunk. A text longer than 2 GiB, or more than 2 GiB of
  // long texts in one chunk, throws TextTooLong (no view reaches them).
  void set(size_t i, size_t chunk, std::string_view text) {
    if (text.size() > 12) {
      set_long(i, chunk, text);
      return;
    }
    uint8_t* view = views_.data() + i * 16;
    const auto size = static_cast<int32_t>(text.size());
    std::memcpy(view, &size, 4);
    if (!text.empty()) std::memcpy(view + 4, text.data(), text.size());
  }
  void set_null(size_t i) {
    validity_[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
  }
  Column finish(std::string name, bool nullable = true);

 private:
  void set_long(size_t i, size_t chunk, std::string_view text);

  Buffer views_;
  Buffer validity_;
  std::vector<std::vector<uint8_t>> data_;
  size_t rows_;
};

// Booleans (a bitmap) and nulls.
class BoolColumn {
 public:
  void append(bool v);
  void append_null();
  Column finish(std::string name);

 private:
  Validity validity_;
  Validity values_;  // the same bit layout (false counts as null there)
};

// A new PyCapsule "arrow_array_stream" over the table: a schema of one
// struct field per column and one batch of every row. The capsule releases
// the stream when it dies unconsumed. New reference, or nullptr with an
// exception set.
PyObject* new_stream_capsule(std::shared_ptr<const Table> table);

// ---- in ----------------------------------------------------------------------------

// A producer's stream, its schema and its batches, owned: released in the
// destructor.
class ImportedStream {
 public:
  ImportedStream() = default;
  ImportedStream(const ImportedStream&) = delete;
  ImportedStream& operator=(const ImportedStream&) = delete;
  ~ImportedStream();

  // Takes the stream out of a capsule "arrow_array_stream" (the capsule is
  // left with a released stream) and reads its schema, which must be a
  // struct. False with an exception set.
  bool take(PyObject* capsule);
  // Reads every batch. A failing producer raises its error (OSError with
  // the producer's message when it set no Python exception of its own);
  // the batches read so far are kept for release. False with an exception
  // set.
  bool read_all();

  const ArrowSchema& schema() const { return schema_; }
  const std::vector<ArrowArray>& batches() const { return batches_; }

 private:
  bool fail(int code, const char* what);
  ArrowArrayStream stream_{};
  ArrowSchema schema_{};
  std::vector<ArrowArray> batches_;
};

// How a column's values are read: the kinds of Arrow data a sheet can take.
enum class InKind : uint8_t {
  kNull, kBool, kInt8, kUInt8, kInt16, kUInt16, kInt32, kUInt32, kInt64, kUInt64,
  kFloat32, kFloat64, kUtf8, kLargeUtf8, kUtf8View, kDate32, kDate64, kTimestamp,
};

// One value as read from a column: a null, an integer (up to 64 bits, signed
// or not), a float, a boolean, a text or a point in time.
struct InValue {
  enum class Type : uint8_t { kNull, kInt, kUInt, kFloat, kBool, kText, kTime } type = Type::kNull;
  int64_t i = 0;         // kInt; kTime: seconds since 1970-01-01 00:00:00 UTC
  uint64_t u = 0;        // kUInt
  double f = 0;          // kFloat
  bool b = false;        // kBool
  uint32_t nanos = 0;    // kTime: the fraction of the second
  std::string_view text; // kText (points into the batch's buffers)
};

// The reader of one column of a schema: its kind (and, for a dictionary
// column, its values' reader).
struct InColumn {
  InKind kind = InKind::kNull;
  int64_t per_second = 1;  // kTimestamp: units per second (1, 1e3, 1e6, 1e9)
  std::unique_ptr<InColumn> dictionary;  // values of a dictionary-encoded column

  // The reader for a field, or nullopt for a type a sheet cannot take.
  static std::optional<InColumn> of(const ArrowSchema& field);
  // Value `index` (counted from the array's own offset) of an array of this
  // column. False when the data is malformed (a dictionary index out of
  // range, a view into a missing buffer): *error says what.
  bool read(const ArrowArray& a, int64_t index, InValue* out, const char** error) const;
};

// A readable name of an Arrow format string ("decimal128(10, 2)" for
// "d:10,2", "time64[us]" for "ttu"), for messages.
std::string type_name(const ArrowSchema& field);

}  // namespace qm::py::arrow

#endif  // QUILLMOOR_BINDINGS_ARROW_H_
