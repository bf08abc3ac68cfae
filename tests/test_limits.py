"""Round counts are bounded: every constructor that takes one refuses a count
above 1024 with ValueError, at once, before any walk (a huge count used to
make the constructor or the first lookup run for hours with the GIL held);
1024 rounds still work."""

import pytest

from shared import require_native

require_native()

from _rvx_native import FeistelPermutation, IOBlockShuffle, Sampler, SimpleShuffle, SplitMix64

MAX_ROUNDS = 1024

# Each builds an object over sizes whose construction or first lookup walks.
CONSTRUCTORS = {
    "FeistelPermutation": lambda rounds: FeistelPermutation(42, 10**6, rounds),
    "SimpleShuffle": lambda rounds: SimpleShuffle(10**6, 42, rounds),
    "IOBlockShuffle": lambda rounds: IOBlockShuffle(10**6, 4, 42, rounds),
    "Sampler": lambda rounds: Sampler(10, 4, 42, rounds),
    "Sampler-rounds-keyword": lambda rounds: Sampler(10**6, rounds=rounds),
}


@pytest.mark.usefixtures("no_hang")
@pytest.mark.parametrize("rounds", [MAX_ROUNDS + 1, 2**40, 2**62, 2**64 - 1])
@pytest.mark.parametrize("make", CONSTRUCTORS.values(), ids=CONSTRUCTORS)
def test_rounds_above_the_limit_raise_value_error(make, rounds):
    with pytest.raises(ValueError, match=r"^rounds must be at most 1024$"):
        make(rounds)


@pytest.mark.usefixtures("no_hang")
@pytest.mark.parametrize("make", CONSTRUCTORS.values(), ids=CONSTRUCTORS)
def test_the_limit_itself_works(make):
    obj = make(MAX_ROUNDS)
    n = len(obj)
    positions = [0, 1, n // 2, n - 1]
    served = [obj[p] for p in positions]
    assert all(0 <= v < n for v in served)
    assert len(set(served)) == len(served)
    if hasattr(obj, "inverse_permute"):
        assert [obj.inverse_permute(v) for v in served] == positions


@pytest.mark.usefixtures("no_hang")
def test_the_limit_gives_permutations_and_a_sampler_keeps_its_epoch_rule():
    perm = FeistelPermutation(7, 1000, MAX_ROUNDS)
    forward = [perm[i] for i in range(1000)]
    assert sorted(forward) == list(range(1000))
    assert [perm.inverse_permute(v) for v in forward] == list(range(1000))
    sampler = Sampler(5000, 64, 9, MAX_ROUNDS)
    sampler.set_epoch(4)
    assert list(sampler) == list(IOBlockShuffle(5000, 64, SplitMix64.hash(9, 4), MAX_ROUNDS))
    assert sorted(sampler) == list(range(5000))


def test_block_size_zero_is_still_named_first():
    with pytest.raises(ValueError, match="block_size must be at least 1"):
        IOBlockShuffle(10, 0, 42, 2**40)
