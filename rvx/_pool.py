"""The reading side of `BlockReader`: groups of reads, the threads that make
them, how many of those threads a group gets, and the memory the reads hold.
"""

from __future__ import annotations

import itertools
import sys
import threading
import time
from collections.abc import Callable, Mapping
from typing import Any, Final, NamedTuple

import numpy as np
import numpy.typing as npt

IndexArray = npt.NDArray[np.int64]

# Reads a group started on one thread makes alone before the others are
# told they are not needed (see Concurrency).
PROBE_READS: Final = 2
# The other threads join such a group after this long unless those first
# reads have ended: reads that slow wait for storage (a request to an object
# store, a disk's seek), which many threads overlap. Longer than the
# interpreter's switch interval (5 ms), for which a read from memory may
# wait while the consumer holds the interpreter.
PROBE_SECONDS: Final = 0.02
# A read thread that spends at least this fraction of its time on the CPU
# (copying from memory or the page cache, decoding) would gain nothing from
# company: more threads would only take turns at the interpreter.
CPU_BOUND: Final = 0.5
# A read that takes at least this long on one thread waits for storage,
# whatever else runs: longer than the interpreter's switch interval, the
# most a read from memory waits for a consumer that holds the interpreter.
SLOW_READ: Final = 0.01
# In the first group of an iteration, reads that take at least this long
# on average without keeping their thread on the CPU wait for storage; a
# thread the system set aside for a moment looks like that too, but not
# over a whole group of reads that take microseconds.
FIRST_WAITING_READ: Final = 0.001
# The consumer waited for a group when its wait was at least this fraction
# of the group's reading time: reading, not serving, set the pace.
WAITED: Final = 0.1
# Many threads are kept only while the consumer waits at most this fraction,
# per record, of what it waited with one thread.
GAIN: Final = 0.9
# Groups read by many threads between two checks of whether one would do,
# and groups kept on one thread after many gained nothing.
RECHECK_GROUPS: Final = 32
# How long stopping an iteration waits for reads still in progress, at most:
# a read stalled on storage that does not answer is left to end on its own
# (its thread then finds the pool stopped and ends too) rather than holding
# up a Ctrl-C or a loop that stopped early.
STOP_WAIT_SECONDS: Final = 3.0


def result_size(records: Any) -> int | None:
    """Bytes held by what `read` returned, if it says (NumPy, torch, Arrow)."""
    nbytes = getattr(records, "nbytes", None)
    return nbytes if isinstance(nbytes, int) else None


class Peaks:
    """The most records (and bytes, while every record set reports its size)
    that a reader's iterations held at once in this process."""

    __slots__ = ("records", "bytes", "sized")

    def __init__(self) -> None:
        self.records = self.bytes = 0
        self.sized = True


class MemoryAccount:
    """Records and bytes one iteration holds now; the reader's peaks follow."""

    __slots__ = ("lock", "records", "bytes", "peaks")

    def __init__(self, peaks: Peaks) -> None:
        self.lock = threading.Lock()
        self.records = self.bytes = 0
        self.peaks = peaks

    def add(self, records: int, size: int | None) -> None:
        with self.lock:
            self.records += records
            peaks = self.peaks
            if size is None:
                peaks.sized = False
            else:
                self.bytes += size
            peaks.records = max(peaks.records, self.records)
            peaks.bytes = max(peaks.bytes, self.bytes)

    def remove(self, records: int, size: int | None) -> None:
        with self.lock:
            self.records -= records
            self.bytes -= size or 0


def check_result(result: Any, start: int, stop: int) -> int:
    """The number of records `result` holds, checked against the read's
    range: what a read returned, named when it is not a set of records."""
    if type(result) is not np.ndarray and isinstance(result, Mapping) and not callable(getattr(result, "take", None)):
        keys = ", ".join(repr(key) for key in itertools.islice(result, 4)) + (", ..." if len(result) > 4 else "")
        raise TypeError(
            f"read({start}, {stop}) returned a {type(result).__name__} of {len(result)} entries ({keys}) where "
            f"{stop - start} records were expected: return the rows as one object with len() (a NumPy array, "
            "an Arrow table such as pyarrow.table(columns), a list of records)")
    try:
        length = len(result)
    except TypeError:
        raise TypeError(f"read({start}, {stop}) returned a {type(result).__name__}, which has no len()") from None
    if length != stop - start:
        raise ValueError(f"read({start}, {stop}) returned {length} records instead of {stop - start}")
    return length


class GroupReading(NamedTuple):
    """What the reading of one group showed."""

    first: bool  # the first group of an iteration: the consumer had nothing else to do
    threads: int  # the most threads that read it
    reads: int
    records: int
    wall: float  # seconds from its posting to its last read's end
    waited: float  # seconds the consumer waited for it
    cpu: float  # CPU seconds of the thread that read it alone (when `threads` is 1)
    busy: float  # wall seconds that thread spent reading


class Concurrency:
    """How many threads read a group, judged by what more threads gain.

    A read timed while many threads compete for the interpreter says
    nothing about the read, so the judge is the consumer: a group read on
    one thread that the consumer had to wait for, by a thread that was
    mostly waiting itself (``time.thread_time`` against the wall clock),
    calls for `limit` threads. The first group of an iteration, read while
    the consumer only waits, tells whether the reads keep their thread on
    the CPU; if so, later groups (whose thread also waits for the
    interpreter the consumer holds) stay on one thread unless their reads
    take over `SLOW_READ` each. Many threads are kept while the consumer
    waits, per record, at most `GAIN` times what it waited with one thread,
    else groups go back to one thread for `RECHECK_GROUPS` groups. Every
    `RECHECK_GROUPS` groups read by many threads, one group starts on one
    thread again: if its first `PROBE_READS` reads end within
    `PROBE_SECONDS` and the consumer does not wait for it, one thread is
    enough; the others join it once `PROBE_SECONDS` have passed without
    those reads ending (storage that waits, where one thread would lose
    most of what many gain). The first group ever is read the same way.

    The decisions are a function of the figures given (`GroupReading`), so
    that they can be checked without a clock."""

    __slots__ = ("limit", "wide", "known", "bound", "solo_wait", "narrow_for", "since_probe")

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.wide = False  # groups are read by `limit` threads
        self.known = False  # a group has been read
        self.bound = False  # the latest first group's reads kept their thread on the CPU
        self.solo_wait: float | None = None  # the consumer's wait per record with one thread
        self.narrow_for = 0  # groups left on one thread after many gained nothing
        self.since_probe = 0  # groups read by many threads since one started on one thread

    def plan(self, reads: int) -> tuple[int, int]:
        """(threads the next group of `reads` reads starts with, threads that
        join it after `PROBE_SECONDS` unless its first reads have ended)."""
        if self.limit == 1:
            return 1, 0
        wide = min(self.limit, reads)
        if self.wide:
            return (1, wide) if self.since_probe >= RECHECK_GROUPS else (wide, 0)
        return 1, 0 if self.known else wide

    def group_read(self, reading: GroupReading) -> None:
        if self.limit == 1:
            return
        self.known = True
        if reading.threads > 1:
            if self.wide and self.since_probe < RECHECK_GROUPS:
                self.since_probe += 1
                if not reading.first and reading.records and self.solo_wait is not None \
                        and reading.waited / reading.records > GAIN * self.solo_wait:
                    self.wide, self.narrow_for = False, RECHECK_GROUPS
            else:  # a group started on one thread whose first reads took long: storage that waits
                self.wide, self.since_probe = True, 0
            return
        self.since_probe = 0
        if self.narrow_for:
            self.narrow_for -= 1
            return
        if not reading.records:
            return
        bound = reading.cpu >= CPU_BOUND * reading.busy
        if reading.first:
            # The consumer waits for the first group of an iteration whatever
            # reads it; with nothing else running, the thread's own figures
            # tell whether it waited for storage.
            self.bound = bound
            self.wide = not bound and reading.busy >= FIRST_WAITING_READ * reading.reads
            return
        # Later, a thread also waits for the interpreter while the consumer
        # holds it: reads found busy alone are taken to be still so unless
        # they are slower than any such wait.
        if self.bound and reading.busy < SLOW_READ * reading.reads:
            self.wide = False
            return
        self.wide = reading.waited >= WAITED * reading.wall and not bound
        if self.wide:
            self.solo_wait = reading.waited / reading.records


class Group:
    """One group of consecutive windows: its reads, what they returned, and
    the order in which the joined records are served."""

    __slots__ = ("blocks", "starts", "stops", "order", "buffer", "at", "pieces", "claim", "lock", "inside", "succeeded",
                 "records", "bytes", "failure", "done", "posted", "widest", "wall", "cpu", "busy")

    def __init__(self, blocks: IndexArray, starts: list[int], stops: list[int], order: IndexArray,
                 buffer: Any = None) -> None:
        self.blocks, self.starts, self.stops, self.order = blocks, starts, stops, order
        # With a buffer (of at least the group's records), each read goes by
        # ``read.read_into`` into its slice of it, in the order of the reads,
        # and the buffer is the join: no array per read, no joining copy.
        self.buffer = buffer
        self.at = None if buffer is None else \
            [0, *itertools.accumulate(stop - start for start, stop in zip(starts, stops))]
        self.pieces: list[Any] = [None] * len(starts)
        self.claim = itertools.count().__next__  # the next read to make, for whichever thread asks first
        self.lock = threading.Lock()
        self.inside = 0  # threads reading this group now
        self.succeeded = 0
        self.records, self.bytes = 0, 0  # held in pieces, as told to the memory account
        self.failure: tuple[int, BaseException] | None = None
        self.done = threading.Event()
        self.posted = 0.0  # when its reading began
        self.widest = 1  # the most threads that took part
        self.wall = 0.0  # seconds from its posting to its last read's end
        self.cpu = self.busy = 0.0  # CPU and wall seconds of the first thread's reads

    def read_with(self, read: Callable[[int, int], Any], pool: Pool, first: bool) -> None:
        """Makes reads of this group until none is left, one fails or the
        pool stops; the last thread out tells the consumer. The `first`
        thread times its reads, and tells the pool when it has made
        `PROBE_READS` of them."""
        with self.lock:
            self.inside += 1
        starts, stops, pieces, count = self.starts, self.stops, self.pieces, len(self.starts)
        buffer = self.buffer
        into: Callable[[int, int, Any], None] | None = None if buffer is None else read.read_into  # type: ignore
        at = self.at or []
        records = size = succeeded = 0
        sized = True
        probe_at = PROBE_READS if first else -1
        wall, cpu = time.perf_counter(), time.thread_time()
        try:
            while not pool.stopped and self.failure is None:
                if succeeded == probe_at:
                    pool.probed(self)
                index = self.claim()
                if index >= count:
                    break
                start, stop = starts[index], stops[index]
                try:
                    if into is None:
                        result = read(start, stop)
                        length = check_result(result, start, stop)
                    else:
                        result = buffer[at[index]:at[index + 1]]
                        into(start, stop, result)
                        length = stop - start
                except BaseException as error:
                    with self.lock:
                        if self.failure is None or index < self.failure[0]:
                            self.failure = (index, error)
                    break
                pieces[index] = result
                succeeded += 1
                records += length
                nbytes = result_size(result)
                if nbytes is None:
                    sized = False
                else:
                    size += nbytes
        finally:
            if first:
                self.cpu, self.busy = time.thread_time() - cpu, time.perf_counter() - wall
            pool.memory.add(records, size if sized else None)
            with self.lock:
                self.inside -= 1
                self.succeeded += succeeded
                self.records += records
                self.bytes += size
                if self.succeeded == count or (self.inside == 0 and (self.failure is not None or pool.stopped)):
                    self.wall = time.perf_counter() - self.posted
                    self.done.set()

    def wait(self) -> float:
        """Waits until the group is read; returns the seconds it waited."""
        if self.done.is_set():
            return 0.0
        began = time.perf_counter()
        # Event.wait is interrupted by Ctrl-C in the main thread.
        self.done.wait()
        return time.perf_counter() - began


class Pool:
    """Reading threads: each takes the reads of the group posted last, one
    read at a time, until that group is read. How many take part is
    `concurrency`'s choice, up to its limit."""

    __slots__ = ("read", "concurrency", "memory", "threads", "exited", "wake", "group", "active", "waiting",
                 "deadline", "stopped", "posted")

    def __init__(self, read: Callable[[int, int], Any], concurrency: Concurrency, memory: MemoryAccount) -> None:
        self.read, self.concurrency, self.memory = read, concurrency, memory
        self.threads: list[threading.Thread] = []
        # Set by each thread as it ends. A join interrupted by Ctrl-C can,
        # under Python 3.10 and 3.11, report a running thread as ended on
        # the next join; an event cannot.
        self.exited: list[threading.Event] = []
        self.wake = threading.Condition()
        self.group: Group | None = None
        self.active = 0  # threads that take part in the group posted last
        self.waiting = 0  # threads that join it at `deadline` unless its first reads have ended by then
        self.deadline = 0.0
        self.stopped = False
        self.posted = 0  # groups posted

    def post(self, group: Group) -> None:
        """Starts reading `group` (the previous group must be read)."""
        self.posted += 1
        if not group.starts:
            group.done.set()
            return
        active, waiting = self.concurrency.plan(len(group.starts))
        with self.wake:
            # While the first reads are made alone, one more thread keeps
            # the time, and starts the others if they are called.
            self._start(max(active, min(waiting, 2)))
            group.posted = time.perf_counter()
            group.widest = active
            self.group, self.active, self.waiting = group, active, waiting
            self.deadline = time.monotonic() + PROBE_SECONDS
            self.wake.notify_all()

    def probed(self, group: Group) -> None:
        """The first thread made `group`'s first reads in time: the others
        are not needed."""
        with self.wake:
            if self.group is group:
                self.waiting = 0

    def learn(self, group: Group, waited: float) -> None:
        """Takes note of what the reads of `group`, now read, gained; the
        consumer waited `waited` seconds for them."""
        if group.succeeded and group.failure is None:
            self.concurrency.group_read(GroupReading(self.posted == 1, group.widest, group.succeeded, group.records,
                                                     group.wall, waited, group.cpu, group.busy))

    def _start(self, count: int) -> None:
        """Starts threads up to `count` (with `wake` held)."""
        while len(self.threads) < count:
            exited = threading.Event()
            thread = threading.Thread(target=self._work, args=(len(self.threads), exited),
                                      name="rvx-block-reader", daemon=True)
            thread.start()
            self.threads.append(thread)
            self.exited.append(exited)

    def _work(self, index: int, exited: threading.Event) -> None:
        try:
            self._serve(index)
        finally:
            exited.set()

    def _serve(self, index: int) -> None:
        group = None
        wake = self.wake
        while True:
            with wake:
                while not self.stopped:
                    if self.group is not group:
                        if index < self.active:
                            break
                        if index < self.waiting:
                            left = self.deadline - time.monotonic()
                            if left <= 0:  # the first reads take long: storage that waits
                                assert self.group is not None
                                self.active = self.group.widest = self.waiting
                                self.waiting = 0
                                self._start(self.active)
                                wake.notify_all()
                                break
                            wake.wait(left)
                            continue
                    wake.wait()
                if self.stopped:
                    return
                group = self.group
            assert group is not None
            group.read_with(self.read, self, first=index == 0)

    def stop(self) -> None:
        """Stops the threads and waits for the reads in progress, at most
        `STOP_WAIT_SECONDS`: a read object with a ``cancel()`` method is
        asked to end them at once (and its ``reset()``, if it has one, is
        called once the wait is over). A Ctrl-C while waiting is raised once
        they have ended (or the wait is over)."""
        with self.wake:
            self.stopped = True
            self.wake.notify_all()
            group = self.group
        if sys.is_finalizing():
            return  # daemon threads can no longer run, and are not waited for
        current = threading.current_thread()
        threads = [(thread, exited) for thread, exited in zip(self.threads, self.exited) if thread is not current]
        cancelled = False
        if group is not None and group.inside and any(not exited.is_set() for _, exited in threads):
            cancel = getattr(self.read, "cancel", None)
            if callable(cancel):
                try:
                    cancel()
                    cancelled = True
                except Exception:  # noqa: BLE001 - the reads end anyway, within the wait
                    pass
        interrupted: BaseException | None = None
        deadline = time.monotonic() + STOP_WAIT_SECONDS
        for thread, exited in threads:
            while True:
                try:
                    # Once its work has returned, the join lets the thread
                    # finish (drop its thread-locals, such as a file reader's
                    # handles) before the caller goes on, or the interpreter exits.
                    if exited.wait(max(0.0, deadline - time.monotonic())):
                        thread.join(max(0.0, deadline - time.monotonic()))
                    break
                except KeyboardInterrupt as error:
                    interrupted = error
        # The threads make no new reads once stopped: the read object
        # serves the next iteration as before.
        reset = getattr(self.read, "reset", None)
        if cancelled and callable(reset):
            reset()
        if interrupted is not None:
            raise interrupted
