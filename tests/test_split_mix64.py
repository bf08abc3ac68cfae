"""SplitMix64: generator, stateless hash and derive_key."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from shared import require_native

require_native()

from _rvx_native import SplitMix64
from shared import MASK, u64

GOLDEN_GAMMA = 0x9E3779B97F4A7C15
SETTINGS = settings(max_examples=200, deadline=None)


def mix64(z):
    """The published SplitMix64 output function."""
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def ref_hash(key, data):
    return mix64(((key ^ data) + GOLDEN_GAMMA) & MASK)


@pytest.mark.parametrize(
    "key, data, expected",
    [
        (0, 0, 0xE220A8397B1DCDAF),
        (0x61C8864680B583EB, 0, 0),  # 2^64 - GOLDEN_GAMMA: the sum wraps to 0, and mix64(0) = 0
        (0, 0x61C8864680B583EB, 0),
        (1, 2, ref_hash(3, 0)),
        (MASK, MASK, 0xE220A8397B1DCDAF),
        (MASK, 0, mix64(GOLDEN_GAMMA - 1)),
    ],
)
def test_hash_vectors(key, data, expected):
    assert SplitMix64.hash(key, data) == expected
    assert SplitMix64.derive_key(key, data) == expected


def test_seed_zero_gives_the_reference_sequence():
    gen = SplitMix64(0)
    assert [gen.next() for _ in range(3)] == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F]


@pytest.mark.parametrize(
    "seed, first_two",
    [
        (0x61C8864680B583EB, [0, mix64(GOLDEN_GAMMA)]),
        # The state wraps to GOLDEN_GAMMA - 1 on the first call.
        (MASK, [mix64(GOLDEN_GAMMA - 1), mix64((2 * GOLDEN_GAMMA - 1) & MASK)]),
        (True, [SplitMix64.hash(1, 0), mix64((1 + 2 * GOLDEN_GAMMA) & MASK)]),
    ],
)
def test_generator_edge_seeds(seed, first_two):
    gen = SplitMix64(seed)
    assert [gen.next(), gen.next()] == first_two


@SETTINGS
@given(key=u64, data=u64)
def test_hash_matches_reference_and_is_symmetric(key, data):
    h = SplitMix64.hash(key, data)
    assert h == ref_hash(key, data)
    assert h == SplitMix64.hash(data, key) == SplitMix64.hash(key ^ data, 0)
    assert SplitMix64.derive_key(key, data) == h == SplitMix64.derive_key(data, key)
    assert SplitMix64.hash(key, key) == SplitMix64.hash(0, 0)


@SETTINGS
@given(seed=u64)
def test_kth_output_is_mix64_of_seed_plus_k_gamma(seed):
    gen = SplitMix64(seed)
    values = [gen.next() for _ in range(4)]
    assert values[0] == SplitMix64.hash(seed, 0)
    assert values == [mix64((seed + k * GOLDEN_GAMMA) & MASK) for k in range(1, 5)]


def test_instances_are_independent():
    a, b = SplitMix64(12345), SplitMix64(12345)
    first = [a.next() for _ in range(5)]
    assert [b.next() for _ in range(5)] == first
    c = SplitMix64(12345)
    a.next()
    assert c.next() == first[0]


def test_static_methods_through_an_instance():
    gen = SplitMix64(7)
    assert gen.hash(1, 2) == SplitMix64.hash(1, 2)
    assert gen.derive_key(1, 2) == SplitMix64.derive_key(1, 2)
    assert gen.next() == SplitMix64.hash(7, 0)  # hash does not touch the state


def test_no_iteration_protocol():
    with pytest.raises(TypeError):
        next(SplitMix64(1))  # the method is `next`, not `__next__`
