// A reader-writer lock in one 32-bit word.
//
// Every record of the workbook carries one, so it has to be small: the state
// word holds the reader count, a writer bit and a "someone sleeps" bit, and
// blocked threads sleep on the word itself with C++20 atomic wait/notify
// (a futex on Linux). Uncontended lock and unlock are one compare-and-swap or
// one fetch_sub. It satisfies the standard Lockable and SharedLockable
// requirements.
//
//   ReadLock read(record.lock());    // shared: many readers
//   WriteLock write(record.lock());  // exclusive: one writer
//
// Not recursive, no fairness guarantee beyond the scheduler's.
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

class ABSL_LOCKABLE RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock_shared() noexcept ABSL_SHARED_LOCK_FUNCTION() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & kWriter) == 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
          return;
        continue;
      }
      s = sleep(s);
    }
  }

  bool try_lock_shared() noexcept ABSL_SHARED_TRYLOCK_FUNCTION(true) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
    }
    return false;
  }

  void unlock_shared() noexcept ABSL_UNLOCK_FUNCTION() {
    uint32_t prev = state_.fetch_sub(1, std::memory_order_release);
    if ((prev & kReaders) == 1 && (prev & kSleepers) != 0) wake();
  }

  void lock() noexcept ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & (kWriter | kReaders)) == 0) {
        if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed))
          return;
        continue;
      }
      s = sleep(s);
    }
  }

  bool try_lock() noexcept ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & (kWriter | kReaders)) == 0) {
      if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
    }
    return false;
  }

  void unlock() noexcept ABSL_UNLOCK_FUNCTION() {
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
  static constexpr uint32_t kWriter = 1u << 30;
  static constexpr uint32_t kSleepers = 1u << 31;
  static constexpr uint32_t kReaders = kWriter - 1;

  // Marks the word as having a sleeper and waits until it changes. Any release
  // changes the word (and sees the mark, since it is set by a read-modify-write
  // on the very value the sleeper observed), so no wake-up is lost.
  uint32_t sleep(uint32_t s) noexcept {
    if ((s & kSleepers) == 0) {
      if (!state_.compare_exchange_weak(s, s | kSleepers, std::memory_order_relaxed,
                                        std::memory_order_relaxed))
        return s;
      s |= kSleepers;
    }
    state_.wait(s, std::memory_order_relaxed);
    return state_.load(std::memory_order_relaxed);
  }

  void wake() noexcept {
    state_.fetch_and(~kSleepers, std::memory_order_relaxed);
    state_.notify_all();
  }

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
