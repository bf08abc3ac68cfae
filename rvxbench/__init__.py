"""What the benchmarks in bench/ and the tests share: timing, Markdown tables
and the sections of bench/RESULTS.md (common), a vectorised NumPy model of
the Feistel network (model), the randomness tables built on it (randomness)
and the model and tests of windowed orders (windowed).

It is not part of the installed rvx package. The tests import it from the
project's root, which pytest puts on sys.path (pyproject.toml); the scripts
in bench/ add the root to the end of sys.path, so that they still measure the
installed rvx rather than the source tree beside them.
"""
