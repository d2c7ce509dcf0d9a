// A reader-writer lock in one 32-bit word.
//
// Every record of the workbook carries one, so it has to be small: the state
// word holds the reader count, a writer bit, a "writer waiting" bit, a
// "someone sleeps" bit and the lock's kind, and blocked threads sleep on the
// word itself with C++20 atomic wait/notify (a futex on Linux). Uncontended
// lock and unlock are one compare-and-swap or one fetch_sub. It satisfies
// the standard Lockable and SharedLockable requirements.
//
//   ReadLock read(record.lock());    // shared: many readers
//   WriteLock write(record.lock());  // exclusive: one writer
//
// Writers come first: once a writer waits, new readers wait behind it, so a
// steady stream of readers cannot starve a writer. The price is that the
// lock is not recursive, not even for readers: a thread that holds it
// shared and asks for it shared again waits forever once a writer queues
// in between. No code takes one lock twice.
//
// Kinds. Locks are taken in one order, outer to inner: a sheet list, a
// sheet family, a sheet, a sheet's snapshot guard, then a cell or comment
// record. An outer lock (built with kOuter) may be held for long (an export
// holds a sheet for the whole sheet) and while other locks are awaited; an
// inner one (the default) is held only for a few reads or writes of its
// record, never while anything else is awaited. A thread about to block on
// an outer lock first calls the process's wait hook (set_wait_hook), and
// calls it again once it holds the lock: the Python bindings use it to let
// go of the interpreter lock while they wait (bindings/gil.h says why that
// order cannot deadlock). Inner locks never call it.
//
// Lock contracts are declared with Abseil's thread-safety annotations and
// checked by clang's -Wthread-safety (the tsa-check build): members carry
// ABSL_GUARDED_BY(lock_), functions ABSL_SHARED_LOCKS_REQUIRED /
// ABSL_EXCLUSIVE_LOCKS_REQUIRED. Take the lock through ReadLock and WriteLock
// below: the standard std::shared_lock and std::unique_lock carry no
// annotations, so the analysis cannot see what they hold.
#ifndef QUILLMOOR_CORE_RWLOCK_H_
#define QUILLMOOR_CORE_RWLOCK_H_

#include <absl/base/thread_annotations.h>

#include <atomic>
#include <cassert>
#include <cstdint>

namespace qm {

// What a thread does around blocking on an outer lock. Both functions run on
// the blocking thread, never throw, and may do nothing.
struct LockWaitHook {
  // Called once before the thread blocks; its result goes to after().
  void* (*before)() noexcept;
  // Called once the thread holds the lock it blocked on.
  void (*after)(void* token) noexcept;
};

class ABSL_LOCKABLE RwLock {
 public:
  enum Kind { kInner, kOuter };

  RwLock() = default;
  explicit RwLock(Kind kind) : state_(kind == kOuter ? kOuterBit : 0) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // The process's wait hook for outer locks (null: none). Set it before
  // other threads use outer locks; the hook lives for the process.
  static void set_wait_hook(const LockWaitHook* hook) noexcept {
    wait_hook_.store(hook, std::memory_order_release);
  }

  void lock_shared() noexcept ABSL_SHARED_LOCK_FUNCTION() {
    if (!take(false)) lock_slow(false);
  }

  bool try_lock_shared() noexcept ABSL_SHARED_TRYLOCK_FUNCTION(true) { return take(false); }

  void unlock_shared() noexcept ABSL_UNLOCK_FUNCTION() {
    uint32_t prev = state_.fetch_sub(1, std::memory_order_release);
    if ((prev & kReaders) == 1 && (prev & kSleepers) != 0) wake();
  }

  void lock() noexcept ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    if (!take(true)) lock_slow(true);
  }

  bool try_lock() noexcept ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return take(true); }

  void unlock() noexcept ABSL_UNLOCK_FUNCTION() {
    // A waiting writer's mark stays: the readers woken here keep waiting
    // behind it.
    uint32_t prev = state_.fetch_and(~(kWriter | kSleepers), std::memory_order_release);
    if ((prev & kSleepers) != 0) state_.notify_all();
  }

  // Tells the analysis that the caller holds the lock, shared or exclusive,
  // where it cannot follow the lock itself: in a function object that a
  // scan calls on each record while the scan holds that record's lock (clang
  // 14 misreads the arguments of an overloaded call operator, so such
  // objects cannot declare the requirement). Debug builds check that
  // someone holds the lock.
  void assert_shared_held() const noexcept ABSL_ASSERT_SHARED_LOCK() {
    assert((state_.load(std::memory_order_relaxed) & (kWriter | kReaders)) != 0);
  }

 private:
  static constexpr uint32_t kSleepers = 1u << 31;
  static constexpr uint32_t kWriter = 1u << 30;
  static constexpr uint32_t kWriterWaiting = 1u << 29;
  static constexpr uint32_t kOuterBit = 1u << 28;  // fixed at construction
  static constexpr uint32_t kReaders = kOuterBit - 1;

  static bool shared_free(uint32_t s) { return (s & (kWriter | kWriterWaiting)) == 0; }
  static bool exclusive_free(uint32_t s) { return (s & (kWriter | kReaders)) == 0; }
  static uint32_t taken_exclusive(uint32_t s) { return (s | kWriter) & ~kWriterWaiting; }

  // Takes the lock if it is free for the asker now, without waiting.
  bool take(bool exclusive) noexcept {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while (exclusive ? exclusive_free(s) : shared_free(s)) {
      if (state_.compare_exchange_weak(s, exclusive ? taken_exclusive(s) : s + 1,
                                       std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    }
    return false;
  }

  // Blocks until the lock is taken (shared or exclusive). A writer marks
  // itself waiting, which holds new readers back; an outer lock runs the
  // wait hook around the wait.
  void lock_slow(bool exclusive) noexcept {
    const LockWaitHook* hook = nullptr;
    void* token = nullptr;
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (exclusive ? exclusive_free(s) : shared_free(s)) {
        uint32_t next = exclusive ? taken_exclusive(s) : s + 1;
        if (state_.compare_exchange_weak(s, next, std::memory_order_acquire,
                                         std::memory_order_relaxed))
          break;
        continue;
      }
      if (hook == nullptr && (s & kOuterBit) != 0) {
        hook = wait_hook_.load(std::memory_order_acquire);
        if (hook != nullptr) token = hook->before();
      }
      s = sleep(s, exclusive ? kSleepers | kWriterWaiting : kSleepers);
    }
    if (hook != nullptr) hook->after(token);
  }

  // Sets `marks` on the word and waits until it changes. Any release changes
  // the word (and sees the sleeper mark, since it is set by a
  // read-modify-write on the very value the sleeper observed), so no wake-up
  // is lost.
  uint32_t sleep(uint32_t s, uint32_t marks) noexcept {
    if ((s & marks) != marks) {
      if (!state_.compare_exchange_weak(s, s | marks, std::memory_order_relaxed,
                                        std::memory_order_relaxed))
        return s;
      s |= marks;
    }
    state_.wait(s, std::memory_order_relaxed);
    return state_.load(std::memory_order_relaxed);
  }

  void wake() noexcept {
    state_.fetch_and(~kSleepers, std::memory_order_relaxed);
    state_.notify_all();
  }

  static inline std::atomic<const LockWaitHook*> wait_hook_{nullptr};

  std::atomic<uint32_t> state_{0};
};

static_assert(sizeof(RwLock) == 4);

// Holds an RwLock shared for its scope.
class ABSL_SCOPED_LOCKABLE ReadLock {
 public:
  explicit ReadLock(RwLock& lock) ABSL_SHARED_LOCK_FUNCTION(lock) : lock_(lock) {
    lock_.lock_shared();
  }
  ~ReadLock() ABSL_UNLOCK_FUNCTION() { lock_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RwLock& lock_;
};

// Holds an RwLock exclusive for its scope.
class ABSL_SCOPED_LOCKABLE WriteLock {
 public:
  explicit WriteLock(RwLock& lock) ABSL_EXCLUSIVE_LOCK_FUNCTION(lock) : lock_(lock) {
    lock_.lock();
  }
  ~WriteLock() ABSL_UNLOCK_FUNCTION() { lock_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RwLock& lock_;
};

}  // namespace qm

#endif  // QUILLMOOR_CORE_RWLOCK_H_
