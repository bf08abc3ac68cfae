"""Reference orders, computed with the native module alone."""

from _rvx_native import IOBlockShuffle

from rvx import DEFAULT_ROUNDS, epoch_seed


def global_order(n, block_size, seed, epoch, rounds=DEFAULT_ROUNDS):
    return list(IOBlockShuffle(n, block_size, epoch_seed(seed, epoch), rounds))


def padded(order, num_replicas, drop_last=False):
    """The order dealt to num_replicas ranks by DistributedSampler's rule."""
    n = len(order)
    if drop_last:
        return order[: n // num_replicas * num_replicas]
    return [order[p % n] for p in range(-(-n // num_replicas) * num_replicas)]
