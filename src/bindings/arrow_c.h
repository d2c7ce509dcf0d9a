// The Arrow C data interface and C stream interface: the small, stable ABI
// through which polars, pyarrow, DuckDB and pandas hand each other columns
// without copying, and the PyCapsule names under which Python objects pass
// those structures (`__arrow_c_stream__`). The three structures are the ABI's
// own definitions, guarded by the macros every producer and consumer uses, so
// that a translation unit that also sees another copy of them compiles.
//
//   ArrowArrayStream* s = stream_of(capsule);   // the producer's stream
//   ArrowSchema schema;
//   if (s->get_schema(s, &schema) == 0) { ...; schema.release(&schema); }
//
// Ownership follows the interface's rules: whoever holds a structure whose
// `release` is non-null owns it and must call `release` exactly once; moving
// a structure is a bit copy followed by setting the source's `release` to
// null.
#ifndef QUILLMOOR_BINDINGS_ARROW_C_H_
#define QUILLMOOR_BINDINGS_ARROW_C_H_

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  // Array type description
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;

  // Release callback
  void (*release)(struct ArrowSchema*);
  // Opaque producer-specific data
  void* private_data;
};

struct ArrowArray {
  // Array data description
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;

  // Release callback
  void (*release)(struct ArrowArray*);
  // Opaque producer-specific data
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  // Callbacks providing stream functionality
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);

  // Release callback
  void (*release)(struct ArrowArrayStream*);

  // Opaque producer-specific data
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE
}

namespace qm::py::arrow {

// The capsule names of the PyCapsule interface.
inline constexpr const char kStreamCapsule[] = "arrow_array_stream";
inline constexpr const char kSchemaCapsule[] = "arrow_schema";

}  // namespace qm::py::arrow

#endif  // QUILLMOOR_BINDINGS_ARROW_C_H_
