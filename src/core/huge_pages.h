// Huge pages for large blocks of fresh memory.
//
//   std::unique_ptr<uint64_t[]> keys(new uint64_t[n]);
//   advise_huge_pages(keys.get(), n * sizeof(uint64_t));  // before the first write
//
// Safe on any thread; advice only.
#ifndef QUILLMOOR_CORE_HUGE_PAGES_H_
#define QUILLMOOR_CORE_HUGE_PAGES_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qm {

// The size of a huge page (x86-64, arm64 with 4 KiB pages).
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Asks the kernel to back [p, p + n) with huge pages where it can, before
// the memory is first touched: a large block fresh from mmap is otherwise
// mostly page faults, one per 4 KiB, and with transparent huge pages in
// "madvise" mode (a common default) one per 2 MiB. Only the whole huge
// pages inside the block are advised. Advice only: a failure, or memory
// already touched, changes nothing but the speed.
inline void advise_huge_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = kHugePageBytes;
  if (n < 2 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

// An allocator that advises huge pages for every block it hands out (large
// blocks only: see advise_huge_pages), for containers whose storage is
// large and written at random places, such as a big hash table.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT: converting, as allocators are
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace qm

#endif  // QUILLMOOR_CORE_HUGE_PAGES_H_
