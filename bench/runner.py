"""Runs the whole benchmark and writes the report.

    python -m bench.runner [--quick] [--only W1,W4] [--subjects kesra-voxel,scipy]

Every subject is measured on every workload in its own child process, one
after the other (never two at once, so they do not compete for cores), and the
figures of one run are compared only with each other.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import platform
import re
import shlex
import subprocess
import sys
import time
from pathlib import Path

from bench import report
from bench.subjects import all_subjects
from bench.workloads import prepare, selects, workload_names

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
# Set by the Makefile's bench target: the run was started as `make bench BENCH_ARGS="..."`.
FROM_MAKE = "KESRA_BENCH_FROM_MAKE"


def machine() -> dict:
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError):
        memory = 0
    return {"cpu": model, "logical_cpus": os.cpu_count(), "usable_cpus": len(os.sched_getaffinity(0)),
            "memory_gib": round(memory / 2**30, 1), "python": platform.python_version(),
            "system": f"{platform.system()} {platform.release()}"}


def git_commit() -> str:
    try:
        return subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def versions() -> dict:
    import importlib.metadata
    out = {}
    for dist in ("numpy", "kesra", "scipy", "pykdtree", "open3d-cpu", "open3d", "scikit-learn", "faiss-cpu"):
        try:
            out[dist] = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            pass
    return out


def command_line(argv: list[str]) -> str:
    """The command that started the run, written so that pasting it into a shell
    asks for the same run: `make bench BENCH_ARGS="..."` (plain `make bench`
    without arguments) when the Makefile started it, else `python -m bench.runner ...`."""
    if not os.environ.get(FROM_MAKE):
        return shlex.join(["python", "-m", "bench.runner", *argv])
    if not argv:
        return "make bench"
    # The recipe's shell splits BENCH_ARGS (hence shlex), make expands $ in it
    # first (hence $$), and the user's shell reads it between double quotes.
    value = re.sub(r'([\\"$`])', r"\\\1", shlex.join(argv).replace("$", "$$"))
    return f'make bench BENCH_ARGS="{value}"'


def subjects_for(workload, chosen: set[str] | None) -> list:
    picked = []
    for subject in all_subjects():
        if chosen and subject.name not in chosen:
            continue
        if subject.name == "faiss-hnsw" and not workload.hnsw:
            continue
        if subject.name == "sklearn" and not workload.unbounded_knn:
            continue
        picked.append(subject)
    return picked


def run_child(subject, workload, raw_dir: Path, timeout: float) -> dict:
    spec = raw_dir / f"{workload.name}.workload.json"
    spec.write_text(json.dumps(dataclasses.asdict(workload)))
    out = raw_dir / f"{workload.name}.{subject.name}.json"
    out.unlink(missing_ok=True)
    env = dict(os.environ, PYTHONPATH=str(ROOT) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    start = time.perf_counter()
    try:
        proc = subprocess.run([sys.executable, "-m", "bench.case", subject.name, str(spec), str(out)],
                              cwd=ROOT, env=env, capture_output=True, text=True, timeout=timeout)
        failure = None if proc.returncode == 0 else (
            f"child exited with {proc.returncode}: " + " / ".join(proc.stderr.strip().splitlines()[-3:]))
    except subprocess.TimeoutExpired:
        failure = f"child stopped after the {timeout:.0f} s limit"
    elapsed = time.perf_counter() - start
    try:
        result = json.loads(out.read_text())
    except (OSError, json.JSONDecodeError):
        result = {"subject": subject.name, "label": subject.label, "kind": subject.kind,
                  "exact": subject.exact, "note": subject.note, "workload": workload.name, "cases": {}}
    if failure:
        result["failure"] = failure
        if not result["cases"] and "skipped" not in result:
            result["skipped"] = failure
    result["wall_seconds"] = elapsed
    return result


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.runner", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small workloads, fewer runs (smoke test)")
    parser.add_argument("--only", default="", help="comma-separated workload prefixes, e.g. W1,W4")
    parser.add_argument("--subjects", default="", help="comma-separated subject names")
    parser.add_argument("--timeout", type=float, default=0, help="seconds per child (default 120 quick, 900 full)")
    parser.add_argument("--out", default="",
                        help="results folder (default bench/results, or bench/results/quick with --quick, "
                             "so that a smoke run never replaces the figures of a full one)")
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parser.parse_args(argv)
    only = {o.strip() for o in args.only.split(",") if o.strip()} or None
    chosen = {s.strip() for s in args.subjects.split(",") if s.strip()} or None
    # A misspelt name would otherwise give an empty report after all the setup.
    names = workload_names(args.quick)
    unknown = sorted(o for o in only or () if not any(selects({o}, name) for name in names))
    if unknown:
        parser.error(f"--only {','.join(unknown)}: no workload name starts with it; "
                     f"the {'quick' if args.quick else 'full'} run's workloads are {', '.join(names)} "
                     "(a prefix such as W4 picks every one that starts with it)")
    subject_names = [subject.name for subject in all_subjects()]
    unknown = sorted((chosen or set()) - set(subject_names))
    if unknown:
        parser.error(f"--subjects {','.join(unknown)}: no such subject; the subjects are {', '.join(subject_names)}")

    out_dir = Path(args.out) if args.out else (RESULTS / "quick" if args.quick else RESULTS)
    raw_dir = out_dir / "raw"
    raw_dir.mkdir(parents=True, exist_ok=True)
    timeout = args.timeout or (120 if args.quick else 900)

    started = time.time()
    load_at_start = os.getloadavg()[0]
    print("bench: preparing workloads", flush=True)
    workloads, skipped_workloads = prepare(out_dir / "cache", args.quick, only)
    for name, reason in skipped_workloads.items():
        print(f"bench: workload {name} skipped: {reason}", flush=True)

    results = []
    for workload in workloads:
        for subject in subjects_for(workload, chosen):
            result = run_child(subject, workload, raw_dir, timeout)
            status = result.get("skipped") or result.get("failure") or "ok"
            print(f"bench: {workload.name:10s} {subject.name:12s} {result['wall_seconds']:7.1f} s  {status}",
                  flush=True)
            results.append(result)

    install_path = RESULTS / "install.json"
    run = {
        "quick": args.quick,
        "command": command_line(argv),
        "started": time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(started)),
        "wall_seconds": time.time() - started,
        "machine": machine(),
        # Other work on the machine skews every figure; the report says so when it saw any.
        "load_average": {"start": load_at_start, "end": os.getloadavg()[0]},
        "commit": git_commit(),
        "versions": versions(),
        "install": json.loads(install_path.read_text()) if install_path.exists() else {},
        "skipped_workloads": skipped_workloads,
        "workloads": [dataclasses.asdict(w) for w in workloads],
        "results": results,
    }
    (out_dir / "results.json").write_text(json.dumps(run, indent=1))
    written = report.write_all(run, out_dir)
    for path in written:
        print(f"bench: wrote {path}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
