"""The search processes of the command line: each on its share of the processors, ended at once.

Imported by ``quillmoor.cli`` only when a search runs in several processes.
"""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import signal
import sys
import warnings
from collections.abc import Iterator
from multiprocessing import connection
from typing import Any


# On Linux a search process is forked: it starts at once, with the modules
# already imported (this process has started no threads: it searches nothing
# itself). Elsewhere the platform's own way.
_CONTEXT = multiprocessing.get_context("fork" if sys.platform == "linux" else None)


def cpu_shares(jobs: int) -> list[set[int]]:
    """The processors each of ``jobs`` search processes may run on: this process's, dealt out.

    A search process reads a large file with the extension's worker threads,
    one per processor it may run on. Processes that each started one thread
    per processor of the machine would put more threads to work than there
    are processors, each thread waiting for the pieces of work a thread
    taken off its processor holds; dealt out, the processors are shared.
    Empty where the system cannot restrict a process to some processors:
    each then uses them all.
    """
    try:
        cpus = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return []
    if jobs <= 1 or not cpus:
        return []
    return [set(cpus[k::jobs]) or {cpus[k % len(cpus)]} for k in range(jobs)]


def _serve(conn: Any, verbose: bool, cpus: set[int] | None) -> None:
    """A search process: runs each (function, arguments) it receives, sends back the outcome."""
    # Ctrl-C reaches every process of the terminal's group: the parent alone
    # answers it, and ends this process.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if not verbose:
        warnings.simplefilter("ignore")
    if cpus:
        try:
            os.sched_setaffinity(0, cpus)
        except OSError:
            pass  # the processors changed meanwhile: use whatever is allowed
    while True:
        try:
            task = conn.recv()
        except EOFError:
            return  # the parent is gone
        if task is None:
            return
        fn, args = task
        try:
            outcome = (True, fn(*args))
        except Exception as e:  # noqa: BLE001 - handed back to be raised in the parent
            outcome = (False, e)
        try:
            conn.send(outcome)
        except Exception as e:  # noqa: BLE001 - a result or an error that does not pickle
            conn.send((False, RuntimeError(f"{type(e).__name__}: {e}")))


class ProcessEnded(RuntimeError):
    """A search process ended before it handed back the result of its task."""


class Processes(concurrent.futures.Executor):
    """Search processes that ``map`` hands tasks to, and that can be ended at once.

    Each process has a pipe of its own and one task at a time: a process
    that is done gets the next task, and the results come back in task
    order. Ending them (Ctrl-C, a closed pipe) kills them wherever they are:
    nothing shared is left half-written, so nothing waits at exit, as
    ``ProcessPoolExecutor`` can for a result its killed worker was sending.
    Each process ignores Ctrl-C (the terminal sends it to every process of
    the group; the parent answers it), filters warnings as this process
    does, and runs on its share of the processors (``cpu_shares``). Only
    ``map`` is offered: the command needs nothing else.
    """

    def __init__(self, jobs: int, verbose: bool) -> None:
        shares = cpu_shares(jobs)
        self._processes = []
        for k in range(jobs):
            here, there = _CONTEXT.Pipe()
            process = _CONTEXT.Process(
                target=_serve, args=(there, verbose, shares[k] if shares else None), daemon=True)
            process.start()
            there.close()
            self._processes.append((process, here))

    def map(self, fn: Any, *iterables: Any, timeout: float | None = None,
            chunksize: int = 1) -> Iterator[Any]:
        return self._results(fn, list(zip(*iterables)))

    def _results(self, fn: Any, tasks: list[tuple[Any, ...]]) -> Iterator[Any]:
        pending = iter(enumerate(tasks))
        running: dict[Any, int] = {}  # connection -> index of its task
        done: dict[int, tuple[bool, Any]] = {}

        def hand_out(conn: Any) -> None:
            for index, args in pending:
                conn.send((fn, args))
                running[conn] = index
                return

        for _, conn in self._processes:
            hand_out(conn)
        ready: Any  # one of the connections handed out
        for index in range(len(tasks)):
            while index not in done:
                for ready in connection.wait(list(running)):
                    try:
                        outcome = ready.recv()
                    except EOFError:
                        process = next(p for p, c in self._processes if c is ready)
                        process.join()
                        raise ProcessEnded("a search process ended unexpectedly (exit status "
                                           f"{process.exitcode})") from None
                    done[running.pop(ready)] = outcome
                    hand_out(ready)
            ok, value = done.pop(index)
            if not ok:
                raise value
            yield value

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        if cancel_futures:
            self.stop()
            return
        for process, conn in self._processes:
            try:
                conn.send(None)
            except OSError:
                pass  # already gone
        if wait:
            for process, conn in self._processes:
                process.join()
                conn.close()

    def stop(self) -> None:
        """End the processes now, whatever they are doing."""
        for process, _ in self._processes:
            process.terminate()
        for process, conn in self._processes:
            process.join()
            conn.close()
