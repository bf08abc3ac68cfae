"""The vectorised model behind bench/quality.py's randomness tables computes
the module's orders bit for bit, and its statistics are exact."""

import itertools
import math
import sys
from pathlib import Path

import numpy as np
import pytest

from shared import require_native

require_native()

from _rvx_native import FeistelPermutation

from rvxbench import model, randomness, windowed

SEEDS = [0, 1, 42, 2**63, 2**64 - 1, 0x9E3779B97F4A7C15]


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 8, 16, 17, 100, 977, 1000, 1024, 1025])
@pytest.mark.parametrize("rounds", [0, 1, 2, 6, 8, 9, 12, 16, 24])
def test_model_orders_are_the_module_orders(n, rounds):
    want = [[FeistelPermutation(seed, n, rounds).permute(i) for i in range(n)] for seed in SEEDS]
    assert model.permute(SEEDS, n, rounds).tolist() == want
    if rounds:
        (_, incremental), = model.orders_by_rounds(np.array(SEEDS, dtype=np.uint64), n, [rounds])
        assert incremental.tolist() == want


def test_one_pass_serves_every_round_count():
    keys = np.arange(7, dtype=np.uint64)
    for r, orders in model.orders_by_rounds(keys, 100, [16, 3, 9]):
        assert orders.tolist() == model.permute(keys, 100, r).tolist()


def test_model_evaluates_chosen_indices():
    seeds = np.array([5, 6], dtype=np.uint64)
    xs = np.array([999, 0, 512])
    assert model.permute(seeds, 1000, 6, xs).tolist() == [
        [FeistelPermutation(s, 1000, 6).permute(int(x)) for x in xs] for s in map(int, seeds)
    ]


@pytest.mark.parametrize("n", [1, 2, 5, 63, 64, 65, 200])
def test_inversions_parity_and_kendall_distance(n):
    rng = np.random.default_rng(n)
    perms = np.array([rng.permutation(n) for _ in range(40)])
    others = np.array([rng.permutation(n) for _ in range(40)])
    brute = [sum(p[i] > p[j] for i in range(n) for j in range(i + 1, n)) for p in perms]
    assert model.inversions(perms).tolist() == brute
    assert model.parity(perms).tolist() == [b % 2 for b in brute]
    discordant = [sum((a[i] < a[j]) != (b[i] < b[j]) for i in range(n) for j in range(i + 1, n))
                  for a, b in zip(model.inverse(perms), model.inverse(others))]
    assert model.kendall_distance(perms, others).tolist() == discordant


def test_lehmer_rank_numbers_the_orders_lexicographically():
    perms = np.array(list(itertools.permutations(range(5))))
    assert model.lehmer_rank(perms).tolist() == list(range(120))


@pytest.mark.parametrize("n", [2, 3, 4])
def test_mallows_mean_is_the_average_over_all_pairs(n):
    perms = np.array(list(itertools.permutations(range(n))))
    first, second = np.repeat(perms, len(perms), axis=0), np.tile(perms, (len(perms), 1))
    kernel = np.exp(-randomness.LAMBDA * model.kendall_distance(first, second) / model.pairs(n))
    assert model.mallows_mean(n, randomness.LAMBDA) == pytest.approx(kernel.mean(), rel=1e-12)


@pytest.mark.parametrize("n", [5, 7, 16, 32])
def test_half_structure_expectations_match_uniform_orders(n):
    """Averaged over all n! orders the counts equal the expected values the
    z scores use; for n = 16 and 32, NumPy's orders pass."""
    test = randomness.HalfStructure(n)
    if n <= 7:
        perms = np.array(list(itertools.permutations(range(n))))
        counts = test.counts(perms)
        expected = (test.expected, test.expected_adjacent, test.expected_every)
        assert [c.mean() for c in counts] == pytest.approx(expected)
    else:
        rng = np.random.default_rng(0)
        counts = test.counts(np.array([rng.permutation(n) for _ in range(20000)]))
        assert max(map(abs, test.zs(*counts))) < 4


@pytest.mark.parametrize("high", [3, 40, 2**16, 2**20])
def test_equal_pairs_counts_pairs_of_equal_values(high):
    keys = np.random.default_rng(high).integers(0, high, size=(30, 200))
    brute = [sum(c * (c - 1) // 2 for c in np.unique(row, return_counts=True)[1]) for row in keys]
    assert randomness.equal_pairs(keys).tolist() == brute


def test_landing_counts_every_item_once_per_order():
    """All n! orders of n = 4 fill the table evenly: the statistic is 0."""
    landing = randomness.Landing(4)
    landing.add(np.array(list(itertools.permutations(range(4)))))
    (cell,) = landing.cells()
    assert landing.counts["high"].sum() == 4 * 24
    assert cell.shown == "0.00" and cell.p == 1.0


@pytest.mark.parametrize("n", [8, 48])
def test_landing_statistic_is_chi_square_for_uniform_orders(n):
    """Over many batches of NumPy orders, the scaled statistic has the mean of
    its chi-square (unscaled, it would run (n - 1) / n too high; n = 48 cuts
    into ranges of unequal sizes)."""
    rng = np.random.default_rng(n)
    batches, ratios = 150, []
    for _ in range(batches):
        landing = randomness.Landing(n)
        landing.add(np.array([rng.permutation(n) for _ in range(100)]))
        ratios += [float(cell.shown) for cell in landing.cells()]
    df = (landing.k - 1) ** 2
    assert np.mean(ratios) == pytest.approx(1, abs=4 * math.sqrt(2 / df / batches))


def test_recommended_rounds_add_a_margin_and_avoid_powers_of_two():
    assert [randomness.recommended(r) for r in (6, 10, 11, 14, 15, 31)] == [7, 11, 12, 15, 17, 33]
    assert all(randomness.recommended(r) & (randomness.recommended(r) - 1) for r in range(100))


@pytest.mark.parametrize("passing, want", [
    ([13, 15, 17], 15),          # blocks of 4: the even counts fail
    ([14, 15, 16, 17], 15),
    ([13, 14, 15, 16, 17], 14),
    ([11, 12, 13], 12),
    ([15, 16], 17),              # 16 passes but is a power of two; nothing above it was measured
    ([], None),
])
def test_recommended_rounds_is_the_next_passing_count(passing, want):
    assert randomness.recommended_rounds(passing) == want


def test_stored_recommendations_follow_from_the_stored_passing_counts():
    verdicts = randomness.load_rounds_needed()
    assert verdicts and randomness.RECOMMENDED_ROUNDS == {n: row["recommended"] for n, row in verdicts.items()}
    assert all(row["recommended"] == randomness.recommended_rounds(row["passing"]) for row in verdicts.values())


def test_smallest_passing_needs_every_larger_count_to_pass():
    ok, bad = randomness.Cell("t", "", 0.5), randomness.Cell("t", "", 1e-6)
    cells = {6: [bad], 9: [ok], 10: [ok, bad], 12: [ok], 13: [ok, ok]}
    assert randomness.smallest_passing(cells) == 12
    assert randomness.smallest_passing({6: [ok], 7: [bad]}) is None


def test_default_configuration_prefers_the_named_constants(monkeypatch):
    import rvx

    monkeypatch.delattr(rvx, "DEFAULT_BLOCK_SIZE", raising=False)
    monkeypatch.delattr(rvx, "DEFAULT_ROUNDS", raising=False)
    signature = randomness.inspect.signature(rvx.RVXShuffle.__init__).parameters
    assert randomness.default_configuration() == (signature["block_size"].default, signature["rounds"].default)
    monkeypatch.setattr(rvx, "DEFAULT_BLOCK_SIZE", 64, raising=False)
    monkeypatch.setattr(rvx, "DEFAULT_ROUNDS", 13, raising=False)
    assert randomness.default_configuration() == (64, 13)


@pytest.mark.parametrize(("n", "big"), [(3, 4), (4, 6), (5, 6), (3, 7)])
def test_limit_of_even_permutations_after_cycle_walking(n, big):
    counts = np.zeros(math.factorial(n))
    for perm in itertools.permutations(range(big)):
        if model.parity(np.array([perm]))[0]:
            continue
        order = []
        for x in range(n):  # cycle walking
            y = perm[x]
            while y >= n:
                y = perm[y]
            order.append(y)
        counts[model.lehmer_rank(np.array([order]))[0]] += 1
    p = counts / counts.sum()
    tv, even = randomness.even_walk_limit(n, big)
    assert 0.5 * np.abs(p - 1 / len(p)).sum() == pytest.approx(tv)
    assert p[model.parities_of_all(n) == 0].sum() == pytest.approx(even)


def test_half_structure_test_sees_six_rounds_at_n_1000():
    """The statistic has the power the check relies on: the half structure
    of 6 rounds shows at 5000 orders."""
    test = randomness.HalfStructure(1000)
    within, _, _ = test.counts(model.permute(randomness.random_seeds(5000, 8), 1000, 6))
    assert randomness.z_score(within, test.expected) > 4


# Windowed orders: the model of the engine's order, and the stratified reference.

WINDOWED = [  # (n, block, window): longer strata, a short last block, a window beyond the block count
    (1000, 8, 16), (10**4 + 3, 16, 64), (5000, 64, 7), (333, 4, 200), (4096, 4, 1024),
]


@pytest.mark.parametrize("n, block, window", WINDOWED)
@pytest.mark.parametrize("seed, epoch, rounds", [(42, 0, 6), (2**64 - 1, 3, 12), (0, 1, 15)])
def test_windowed_model_is_the_engine_order(n, block, window, seed, epoch, rounds):
    """The model builds the engine's order from networks keyed hash(hash(K, 0),
    2s) per stratum and hash(hash(K, 0), 2j + 1) per window."""
    from rvx import _engine

    layout = windowed.Layout(n, block, window)
    want = _engine.indices(n, block, window, seed, epoch, rounds, 0, n)
    assert np.array_equal(windowed.model_order(layout, _engine.epoch_key(seed, epoch), rounds), want)


def window_strata(layout, order):
    """Per window (cut at the reference's boundaries), the sorted strata of
    its blocks, counted once per block."""
    bounds = np.cumsum([0] + [layout.full] * (layout.windows - 1))
    out = []
    for j, start in enumerate(bounds):
        stop = bounds[j + 1] if j + 1 < len(bounds) else layout.n
        blocks = np.unique(order[start:stop] // layout.block)
        out.append(sorted(np.searchsorted(layout.stratum_start, blocks, side="right") - 1))
    return out


@pytest.mark.parametrize("n, block, window", [(1000, 8, 16), (10**4, 16, 64), (4992, 64, 7)])
def test_reference_has_the_engine_layout(n, block, window):
    """Both draw one block of each stratum per window (the last window also
    the extra block of each longer stratum) and serve every index once.
    These layouts have no short last block, so windows cut at whole lengths."""
    from rvx import _engine

    layout = windowed.Layout(n, block, window)
    reference = windowed.reference_orders(layout, 3, 0)
    engine = np.array([_engine.indices(n, block, window, s, 0, 12, 0, n) for s in range(3)])
    want = [list(range(layout.strata))] * (layout.windows - 1) + [
        sorted([*range(layout.strata), *layout.longer_strata.tolist()])]
    for order in [*reference, *engine]:
        assert np.array_equal(np.sort(order), np.arange(n))
        assert window_strata(layout, order) == want


def test_hotelling_sees_a_shift_and_passes_equal_samples():
    rng = np.random.default_rng(5)
    a, b = rng.normal(size=(400, 6)), rng.normal(size=(400, 6))
    assert not windowed.hotelling(a, b).failed
    assert windowed.hotelling(a + np.array([0.5, 0, 0, 0, 0, 0]), b).failed
    constant = np.ones((400, 2))
    assert not windowed.hotelling(np.hstack([a, constant]), np.hstack([b, constant])).failed
    assert windowed.hotelling(np.hstack([a, constant]), np.hstack([b, 2 * constant])).failed
