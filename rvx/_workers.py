"""What a `BlockReader` in the training process and its copies in DataLoader
workers tell each other: a few counters in shared memory.

The parent publishes each ``set_epoch`` (or ``load_state_dict``) as a new
generation with its epoch, so that a persistent worker's copy, made once,
takes up the epochs set after it. Workers record that they iterate (the
parent's ``state_dict`` then refuses: it cannot see what they served) and,
per worker slot, the generation and epoch in which that worker served its
whole part, so that a part served again with no ``set_epoch`` since is
warned about once over all workers (by worker 0, which every loader with
workers has: one process marks the warning given).
"""

from __future__ import annotations

import ctypes
from typing import Final

#: Worker slots: a worker's slot is its id modulo this.
SLOTS: Final = 64


class _Fields(ctypes.Structure):
    # Generations are stored + 1 where 0 means "never".
    _fields_ = [
        ("generation", ctypes.c_uint64),  # of the parent's latest set_epoch or load_state_dict
        ("epoch", ctypes.c_uint64),  # the epoch that generation selected
        ("loaded", ctypes.c_uint64),  # whether that generation came from a loaded state
        ("workers_iterated", ctypes.c_uint64),  # generation + 1 in which workers iterated
        ("warned", ctypes.c_uint64),  # whether the repeated-epoch warning was given
        ("done_generation", ctypes.c_uint64 * SLOTS),  # per slot: generation + 1 of its whole pass
        ("done_epoch", ctypes.c_uint64 * SLOTS),  # per slot: the epoch of that pass
    ]


def _allocate() -> _Fields:
    """The fields in shared memory, inherited by forked DataLoader workers
    (and sent to spawned ones as they start); private fields where shared
    memory is not available."""
    try:
        from multiprocessing.sharedctypes import RawValue
        fields: _Fields = RawValue(_Fields)
        return fields
    except (ImportError, OSError):  # pragma: no cover - a system without shared memory
        return _Fields()


def spawning() -> bool:
    """Whether this pickling sends the object to a process being started."""
    from multiprocessing.context import get_spawning_popen
    return get_spawning_popen() is not None


class WorkerChannel:
    """The shared fields of one reader and its workers' copies."""

    __slots__ = ("_fields",)

    def __init__(self, generation: int = 0) -> None:
        self._fields = _allocate()
        self._fields.generation = generation

    # The parent's side.

    def publish(self, generation: int, epoch: int, loaded: bool) -> None:
        fields = self._fields
        fields.generation, fields.epoch, fields.loaded = generation, epoch, int(loaded)

    def workers_iterated(self, generation: int) -> bool:
        """Whether workers iterated copies of the reader in `generation`."""
        return bool(self._fields.workers_iterated == generation + 1)

    # A worker's side.

    def parent(self) -> tuple[int, int, bool]:
        """(generation, epoch, loaded) of the parent's latest publication."""
        fields = self._fields
        return int(fields.generation), int(fields.epoch), bool(fields.loaded)

    def record_iteration(self, generation: int) -> None:
        self._fields.workers_iterated = generation + 1

    def record_whole_pass(self, worker: int, generation: int, epoch: int) -> None:
        slot = worker % SLOTS
        self._fields.done_generation[slot], self._fields.done_epoch[slot] = generation + 1, epoch

    def passed_whole(self, worker: int, generation: int, epoch: int) -> bool:
        """Whether `worker` served its whole part of `epoch` in `generation`."""
        slot = worker % SLOTS
        fields = self._fields
        return bool(fields.done_generation[slot] == generation + 1 and fields.done_epoch[slot] == epoch)

    def first_warning(self) -> bool:
        """True once over all the workers of a reader: the warning is to be
        given. The check and the mark are two steps, so only one process
        (worker 0) may ask."""
        if self._fields.warned:
            return False
        self._fields.warned = 1
        return True
