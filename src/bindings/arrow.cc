/*
 * Turns finished columns into Arrow C data interface structures and reads such structures from
 * other producers. On the way out, Validity, StringColumn, ViewColumn and BoolColumn collect
 * values and their finish calls yield Column buffers; new_stream_capsule wraps a Table in an
 * ArrowArrayStream whose get_schema builds a schema tree on each call and whose get_next hands
 * over one struct array, then the end. Every exported array node holds a reference to the Table,
 * so its buffers outlive the capsule. On the way in, ImportedStream::take moves a stream out of a
 * capsule and checks that it carries struct batches, read_all collects the batches, and
 * InColumn::of and InColumn::read decode one field's values, following dictionaries recursively.
 */
#include "bindings/arrow.h"

#include <sys/mman.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "core/huge_pages.h"
#include "core/value.h"

namespace qm::py::arrow {

// ---- out: buffer memory ----------------------------------------------------------------

namespace {

// From this size on a buffer gets pages of its own, aligned for huge pages.
constexpr size_t kHugeBytes = 2 * kHugePageBytes;

// Rounds up to a whole number of huge pages with a mask, which needs kHugePageBytes to be a power
// of two; with a page of P bytes, 2P + 1 bytes round to 3P.
size_t huge_length(size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

}  // namespace

// Small buffers come from calloc, with a zero size raised to one byte so the pointer is never
// null; large ones come from an anonymous mapping, which starts zeroed. free_zeroed must get the
// same byte count, because that count alone decides between free and munmap.
void* zeroed_bytes(size_t bytes) {
  if (bytes < kHugeBytes) {
    void* p = std::calloc(bytes != 0 ? bytes : 1, 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // One huge page more than needed, so that an aligned start lies inside;
  // what lies before and after it goes back at once.
  const size_t length = huge_length(bytes);
  // The mapping is one huge page longer than the rounded length, so an aligned start with length
  // bytes after it always lies inside.
  void* raw = mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(raw);
  // The start is rounded up to the next huge-page boundary; if the mapping is already aligned,
  // start equals at and nothing is cut from the head.
  const uintptr_t start = (at + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  if (start != at) munmap(raw, start - at);
  // The tail is whatever lies past start + length: a whole page P when at was aligned, otherwise P
  // minus the bytes cut from the head, so the kept part is exactly length bytes.
  if (const size_t tail = at + length + kHugePageBytes - (start + length); tail != 0)
    munmap(reinterpret_cast<void*>(start + length), tail);
  advise_huge_pages(reinterpret_cast<void*>(start), length);
  return reinterpret_cast<void*>(start);
}

// The unmapped length is recomputed with huge_length, which matches the part zeroed_bytes kept
// after trimming head and tail.
void free_zeroed(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugeBytes) {
    std::free(p);
    return;
  }
  munmap(p, huge_length(bytes));
}

// ---- out: builders ---------------------------------------------------------------------

void Validity::append(bool valid) {
  // A new byte is started every eighth value and bits fill from the least significant end, as
  // Arrow bitmaps do; the tenth value (size_ 9) sets bit 1 of the second byte.
  if ((size_ & 7) == 0) bits_.push_back(0);
  if (valid) {
    bits_.back() |= static_cast<uint8_t>(1u << (size_ & 7));
  } else {
    ++nulls_;
  }
  ++size_;
}

// The bitmap is returned only when keep is set or a null was seen; otherwise the empty buffer
// leads the exporter to a null validity pointer. BoolColumn passes keep for its values bitmap,
// which is data rather than validity.
Buffer Validity::finish(bool keep) {
  Buffer out;
  if (keep || nulls_ != 0) out.swap(bits_);
  bits_.clear();
  return out;
}

void StringColumn::reserve(size_t rows, size_t bytes) {
  offsets_.reserve(rows + 1);
  data_.reserve(bytes);
}

// Each append pushes the end offset of its row, so a row spans from the previous entry to this
// one.
void StringColumn::append(std::string_view text) {
  data_.insert(data_.end(), text.begin(), text.end());
  offsets_.push_back(static_cast<int64_t>(data_.size()));
  validity_.append(true);
}

// A null adds no bytes: its start and end offsets are equal.
void StringColumn::append_null() {
  offsets_.push_back(static_cast<int64_t>(data_.size()));
  validity_.append(false);
}

// Offsets are narrowed to 32 bits (format "u") while the data fits in int32; beyond that the
// 64-bit offsets are copied as they are (format "U").
Column StringColumn::finish(std::string name, bool nullable) {
  Column c;
  c.name = std::move(name);
  c.nullable = nullable;
  c.null_count = validity_.nulls();
  c.validity = validity_.finish();
  const bool narrow = data_.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max());
  c.format = narrow ? "u" : "U";
  if (narrow) {
    c.offsets.resize(offsets_.size() * sizeof(int32_t));
    auto* out = reinterpret_cast<int32_t*>(c.offsets.data());
    for (size_t i = 0; i < offsets_.size(); ++i) out[i] = static_cast<int32_t>(offsets_[i]);
  } else {
    c.offsets.resize(offsets_.size() * sizeof(int64_t));
    std::memcpy(c.offsets.data(), offsets_.data(), c.offsets.size());
  }
  // Swapping with an empty vector frees the 64-bit offsets at once, rather than keeping their
  // capacity until the builder dies.
  std::vector<int64_t>().swap(offsets_);
  c.values = std::move(data_);
  return c;
}

// There are 16 bytes of view per row and one data buffer per chunk. Every validity bit starts set,
// so a row counts as valid until it is cleared, and the padding bits of the last byte are set too.
ViewColumn::ViewColumn(size_t rows, size_t chunks)
    : views_(rows * 16), validity_((rows + 7) / 8, 0xFF), data_(chunks), rows_(rows) {}

// Writes the long form of a view: the length, the first four bytes of the text as a prefix, the
// chunk's buffer index and the offset in that buffer. A chunk may hold at most int32 max bytes,
// because views store 32-bit offsets. TextTooLong carries whichever size broke that limit.
void ViewColumn::set_long(size_t i, size_t chunk, std::string_view text) {
  constexpr size_t kLimit = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  uint8_t* view = views_.data() + i * 16;
  const auto size = static_cast<int32_t>(text.size());
  std::vector<uint8_t>& data = data_[chunk];
  if (text.size() > kLimit || data.size() + text.size() > kLimit)
    throw TextTooLong(std::max(text.size(), data.size() + text.size()));
  const auto buffer = static_cast<int32_t>(chunk);
  const auto offset = static_cast<int32_t>(data.size());
  data.insert(data.end(), text.begin(), text.end());
  std::memcpy(view, &size, 4);
  std::memcpy(view + 4, text.data(), 4);
  std::memcpy(view + 8, &buffer, 4);
  std::memcpy(view + 12, &offset, 4);
}

Column ViewColumn::finish(std::string name, bool nullable) {
  Column c;
  c.name = std::move(name);
  c.format = "vu";
  c.nullable = nullable;
  // The nulls are counted here, from the bitmap, rather than as they are
  // set: a counter per chunk would sit in one cache line that every thread
  // writes for every null it sets.
  const size_t whole = rows_ / 8;
  int64_t valid = 0;
  for (size_t b = 0; b < whole; ++b) valid += std::popcount(validity_[b]);
  if (rows_ % 8 != 0) {
    // The last partial byte is masked because its padding bits are set. For 10 rows, whole is 1
    // and the mask is (1 << 2) - 1 = 3 on byte 1.
    valid += std::popcount(static_cast<uint8_t>(validity_[whole] & ((1u << (rows_ % 8)) - 1)));
  }
  c.null_count = static_cast<int64_t>(rows_) - valid;
  // The bitmap is exported only when some row is null.
  if (c.null_count != 0) c.validity = std::move(validity_);
  c.values = std::move(views_);
  // Arrow's view layout wants one int64 size per data buffer, sent as a buffer after the data
  // buffers.
  for (const std::vector<uint8_t>& d : data_) c.variadic_sizes.push_back(static_cast<int64_t>(d.size()));
  c.variadic = std::move(data_);
  return c;
}

void BoolColumn::append(bool v) {
  values_.append(v);
  validity_.append(true);
}

void BoolColumn::append_null() {
  values_.append(false);
  validity_.append(false);
}

Column BoolColumn::finish(std::string name) {
  Column c;
  c.name = std::move(name);
  c.format = "b";
  c.null_count = validity_.nulls();
  c.validity = validity_.finish();
  c.values = values_.finish(/*keep=*/true);
  return c;
}

// ---- out: the exported structures ------------------------------------------------------

namespace {

// A zero-length buffer for consumers that do not take a null pointer there.
alignas(8) constexpr uint8_t kEmpty[8] = {};

// kEmpty stands in for empty buffers, so a consumer never sees a null data pointer.
template <class Bytes>
const void* buffer(const Bytes& b) {
  return b.empty() ? static_cast<const void*>(kEmpty) : b.data();
}

// A schema node and what it points to.
struct SchemaData {
  std::string format;
  std::string name;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
};

// Unreleased children are released first, then the node's storage is freed, and release is set to
// null to mark this node released.
void release_schema(ArrowSchema* s) {
  auto* d = static_cast<SchemaData*>(s->private_data);
  for (ArrowSchema* c : d->child_ptrs) {
    if (c->release != nullptr) c->release(c);
  }
  delete d;
  s->release = nullptr;
}

// The format and name strings live in SchemaData, so their c_str pointers stay valid until
// release. Children start with a null release, so release_schema skips any that a failed later
// fill never reached.
void fill_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags,
                 size_t n_children) {
  auto d = std::make_unique<SchemaData>();
  d->format = std::move(format);
  d->name = std::move(name);
  d->children.resize(n_children);
  d->child_ptrs.resize(n_children);
  for (size_t i = 0; i < n_children; ++i) {
    d->children[i].release = nullptr;
    d->child_ptrs[i] = &d->children[i];
  }
  *out = ArrowSchema{};
  out->format = d->format.c_str();
  out->name = d->name.c_str();
  out->flags = flags;
  out->n_children = static_cast<int64_t>(n_children);
  out->children = n_children ? d->child_ptrs.data() : nullptr;
  out->release = release_schema;
  out->private_data = d.release();
}

// The table is a struct "+s" with one child per column. If a child cannot be filled, the whole
// tree is released before the exception goes on.
void table_schema(const Table& t, ArrowSchema* out) {
  fill_schema(out, "+s", "", 0, t.columns.size());
  auto* d = static_cast<SchemaData*>(out->private_data);
  try {
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const Column& c = t.columns[i];
      fill_schema(d->child_ptrs[i], c.format, c.name, c.nullable ? ARROW_FLAG_NULLABLE : 0, 0);
    }
  } catch (...) {
    release_schema(out);
    throw;
  }
}

// An array node: the table it shows (kept alive), its buffer list and its
// children.
struct ArrayData {
  std::shared_ptr<const Table> table;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
};

void release_array(ArrowArray* a) {
  auto* d = static_cast<ArrayData*>(a->private_data);
  for (ArrowArray* c : d->child_ptrs) {
    if (c->release != nullptr) c->release(c);
  }
  delete d;
  a->release = nullptr;
}

// Returns the node's data so the caller can fill the children; the buffer list is owned by that
// data, so out->buffers stays valid until release.
ArrayData* fill_array(ArrowArray* out, const std::shared_ptr<const Table>& table, int64_t length,
                      int64_t null_count, std::vector<const void*> buffers, size_t n_children) {
  auto d = std::make_unique<ArrayData>();
  d->table = table;
  d->buffers = std::move(buffers);
  d->children.resize(n_children);
  d->child_ptrs.resize(n_children);
  for (size_t i = 0; i < n_children; ++i) {
    d->children[i].release = nullptr;
    d->child_ptrs[i] = &d->children[i];
  }
  *out = ArrowArray{};
  out->length = length;
  out->null_count = null_count;
  out->n_buffers = static_cast<int64_t>(d->buffers.size());
  out->buffers = d->buffers.data();
  out->n_children = static_cast<int64_t>(n_children);
  out->children = n_children ? d->child_ptrs.data() : nullptr;
  out->release = release_array;
  out->private_data = d.get();
  return d.release();
}

void table_array(const std::shared_ptr<const Table>& t, ArrowArray* out) {
  // The struct node has a single buffer, a null validity pointer, and zero nulls.
  ArrayData* d = fill_array(out, t, t->rows, 0, {nullptr}, t->columns.size());
  try {
    for (size_t i = 0; i < t->columns.size(); ++i) {
      const Column& c = t->columns[i];
      // Buffer order: validity, which is null when the column has no nulls, then offsets for "u"
      // and "U", then the values; views add their data buffers and then the sizes buffer, the
      // order that InColumn::read expects when importing.
      std::vector<const void*> bufs{c.null_count ? c.validity.data() : nullptr};
      if (!c.offsets.empty()) bufs.push_back(c.offsets.data());
      bufs.push_back(buffer(c.values));
      if (c.format == "vu") {
        for (const std::vector<uint8_t>& data : c.variadic) bufs.push_back(buffer(data));
        bufs.push_back(c.variadic_sizes.empty() ? static_cast<const void*>(kEmpty)
                                                : c.variadic_sizes.data());
      }
      fill_array(d->child_ptrs[i], t, t->rows, c.null_count, std::move(bufs), 0);
    }
  } catch (...) {
    release_array(out);
    throw;
  }
}

struct StreamData {
  std::shared_ptr<const Table> table;
  bool sent = false;
};

int stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
  try {
    table_schema(*static_cast<StreamData*>(s->private_data)->table, out);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

// The single batch goes out on the first call. Every later call returns a zeroed array, whose null
// release marks the end of the stream.
int stream_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* d = static_cast<StreamData*>(s->private_data);
  if (d->sent) {
    *out = ArrowArray{};  // the end: a released array
    return 0;
  }
  try {
    table_array(d->table, out);
  } catch (...) {
    // The only failure here is an exception while building, reported as ENOMEM; sent stays false,
    // so a retry builds the batch again.
    return ENOMEM;
  }
  d->sent = true;
  return 0;
}

// Every error path in this stream is an exception mapped to ENOMEM, so one message covers them.
const char* stream_error(ArrowArrayStream*) { return "out of memory"; }

void release_stream(ArrowArrayStream* s) {
  delete static_cast<StreamData*>(s->private_data);
  s->release = nullptr;
}

// A consumer that takes the stream moves it out and sets its release to null, as take does below,
// so only a stream nobody took is released here.
void destroy_stream_capsule(PyObject* capsule) {
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (s == nullptr) {
    PyErr_WriteUnraisable(capsule);
    return;
  }
  if (s->release != nullptr) s->release(s);
  delete s;
}

}  // namespace

// If the capsule cannot be made, the stream's data is released and the unique_ptr deletes the
// struct; on success the capsule's destructor owns both.
PyObject* new_stream_capsule(std::shared_ptr<const Table> table) {
  auto stream = std::make_unique<ArrowArrayStream>();
  auto data = std::make_unique<StreamData>();
  data->table = std::move(table);
  stream->get_schema = stream_schema;
  stream->get_next = stream_next;
  stream->get_last_error = stream_error;
  stream->release = release_stream;
  stream->private_data = data.release();
  PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsule, destroy_stream_capsule);
  if (capsule == nullptr) {
    release_stream(stream.get());
    return nullptr;
  }
  stream.release();
  return capsule;
}

// ---- in ----------------------------------------------------------------------------------

ImportedStream::~ImportedStream() {
  // Batches and schema are released before the stream that produced them.
  for (ArrowArray& a : batches_) {
    if (a.release != nullptr) a.release(&a);
  }
  if (schema_.release != nullptr) schema_.release(&schema_);
  if (stream_.release != nullptr) stream_.release(&stream_);
}

// A Python error already raised, for instance by the producer's callback, is kept; otherwise the
// producer's last error text is used, or strerror of the code when it has none.
bool ImportedStream::fail(int code, const char* what) {
  if (PyErr_Occurred()) return false;
  const char* message = stream_.get_last_error ? stream_.get_last_error(&stream_) : nullptr;
  PyErr_Format(PyExc_OSError, "%s: %s", what, message ? message : std::strerror(code));
  return false;
}

bool ImportedStream::take(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kStreamCapsule)) {
    PyErr_Format(PyExc_TypeError, "__arrow_c_stream__() returned a '%s', not a PyCapsule '%s'",
                 Py_TYPE(capsule)->tp_name, kStreamCapsule);
    return false;
  }
  // The struct is copied and the capsule's copy is marked released, so the capsule's own
  // destructor will not release the stream a second time.
  auto* s = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  if (s->release == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the Arrow stream was already consumed");
    return false;
  }
  stream_ = *s;
  s->release = nullptr;  // moved: ours now
  if (int rc = stream_.get_schema(&stream_, &schema_); rc != 0) {
    // After a failed get_schema the schema's contents are not to be trusted, so release is cleared
    // to keep the destructor from calling through it.
    schema_.release = nullptr;
    return fail(rc, "the Arrow stream gave no schema");
  }
  if (schema_.format == nullptr || std::strcmp(schema_.format, "+s") != 0) {
    PyErr_Format(PyExc_TypeError, "an Arrow stream of tables (struct batches) expected, got '%s'",
                 schema_.format ? schema_.format : "");
    return false;
  }
  return true;
}

bool ImportedStream::read_all() {
  for (;;) {
    // Reserving before get_next means the push_back below cannot throw once the producer has
    // handed over an array, which would otherwise never be released.
    batches_.reserve(batches_.size() + 1);  // a batch read is never lost
    ArrowArray a{};
    if (int rc = stream_.get_next(&stream_, &a); rc != 0) return fail(rc, "the Arrow stream failed");
    if (a.release == nullptr) return true;  // the end
    batches_.push_back(a);
  }
}

namespace {

// These are the Arrow format strings of the fixed kinds that can be imported directly; anything
// else returns nullopt.
std::optional<InKind> fixed_kind(std::string_view f) {
  if (f == "n") return InKind::kNull;
  if (f == "b") return InKind::kBool;
  if (f == "c") return InKind::kInt8;
  if (f == "C") return InKind::kUInt8;
  if (f == "s") return InKind::kInt16;
  if (f == "S") return InKind::kUInt16;
  if (f == "i") return InKind::kInt32;
  if (f == "I") return InKind::kUInt32;
  if (f == "l") return InKind::kInt64;
  if (f == "L") return InKind::kUInt64;
  if (f == "f") return InKind::kFloat32;
  if (f == "g") return InKind::kFloat64;
  if (f == "u") return InKind::kUtf8;
  if (f == "U") return InKind::kLargeUtf8;
  if (f == "vu") return InKind::kUtf8View;
  if (f == "tdD") return InKind::kDate32;
  if (f == "tdm") return InKind::kDate64;
  return std::nullopt;
}

// Dictionary indices must be an integer kind, tested as the enum range from kInt8 to kUInt64.
bool is_index(InKind k) { return k >= InKind::kInt8 && k <= InKind::kUInt64; }

// memcpy makes the read independent of the buffer's alignment.
template <class T>
T load(const void* buf, int64_t i) {
  T v;
  std::memcpy(&v, static_cast<const char*>(buf) + i * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return v;
}

bool bit(const void* buf, int64_t i) {
  return (static_cast<const uint8_t*>(buf)[i >> 3] >> (i & 7)) & 1;
}

// The part left over after whole seconds is scaled to nanoseconds by 1e9 / per_second; for
// milliseconds, each leftover unit is 1,000,000 ns.
void set_time(int64_t units, int64_t per_second, InValue* out) {
  const int64_t secs = floor_div(units, per_second);
  out->type = InValue::Type::kTime;
  out->i = secs;
  out->nanos = static_cast<uint32_t>((units - secs * per_second) * (1'000'000'000 / per_second));
}

}  // namespace

// A dictionary field takes its kind from the index format, which must be an integer type, and
// reads its values through a nested InColumn; a dictionary whose values are themselves
// dictionary-encoded is refused.
std::optional<InColumn> InColumn::of(const ArrowSchema& field) {
  if (field.format == nullptr) return std::nullopt;
  std::string_view f(field.format);
  InColumn c;
  if (field.dictionary != nullptr) {
    std::optional<InKind> index = fixed_kind(f);
    if (!index || !is_index(*index) || field.dictionary->dictionary != nullptr) return std::nullopt;
    std::optional<InColumn> values = of(*field.dictionary);
    if (!values) return std::nullopt;
    c.kind = *index;
    c.dictionary = std::make_unique<InColumn>(std::move(*values));
    return c;
  }
  if (std::optional<InKind> k = fixed_kind(f)) {
    c.kind = *k;
    return c;
  }
  // Timestamps "ts<unit>:<zone>": stored as instants since the epoch, UTC.
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    c.kind = InKind::kTimestamp;
    // The third character is the unit. The zone after the colon is not read, since the values are
    // instants in UTC.
    switch (f[2]) {
      case 's': c.per_second = 1; break;
      case 'm': c.per_second = 1'000; break;
      case 'u': c.per_second = 1'000'000; break;
      case 'n': c.per_second = 1'000'000'000; break;
      default: return std::nullopt;
    }
    return c;
  }
  return std::nullopt;
}

// Positions are taken from the array's offset plus index. A valid row is read from buffer 1, which
// is the index buffer for dictionary columns. Integers fall out of the switch to be either
// dictionary indices or plain values.
bool InColumn::read(const ArrowArray& a, int64_t index, InValue* out, const char** error) const {
  const int64_t j = a.offset + index;
  out->type = InValue::Type::kNull;
  if (kind == InKind::kNull) return true;
  // The bitmap is consulted whenever null_count is not zero, which includes -1, the "unknown"
  // count.
  if (a.null_count != 0 && a.n_buffers > 0 && a.buffers[0] != nullptr && !bit(a.buffers[0], j))
    return true;
  const void* data = a.n_buffers > 1 ? a.buffers[1] : nullptr;
  if (data == nullptr) {
    *error = "a column without its data buffer";
    return false;
  }
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  bool is_unsigned = false;
  switch (kind) {
    case InKind::kNull:
      return true;
    case InKind::kBool:
      out->type = InValue::Type::kBool;
      out->b = bit(data, j);
      return true;
    case InKind::kInt8: signed_value = load<int8_t>(data, j); break;
    case InKind::kInt16: signed_value = load<int16_t>(data, j); break;
    case InKind::kInt32: signed_value = load<int32_t>(data, j); break;
    case InKind::kInt64: signed_value = load<int64_t>(data, j); break;
    case InKind::kUInt8: unsigned_value = load<uint8_t>(data, j), is_unsigned = true; break;
    case InKind::kUInt16: unsigned_value = load<uint16_t>(data, j), is_unsigned = true; break;
    case InKind::kUInt32: unsigned_value = load<uint32_t>(data, j), is_unsigned = true; break;
    case InKind::kUInt64: unsigned_value = load<uint64_t>(data, j), is_unsigned = true; break;
    case InKind::kFloat32:
      out->type = InValue::Type::kFloat;
      out->f = load<float>(data, j);
      return true;
    case InKind::kFloat64:
      out->type = InValue::Type::kFloat;
      out->f = load<double>(data, j);
      return true;
    case InKind::kUtf8:
    case InKind::kLargeUtf8: {
      const void* bytes = a.n_buffers > 2 ? a.buffers[2] : nullptr;
      int64_t begin, end;
      if (kind == InKind::kUtf8) {
        begin = load<int32_t>(data, j);
        end = load<int32_t>(data, j + 1);
      } else {
        begin = load<int64_t>(data, j);
        end = load<int64_t>(data, j + 1);
      }
      if (end < begin || (bytes == nullptr && end != begin)) {
        *error = "malformed string offsets";
        return false;
      }
      out->type = InValue::Type::kText;
      out->text = end == begin ? std::string_view()
                               : std::string_view(static_cast<const char*>(bytes) + begin,
                                                  static_cast<size_t>(end - begin));
      return true;
    }
    case InKind::kUtf8View: {
      const char* view = static_cast<const char*>(data) + j * 16;
      const int32_t size = load<int32_t>(view, 0);
      out->type = InValue::Type::kText;
      if (size < 0) {
        *error = "a negative string view length";
        return false;
      }
      // Texts of up to 12 bytes lie inline in the view, just after the length.
      if (size <= 12) {
        out->text = std::string_view(view + 4, static_cast<size_t>(size));
        return true;
      }
      const int32_t buf = load<int32_t>(view + 8, 0);
      const int32_t offset = load<int32_t>(view + 12, 0);
      // Buffers: validity, views, the data buffers, then their sizes.
      if (buf < 0 || offset < 0 || 2 + static_cast<int64_t>(buf) >= a.n_buffers - 1 ||
          a.buffers[2 + buf] == nullptr) {
        *error = "a string view into a missing buffer";
        return false;
      }
      out->text = std::string_view(static_cast<const char*>(a.buffers[2 + buf]) + offset,
                                   static_cast<size_t>(size));
      return true;
    }
    case InKind::kDate32:
      // A date32 counts days, so it is scaled to seconds; a date64 counts milliseconds.
      set_time(static_cast<int64_t>(load<int32_t>(data, j)) * 86'400, 1, out);
      return true;
    case InKind::kDate64:
      set_time(load<int64_t>(data, j), 1'000, out);
      return true;
    case InKind::kTimestamp:
      set_time(load<int64_t>(data, j), per_second, out);
      return true;
  }
  if (dictionary) {
    // An unsigned index above INT64_MAX becomes -1, so the range check below rejects it.
    const int64_t k = is_unsigned ? (unsigned_value > static_cast<uint64_t>(INT64_MAX)
                                         ? -1
                                         : static_cast<int64_t>(unsigned_value))
                                  : signed_value;
    if (a.dictionary == nullptr || k < 0 || k >= a.dictionary->length) {
      *error = "a dictionary index out of range";
      return false;
    }
    return dictionary->read(*a.dictionary, k, out, error);
  }
  if (is_unsigned) {
    out->type = InValue::Type::kUInt;
    out->u = unsigned_value;
  } else {
    out->type = InValue::Type::kInt;
    out->i = signed_value;
  }
  return true;
}

// Builds a readable name for a field format that cannot be imported, for error messages. Every
// recognised format gets the raw format string appended; unknown formats are only quoted.
std::string type_name(const ArrowSchema& field) {
  std::string f = field.format ? field.format : "";
  auto unit = [](char u) -> std::string {
    switch (u) {
      case 's': return "s";
      case 'm': return "ms";
      case 'u': return "us";
      case 'n': return "ns";
      default: return std::string(1, u);
    }
  };
  std::string name;
  if (field.dictionary != nullptr) {
    name = "dictionary<" + type_name(*field.dictionary) + ">";
  } else if (f == "e") {
    name = "float16";
  } else if (f == "z" || f == "Z" || f == "vz") {
    name = f == "z" ? "binary" : f == "Z" ? "large_binary" : "binary_view";
  } else if (f.starts_with("w:")) {
    name = "fixed_size_binary[" + f.substr(2) + "]";
  } else if (f.starts_with("d:")) {
    // "d:10,2" gives "decimal128(10, 2)". "d:10,2,256" has a third part, so bits become "256", the
    // arguments are cut to "10,2", and the comma is spaced, giving "decimal256(10, 2)".
    std::string args = f.substr(2);
    size_t comma = args.find(',');
    size_t second = comma == std::string::npos ? std::string::npos : args.find(',', comma + 1);
    std::string bits = second == std::string::npos ? "128" : args.substr(second + 1);
    if (second != std::string::npos) args.resize(second);
    if (comma != std::string::npos) args.replace(comma, 1, ", ");
    name = "decimal" + bits + "(" + args + ")";
  } else if (f.size() == 3 && f.starts_with("tt")) {
    // The units s and ms are 32-bit times; us and ns are 64-bit times.
    name = (f[2] == 's' || f[2] == 'm' ? "time32[" : "time64[") + unit(f[2]) + "]";
  } else if (f.size() == 3 && f.starts_with("tD")) {
    name = "duration[" + unit(f[2]) + "]";
  } else if (f.starts_with("ti")) {
    name = "interval";
  } else if (f == "+l" || f == "+L" || f.starts_with("+w:") || f == "+vl" || f == "+vL") {
    name = "list";
  } else if (f == "+s") {
    name = "struct";
  } else if (f == "+m") {
    name = "map";
  } else if (f.starts_with("+u")) {
    name = "union";
  } else if (f == "+r") {
    name = "run_end_encoded";
  } else {
    return "'" + f + "'";
  }
  return name + " (format '" + f + "')";
}

}  // namespace qm::py::arrow
