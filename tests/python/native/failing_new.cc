// A replacement for the global operator new, preloaded (LD_PRELOAD) into a
// test interpreter so that the extension's C++ allocations can be made to
// fail one by one: qm_fail_new(n) lets n more allocations of the calling
// thread through and fails every one after them, until qm_fail_new(-1).
// Python's own allocations (malloc, pymalloc) are not affected.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
thread_local long t_allowed = -1;  // -1: never fail
thread_local long t_failed = 0;

void* allocate(std::size_t n) {
  if (t_allowed == 0) {
    ++t_failed;
    throw std::bad_alloc();
  }
  if (t_allowed > 0) --t_allowed;
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void qm_fail_new(long n) {
  t_allowed = n;
  t_failed = 0;
}
extern "C" __attribute__((visibility("default"))) long qm_failed_news() { return t_failed; }

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
