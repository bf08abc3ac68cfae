"""Choosing seeds: why 42 and 43 are not two different runs, and what to do instead.

    python examples/recipes/seeds.py

An epoch's seed is SplitMix64.hash(seed, epoch), which depends on seed XOR
epoch only: seed 43 in epoch 0 is seed 42 in epoch 1. Seeds that are far
apart in every bit, such as random 64-bit values or seeds derived from one
base with SplitMix64.hash(base, run_id), never meet that way in practice.
"""

import secrets

from _rvx_native import IOBlockShuffle, Sampler, SplitMix64

n, b = 4096, 256

# The pitfall: neighbouring seeds share their epochs.
a = Sampler(n, b, seed=42)
a.set_epoch(1)
c = Sampler(n, b, seed=43)  # epoch 0
assert list(a) == list(c)
print("Sampler(seed=42) epoch 1 == Sampler(seed=43) epoch 0")

# The same holds below the Sampler: the block keys of seed s are hash(s, block + 1),
# so IOBlockShuffle seeds 42 and 43 give neighbouring blocks the same inner order.
s42, s43 = IOBlockShuffle(n, b, 42), IOBlockShuffle(n, b, 43)
shared = sum(s42.get_intra_block_order(j) == s43.get_intra_block_order(((j + 1) ^ 1) - 1) for j in range(1, n // b))
print(f"IOBlockShuffle seeds 42 and 43 share {shared} of {n // b} intra-block orders")
assert shared >= n // b - 2
# So pass the batch functions and IOBlockShuffle SplitMix64.hash(seed, epoch), never seed + epoch.

# The remedy: one seed per run, derived from a base (or drawn at random).
BASE = 0x5EED_2024_C0FF_EE42
run_seeds = [SplitMix64.hash(BASE, run_id) for run_id in range(20_000)]
run_seeds.append(secrets.randbits(64))  # a random 64-bit seed is just as good

# Epoch seeds hash(x, e) and hash(y, f) are equal exactly when x ^ e == y ^ f. For epochs
# below 2**16 that needs x and y to agree above their low 16 bits; no two run seeds do,
# so no two (run, epoch) pairs with epoch < 65536 share an order.
assert len({seed >> 16 for seed in run_seeds}) == len(run_seeds)
print(f"{len(run_seeds):,} run seeds, epochs 0..65535: every (run, epoch) has its own order")
