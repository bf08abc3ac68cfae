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
from collections.abc import Callable, Mapping
from typing import Any, Final

from ._common import integer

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


def worker_state(state: Mapping[str, Any], inner: str) -> tuple[tuple[int, int], int, Mapping[str, Any]]:
    """(worker, records served, the rank's state under `inner`) of the
    state a reader's copy saved in a DataLoader worker:
    ``{inner: ..., "worker": [id, num_workers], "served": records}``."""
    pair: Any = state["worker"]
    if not isinstance(pair, (list, tuple)) or len(pair) != 2:
        raise ValueError(f"state worker must be [id, num_workers], got {pair!r}")
    worker = integer("state worker id", pair[0]), integer("state worker num_workers", pair[1], 1)
    if worker[0] >= worker[1]:
        raise ValueError(f"state worker id must be below num_workers ({worker[1]}), got {worker[0]}")
    served = integer("state served", state.get("served"))
    rank_state = state.get(inner)
    if not isinstance(rank_state, Mapping):
        raise TypeError(f"state {inner} must be a mapping")
    return worker, served, rank_state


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

    def refuse_state(self, generation: int, reader: str) -> None:
        """RuntimeError when workers iterated copies of the reader in
        `generation`: the parent cannot see what they served, and its own
        state would replay the epoch."""
        if self.workers_iterated(generation):
            raise RuntimeError(
                f"this {reader} is iterated by DataLoader workers, which serve copies of it: the reader in the "
                "training process cannot see what they served, and its state would replay the epoch on resume. "
                "Checkpoint the loader instead: torchdata's StatefulDataLoader(reader, ...) with "
                "loader.state_dict() and loader.load_state_dict(state), or use num_workers=0.")

    # A worker's side.

    def parent(self) -> tuple[int, int, bool]:
        """(generation, epoch, loaded) of the parent's latest publication."""
        fields = self._fields
        return int(fields.generation), int(fields.epoch), bool(fields.loaded)

    def follow(self, generation: int, set_epoch: Callable[[int], None], reader: str) -> int:
        """In a worker whose copy has seen `generation`: takes up an epoch the
        parent set since (a persistent worker's copy lives across epochs)
        through `set_epoch`, records that workers iterate, for the parent's
        state_dict, and returns the parent's generation. A state the parent
        loaded since cannot be taken up: RuntimeError."""
        latest, epoch, loaded = self.parent()
        if latest != generation:
            if loaded:
                raise RuntimeError(
                    f"a state was loaded into the {reader} after its persistent DataLoader workers started, "
                    "and they cannot take it: load the state before the loader's first iteration (a "
                    "StatefulDataLoader's load_state_dict does), or use persistent_workers=False")
            set_epoch(epoch)
        self.record_iteration(latest)
        return latest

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
