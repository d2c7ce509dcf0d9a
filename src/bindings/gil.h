// The interpreter lock and the record locks.
//
// ReleaseGil is the one way to release the interpreter lock around core
// work: a scoped guard. While it is alive no Python object may be touched.
//
//   std::vector<CellRef> hits;
//   {
//     ReleaseGil nogil;
//     hits = find_cells_by_regex(...);   // pure core work
//   }
//   return to_list(hits);                // back under the interpreter lock
//
// Waiting for a record lock. Every call from Python holds the interpreter
// lock, and most take record locks while holding it. A thread never blocks
// on an outer record lock (a sheet list, a sheet family, a sheet, a sheet's
// snapshot guard: core/rwlock.h) with the interpreter lock held: the lock's
// wait hook, installed by install_lock_wait_hook() when the module loads,
// releases the interpreter lock before the thread blocks and takes it back
// once the record lock is held. It lives in the lock itself, so every
// acquisition on a Python thread goes through it, in the bindings and in
// the core alike (delete_rows, copy_sheet, a sheet's end); an uncontended
// lock never reaches it.
//
// Why this cannot deadlock. A thread may now wait for the interpreter lock
// while it holds outer record locks. That is safe as long as the thread that
// holds the interpreter lock never waits, with it held, for something only
// such a thread can give. The rules that make it so:
//   1. No thread blocks on an outer lock while it holds the interpreter lock
//      (the hook above). Threads without it (exports, readable searches,
//      pool workers) block on outer locks freely: they hold nothing the
//      interpreter lock's holder could be waiting for.
//   2. Inner locks (cell and comment records, the snapshot loans) are held
//      only for a few reads or writes, never while another lock or the
//      interpreter lock is awaited: they are last in the lock order, and
//      nobody releases or takes back the interpreter lock while holding one.
//      So blocking on an inner lock with the interpreter lock held (cell
//      setters, Sheet.cell, the workers of a Sheet search) only ever waits
//      for a thread that is running.
//   3. Pool workers never take the interpreter lock, and the pieces that run
//      under a record lock run isolated (core/pool.h): a thread waiting for
//      its own pieces never picks up another caller's.
//   4. Outer locks are always taken in the order list > family > sheet >
//      snapshot guard, with or without the interpreter lock, so the threads
//      that wait for outer locks form no cycle among themselves; and since
//      the interpreter lock's holder waits for none of them (1), each of them
//      gets it in turn.
// Writers queue ahead of new readers (core/rwlock.h), so a writer waiting
// here is not starved by a stream of exports.
#ifndef QUILLMOOR_BINDINGS_GIL_H_
#define QUILLMOOR_BINDINGS_GIL_H_

#include "bindings/pyref.h"
#include "core/rwlock.h"

namespace qm::py {

namespace detail {
// Set while this thread runs inside a ReleaseGil: it holds no interpreter
// lock to let go of.
inline thread_local bool t_gil_released = false;

// The wait hook: on a Python thread that holds the interpreter lock,
// releases it (the token is the thread state); elsewhere (inside a
// ReleaseGil, on pool workers) does nothing.
inline void* release_gil_to_wait() noexcept {
  if (t_gil_released || PyGILState_GetThisThreadState() == nullptr) return nullptr;
  return PyEval_SaveThread();
}

inline void take_gil_back(void* token) noexcept {
  if (token != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(token));
}

inline constexpr LockWaitHook kGilWaitHook{release_gil_to_wait, take_gil_back};
}  // namespace detail

// Installs the wait hook described above, for the process. Called once, when
// the module is first initialised.
inline void install_lock_wait_hook() { RwLock::set_wait_hook(&detail::kGilWaitHook); }

class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) { detail::t_gil_released = true; }
  ~ReleaseGil() {
    detail::t_gil_released = false;
    PyEval_RestoreThread(state_);
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace qm::py

#endif  // QUILLMOOR_BINDINGS_GIL_H_
