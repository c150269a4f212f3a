"""What kesra's calls give under an address-space limit (`ulimit -v`, RLIMIT_AS).

    python -m bench.address_space [--k 16] [--radius 0.02] [--points 200000]
        [--from 400000] [--to 900000] [--step 20000] [--runs 3] [--threads N]
        [--blas-threads N]

Each run is a child interpreter started under the limit, in KiB, as `ulimit -v`
would start it: it imports NumPy and kesra, builds a "voxel" engine over
`--points` uniform points in the unit cube (default_rng(0)) with radius
`--radius`, then runs find_neighbours with k = `--k` and count_neighbours over
all of them. `--threads` sets KESRA_NUM_THREADS for the child and
`--blas-threads` OPENBLAS_NUM_THREADS, the threads that NumPy's BLAS starts when
it is imported; either one not given is left as the caller's environment has
it. A run's outcome is "passed", the first call's exception (MemoryError or
kesra_runtime.InternalFailure, with the call and the exception's text), or how
the process ended otherwise ("aborted by signal 6", "exit 127", "hung").

Prints a header with the settings the children get and the address space an
interpreter with NumPy and kesra imported takes under them (VmSize, measured in
one child without a limit), then one line per limit with the outcomes of its
runs.
"""

from __future__ import annotations

import argparse
import os
import re
import resource
import subprocess
import sys
from collections import Counter

CHILD = """
import sys
import numpy as np
import kesra
import kesra_runtime

points_count, radius, k = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
points = np.random.default_rng(0).random((points_count, 3), dtype=np.float32)
steps = [("build", lambda: kesra.KesraNNSEngine(points, radius)),
         ("find", lambda: engine.find_neighbours(points, k)),
         ("count", lambda: engine.count_neighbours(points))]
outcome = "passed"
for name, step in steps:
    try:
        result = step()
    except (MemoryError, kesra_runtime.InternalFailure) as error:
        outcome = f"{type(error).__name__} on the {name}: {error}"
        break
    if name == "build":
        engine = result
    del result
print(outcome)
"""

IMPORTED = """
import numpy
import kesra
print(open("/proc/self/status").read())
"""


def child_env(args: argparse.Namespace) -> dict[str, str]:
    env = dict(os.environ)
    if args.threads is not None:
        env["KESRA_NUM_THREADS"] = str(args.threads)
    if args.blas_threads is not None:
        env["OPENBLAS_NUM_THREADS"] = str(args.blas_threads)
    return env


def settings_text(env: dict[str, str]) -> str:
    """The thread settings as the children get them, from the options or the
    caller's environment, and the processors that an unset one falls back to.
    KESRA_NUM_CPUS, the older name, is shown only when it is set."""
    names = ["KESRA_NUM_THREADS"] + (["KESRA_NUM_CPUS"] if "KESRA_NUM_CPUS" in env else []) + ["OPENBLAS_NUM_THREADS"]
    named = [f"{name}={env[name]}" if name in env else f"{name} unset" for name in names]
    return ", ".join(named) + f"; {len(os.sched_getaffinity(0))} processors"


def imported_size(env: dict[str, str]) -> str:
    done = subprocess.run([sys.executable, "-c", IMPORTED], capture_output=True, text=True, timeout=300, env=env)
    found = re.search(r"^VmSize:\s*(\d+) kB$", done.stdout, re.MULTILINE)
    return f"{int(found.group(1))} KiB" if done.returncode == 0 and found else "not measured"


def one_run(limit_kib: int, args: argparse.Namespace) -> str:
    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (limit_kib * 1024, resource.RLIM_INFINITY))

    try:
        done = subprocess.run([sys.executable, "-c", CHILD, str(args.points), str(args.radius), str(args.k)],
                              capture_output=True, text=True, timeout=300, env=child_env(args), preexec_fn=limit)
    except subprocess.TimeoutExpired:
        return "hung"
    if done.returncode < 0:
        return f"aborted by signal {-done.returncode}"
    if done.returncode != 0:
        last = done.stderr.strip().splitlines()[-1:] or [""]
        return f"exit {done.returncode}: {last[0][:80]}"
    return done.stdout.strip()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--k", type=int, default=16)
    parser.add_argument("--radius", type=float, default=0.02)
    parser.add_argument("--points", type=int, default=200_000)
    parser.add_argument("--from", dest="start", type=int, default=400_000)
    parser.add_argument("--to", dest="stop", type=int, default=900_000)
    parser.add_argument("--step", type=int, default=20_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--blas-threads", type=int, default=None)
    args = parser.parse_args()
    env = child_env(args)
    runs = "1 run" if args.runs == 1 else f"{args.runs} runs"
    print(f"# {args.points} points, r = {args.radius}, k = {args.k}, {runs} per limit")
    print(f"# {settings_text(env)}")
    print(f"# an interpreter with NumPy and kesra imported: {imported_size(env)} of address space", flush=True)
    for limit_kib in range(args.start, args.stop + 1, args.step):
        outcomes = Counter(one_run(limit_kib, args) for _ in range(args.runs))
        print(f"{limit_kib} KiB: " + "; ".join(f"{name} ×{count}" for name, count in sorted(outcomes.items())),
              flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
