"""What the scan for non-finite coordinates costs: the time to refuse a table
whose only bad value sits in its last row, so that every row is read.

    python -m bench.input_scan [--rows 10000000]

Each line is the median of 15 refusals after a warm-up, for construction and for
both queries, over a contiguous table and over a strided view (every other row
of a table twice as long). Run it with the interpreter of the build to measure.
"""

from __future__ import annotations

import argparse

import numpy as np

import kesra
from bench.measure import median_time

RUNS = 15


def refusal_time(call) -> float:
    def refuse():
        try:
            call()
        except ValueError:
            return None
        raise AssertionError("the table was accepted")

    return median_time(refuse, RUNS)


def tables(rows: int, bad: float):
    packed = np.random.default_rng(0).random((rows, 3), dtype=np.float32)
    packed[-1, 2] = bad
    yield "contiguous", packed
    strided = np.random.default_rng(1).random((2 * rows, 3), dtype=np.float32)[::2]
    strided[-1, 2] = bad
    yield "every other row", strided


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    args = parser.parse_args()
    engine = kesra.KesraNNSEngine(np.random.default_rng(2).random((1000, 3), dtype=np.float32), 0.05)
    print(f"{args.rows:,} rows, the bad value in the last row; median of {RUNS} runs")
    for bad in (np.nan, np.inf):
        for layout, table in tables(args.rows, bad):
            try:
                engine.count_neighbours(table[-1:])
                print(f"{bad!s:>4} {layout:>16}: accepted, not measured")
                continue
            except ValueError:
                pass
            calls = {
                "construction": lambda: kesra.KesraNNSEngine(table, 0.05),
                "find_neighbours": lambda: engine.find_neighbours(table, 4),
                "count_neighbours": lambda: engine.count_neighbours(table),
            }
            times = "  ".join(f"{name} {refusal_time(call) * 1e3:7.2f} ms" for name, call in calls.items())
            print(f"{bad!s:>4} {layout:>16}: {times}")


if __name__ == "__main__":
    main()
