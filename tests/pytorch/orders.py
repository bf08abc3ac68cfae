"""Reference orders: the native two-level shuffle for windows of one block,
the engine's windowed order otherwise (the light tests check it against the
core's per-index lookups)."""

from _rvx_native import IOBlockShuffle

from rvx import DEFAULT_ROUNDS, DEFAULT_WINDOW, _engine, epoch_seed


def global_order(n, block_size, seed, epoch, rounds=DEFAULT_ROUNDS, window=DEFAULT_WINDOW):
    """The global order of epoch `epoch` of RVXShuffle(n, block_size, seed, rounds, window=window)."""
    if window == 1:
        return list(IOBlockShuffle(n, block_size, epoch_seed(seed, epoch), rounds))
    return _engine.indices(n, block_size, window, seed, epoch, rounds, 0, n).tolist()


def padded(order, num_replicas, drop_last=False):
    """The order dealt to num_replicas ranks by DistributedSampler's rule."""
    n = len(order)
    if drop_last:
        return order[: n // num_replicas * num_replicas]
    return [order[p % n] for p in range(-(-n // num_replicas) * num_replicas)]
