"""Turns one run's results into report.md, a chart and the README section.

All ratios compare figures of the same run. A ratio is the peer's median time
divided by kesra's, so above 1 means kesra took less time.
"""

from __future__ import annotations

from pathlib import Path

KESRA_ORDER = ("kesra-voxel", "kesra-kdtree", "kesra-hybrid", "kesra-graph")
EXACT_PEERS = ("scipy", "scipy-f64", "pykdtree", "open3d")
# Query rows per call of the fixed-cost cases (the keys of bench.case.SMALL_CALLS).
SMALL_ROWS = (1, 100, 10_000)


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "–"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"


def fmt_spread(summary: dict, scale: float = 1.0) -> str:
    return f"{fmt_time(summary['min'] * scale)}–{fmt_time(summary['max'] * scale)}"


def fmt_ratio(ratio: float | None) -> str:
    if ratio is None:
        return "–"
    return f"{ratio:.1f}×" if ratio >= 10 else f"{ratio:.2f}×"


def fmt_mib(n: int | None) -> str:
    return "–" if n is None else f"{n / 2**20:.0f} MiB"


def table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines + [""]


class Run:
    def __init__(self, run: dict):
        self.run = run
        self.by = {(r["workload"], r["subject"]): r for r in run["results"]}
        self.workloads = run["workloads"]

    def result(self, workload: str, subject: str) -> dict | None:
        return self.by.get((workload, subject))

    def case(self, workload: str, subject: str, case: str) -> dict | None:
        r = self.result(workload, subject)
        if not r or "skipped" in r:
            return None
        c = r["cases"].get(case)
        return c if c and "error" not in c else None

    def median(self, workload: str, subject: str, case: str, key: str | None = None) -> float | None:
        c = self.case(workload, subject, case)
        if c and key:
            c = c.get(key)
        return c["median"] if c else None

    def subjects(self, workload: str) -> list[dict]:
        """The subjects that ran on the workload (skipped ones are listed apart)."""
        return [r for r in self.run["results"] if r["workload"] == workload and "skipped" not in r]

    def skipped(self, workload: str) -> list[dict]:
        return [r for r in self.run["results"] if r["workload"] == workload and "skipped" in r]

    def best_exact_kesra(self, workload: str, case: str = "knn") -> tuple[str | None, float | None]:
        best = (None, None)
        for name in KESRA_ORDER[:3]:
            t = self.median(workload, name, case)
            if t is not None and (best[1] is None or t < best[1]):
                best = (name, t)
        return best


def ratio(peer: float | None, mine: float | None) -> float | None:
    return peer / mine if peer and mine else None


def status_text(r: dict | None, case: str) -> str:
    if r is None:
        return "not run"
    if "skipped" in r:
        return "skipped: " + r["skipped"]
    c = r["cases"].get(case)
    if c is None:
        return r.get("failure", "not measured")
    return c.get("error", "")


def label(run: Run, name: str) -> str:
    for r in run.run["results"]:
        if r["subject"] == name:
            return r.get("label", name)
    return name


def workload_heading(run: Run, w: dict) -> list[str]:
    count = f", median neighbours within r: {w['median_count']:g}" if w.get("median_count") is not None else ""
    lines = [f"### {w['title']}", "",
             f"N = {w['n_points']:,} points, Q = {w['n_queries']:,} queries, r = {w['radius']:.6g}, "
             f"k = {w['k']}{count}; {w['repeats']} timed runs after a warm-up. {w.get('note', '')}", ""]
    skipped = run.skipped(w["name"])
    if skipped:
        lines += ["Skipped on this workload: " + "; ".join(
            f"{r.get('label', r['subject'])} ({r['skipped']})" for r in skipped) + ".", ""]
    return lines


def knn_section(run: Run, w: dict) -> list[str]:
    name = w["name"]
    rows = []
    for r in run.subjects(name):
        c = run.case(name, r["subject"], "knn")
        check = run.case(name, r["subject"], "check") or {}
        if c is None:
            rows.append([r.get("label", r["subject"]), "–", "–", "–", "–", "–", status_text(r, "knn")])
            continue
        recall = f"{check['recall']:.4f}" if "recall" in check else "–"
        rows.append([r.get("label", r["subject"]), fmt_time(c["median"]), fmt_spread(c),
                     f"{c['queries'] / c['median'] / 1e6:.2f}", fmt_mib(c.get("peak_bytes")), recall,
                     r.get("note", "")])
    lines = ["**find_neighbours, all threads**", ""]
    lines += table(["subject", "median", "min–max", "M queries/s", "query peak RSS", "recall", "note"], rows)
    lines += ratio_matrix(run, name, "knn", [p for p in (*EXACT_PEERS, "sklearn", "faiss-hnsw")])
    return lines


def ratio_matrix(run: Run, workload: str, case: str, peers: list[str]) -> list[str]:
    peers = [p for p in peers if run.median(workload, p, case) is not None]
    kesras = [k for k in KESRA_ORDER if run.median(workload, k, case) is not None]
    if not peers or not kesras:
        return []
    rows = [[label(run, k)] + [fmt_ratio(ratio(run.median(workload, p, case), run.median(workload, k, case)))
                               for p in peers] for k in kesras]
    return [f"Ratio peer time / kesra time ({case}; above 1: kesra faster):", ""] + \
        table(["kesra"] + [label(run, p) for p in peers], rows)


def build_section(run: Run, w: dict) -> list[str]:
    name = w["name"]
    rows = []
    for r in run.subjects(name):
        c = run.case(name, r["subject"], "build")
        if c is None:
            rows.append([r.get("label", r["subject"]), "–", "–", "–", "–", status_text(r, "build")])
            continue
        rows.append([r.get("label", r["subject"]), fmt_time(c["median"]), fmt_spread(c),
                     fmt_mib(c.get("peak_bytes")), fmt_mib(c.get("retained_bytes")), ""])
    lines = ["**Build**", ""] + table(["subject", "median", "min–max", "build peak RSS", "index RSS", "status"], rows)
    return lines + ratio_matrix(run, name, "build", [*EXACT_PEERS, "faiss-hnsw"])


def count_section(run: Run, w: dict) -> list[str]:
    name = w["name"]
    rows = []
    scipy = run.median(name, "scipy", "count")
    for subject in (*KESRA_ORDER, "scipy", "scipy-f64"):
        c = run.case(name, subject, "count")
        if c is None:
            r = run.result(name, subject)
            if r is not None and "skipped" not in r:
                rows.append([label(run, subject), "–", "–", "–", "–", status_text(r, "count")])
            continue
        exact = f"{c['count_rows_equal_to_oracle']}/{c['count_rows_checked']}"
        rows.append([label(run, subject), fmt_time(c["median"]), fmt_spread(c),
                     fmt_ratio(ratio(scipy, c["median"])), exact, ""])
    if not rows:
        return []
    return ["**count_neighbours** (scipy: query_ball_point(return_length=True), which counts d ≤ r; "
            "the graph kind counts only what its walk reaches)", ""] + \
        table(["subject", "median", "min–max", "scipy / this", "rows equal to float32 oracle", "status"], rows)


def threads_section(run: Run, w: dict) -> list[str]:
    name = w["name"]
    rows = []
    for subject in (*KESRA_ORDER, "scipy", "scipy-f64"):
        one, all_ = run.case(name, subject, "knn_1thread"), run.case(name, subject, "knn")
        if one is None or all_ is None:
            continue
        q = all_["queries"]
        rows.append([label(run, subject), fmt_time(one["median"]), f"{q / one['median'] / 1e6:.2f}",
                     fmt_time(all_["median"]), f"{q / all_['median'] / 1e6:.2f}",
                     fmt_ratio(one["median"] / all_["median"])])
    if not rows:
        return []
    return ["**find_neighbours, one thread vs all threads**", ""] + \
        table(["subject", "1 thread", "M q/s", "all threads", "M q/s", "speed-up"], rows)


def pickle_section(run: Run, w: dict) -> list[str]:
    name = w["name"]
    rows = []
    for subject in KESRA_ORDER:
        c, b = run.case(name, subject, "pickle"), run.median(name, subject, "build")
        if c is None:
            r = run.result(name, subject)
            if r is not None and "skipped" not in r and "pickle" in r["cases"]:
                rows.append([label(run, subject)] + ["–"] * 6 + [status_text(r, "pickle")])
            continue
        both = c["dumps"]["median"] + c["loads"]["median"]
        rows.append([label(run, subject), fmt_time(c["dumps"]["median"]), fmt_time(c["loads"]["median"]),
                     fmt_mib(c["bytes"]), fmt_time(b), fmt_ratio(ratio(b, both)),
                     "yes" if c["same_answers"] and c["len_equal"] else "NO", ""])
    if not rows:
        return []
    return ["**Pickle round trip vs building again**", ""] + \
        table(["subject", "dumps", "loads", "size", "build", "build / (dumps+loads)", "same answers", "status"], rows)


def checks_section(run: Run, w: dict) -> list[str]:
    name = w["name"]
    rows = []
    for subject in KESRA_ORDER[:3]:
        c = run.case(name, subject, "check")
        if not c or "oracle" not in c:
            continue
        o, s = c["oracle"], c.get("scipy", {})
        scipy_text = ("skipped" if "skipped" in s else
                      f"{s['distances_equal']}/{s['distances_compared']} equal, max {s['max_ulp_difference']} ulp, "
                      f"{s['rows_with_same_count']}/{s['rows']} rows same length")
        rows.append([label(run, subject), f"{o['rows'] - o['mismatched_rows']}/{o['rows']}", scipy_text])
    graph = run.case(name, "kesra-graph", "check")
    faiss = run.case(name, "faiss-hnsw", "check")
    lines = []
    if rows:
        lines += ["**Answers checked on a sample of rows**", ""] + \
            table(["subject", "rows equal to float32 oracle", "distances vs scipy rounded to float32"], rows)
    if graph or faiss:
        g_t, f_t = run.median(name, "kesra-graph", "knn"), run.median(name, "faiss-hnsw", "knn")
        lines += ["**Approximate search**: recall of the k nearest within r against the exact answer", ""]
        lines += table(["subject", "recall", "median find time", "faiss / kesra graph"],
                       [[label(run, "kesra-graph"), f"{graph['recall']:.4f}" if graph else "–", fmt_time(g_t),
                         fmt_ratio(ratio(f_t, g_t))],
                        [label(run, "faiss-hnsw"), f"{faiss['recall']:.4f}" if faiss else "–", fmt_time(f_t), ""]])
    return lines


def small_section(run: Run) -> list[str]:
    lines = []
    for w in run.workloads:
        if not w.get("small_calls"):
            continue
        for q in SMALL_ROWS:
            case = f"small_q{q}"
            rows, calls = [], None
            for r in run.subjects(w["name"]):
                c = run.case(w["name"], r["subject"], case)
                if c:
                    calls = c["calls"]
                    rows.append([r.get("label", r["subject"]), fmt_time(c["median"] / calls),
                                 fmt_spread(c, 1.0 / calls)])
            if rows:
                lines += [f"**Q = {q}** against {w['title']} ({calls} calls per timed run)", ""]
                lines += table(["subject", "per call", "min–max"], rows)
                lines += ratio_matrix(run, w["name"], case, list(EXACT_PEERS))
    return (["## Fixed cost of one call", ""] + lines) if lines else []


def peers_section(run: Run) -> list[str]:
    install = run.run.get("install", {})
    versions = run.run.get("versions", {})
    rows = [[dist, version, "installed"] for dist, version in install.get("installed", {}).items()]
    rows += [[line, "–", "NOT INSTALLED: " + reason] for line, reason in install.get("failed", {}).items()]
    lines = ["## Libraries", ""] + table(["package", "version", "status"], rows)
    skipped = {}
    for r in run.run["results"]:
        if "skipped" in r:
            skipped.setdefault(r["subject"], r["skipped"])
    if skipped:
        lines += ["Subjects skipped in this run:", ""] + [f"- {s}: {why}" for s, why in skipped.items()] + [""]
    if "kesra" in versions:
        lines += [f"kesra {versions['kesra']}.", ""]
    return lines


def headline_rows(run: Run) -> list[list[str]]:
    """Ratios for the default kind ("voxel"), so that no kind is picked after the fact;
    the fastest exact kind of the run is named beside them."""
    rows = []
    for w in run.workloads:
        name = w["name"]
        t = run.median(name, "kesra-voxel", "knn")
        best, bt = run.best_exact_kesra(name)
        row = [w["title"], f"{w['n_points']:,}", f"{w['radius']:.4g}", fmt_time(t)]
        for peer in ("scipy", "pykdtree", "open3d"):
            row.append(fmt_ratio(ratio(run.median(name, peer, "knn"), t)))
        row.append(fmt_ratio(ratio(run.median(name, "scipy", "count"), run.median(name, "kesra-voxel", "count"))))
        row.append(f"{best.split('-')[1]}, {fmt_ratio(ratio(run.median(name, 'scipy', 'knn'), bt))}" if best else "–")
        rows.append(row)
    return rows


HEADLINE_HEADER = ["workload", "N", "r", "kesra voxel find_neighbours", "vs scipy cKDTree", "vs pykdtree",
                   "vs Open3D", "count_neighbours vs scipy", "fastest exact kind, vs scipy"]


def machine_line(run: dict) -> str:
    m = run["machine"]
    return (f"{m['cpu']}, {m['usable_cpus']} cores usable ({m['logical_cpus']} logical), "
            f"{m['memory_gib']} GiB, {m['system']}, Python {m['python']}")


def load_lines(run: dict) -> list[str]:
    load = run.get("load_average")
    if not load:
        return []
    text = f"1-minute load average at start / end: {load['start']:.1f} / {load['end']:.1f}."
    if max(load["start"], load["end"]) > 1.0:
        text += " **The machine was busy with other work: figures are noisier than on an idle machine.**"
    return [text, ""]


def write_report(run: Run, path: Path) -> None:
    r = run.run
    lines = ["# kesra benchmarks", "",
             f"Run {r['started']}, commit {r['commit']}, `{r['command']}`, {r['wall_seconds'] / 60:.1f} min"
             + (" — QUICK run: small workloads, for smoke testing only" if r["quick"] else ""), "",
             f"Machine: {machine_line(r)}.", "", *load_lines(r),
             "Each time is the median of the timed runs after one warm-up, with min–max beside it. "
             "Peers' times include turning their answers into NumPy arrays. Ratios divide a peer's median "
             "by kesra's median from this same run: above 1 means kesra is faster. "
             "\"scipy cKDTree\" is given float32 arrays and its conversion to float64 is timed; "
             "\"f64 input\" gets arrays converted beforehand. Peak RSS is the rise of the process's resident "
             "memory high-water mark during the first build or query, each subject in its own process.", ""]
    for name, reason in r.get("skipped_workloads", {}).items():
        lines += [f"Workload {name} skipped: {reason}", ""]
    lines += ["## Summary: time per find_neighbours batch (kesra's default kind), and ratios", ""]
    lines += table(HEADLINE_HEADER, headline_rows(run))
    for w in run.workloads:
        lines += workload_heading(run, w)
        for section in (knn_section, build_section, count_section, threads_section, pickle_section, checks_section):
            lines += section(run, w)
    lines += small_section(run)
    lines += peers_section(run)
    path.write_text("\n".join(lines) + "\n")


def write_readme_section(run: Run, path: Path) -> None:
    r = run.run
    lines = ["## Benchmarks", "",
             "Time of one `find_neighbours` batch (k = 16, every query of the workload, all threads) for kesra's "
             "default index kind, and how many times longer the same batch takes other libraries on the same "
             "machine in the same run (above 1: kesra is faster); the last column names the fastest exact kind "
             "on that workload. Medians of several runs after a warm-up.", ""]
    lines += table(HEADLINE_HEADER, headline_rows(run))
    lines += [f"Machine: {machine_line(r)}. Measured {r['started']} at commit {r['commit']}.", "",
              *load_lines(r),
              "Run it yourself with `make bench` (about half an hour; `make bench BENCH_ARGS=\"--quick\"` for a "
              "short smoke run); the full report is written to `bench/results/report.md`.", ""]
    path.write_text("\n".join(lines))


def write_chart(run: Run, path: Path) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception:
        return False
    names = [n for n in (*KESRA_ORDER, *EXACT_PEERS, "sklearn", "faiss-hnsw")
             if any(run.median(w["name"], n, "knn") for w in run.workloads)]
    if not names:
        return False
    fig, ax = plt.subplots(figsize=(13, 5.5))
    width = 0.8 / len(names)
    colours = plt.get_cmap("tab10")
    for i, n in enumerate(names):
        xs, ys = [], []
        for j, w in enumerate(run.workloads):
            t = run.median(w["name"], n, "knn")
            if t:
                xs.append(j + (i - (len(names) - 1) / 2) * width)
                ys.append(w["n_queries"] / t / 1e6)
        ax.bar(xs, ys, width, label=label(run, n), color=colours(i % 10),
               hatch="//" if n.startswith("kesra") else None, edgecolor="black", linewidth=0.3)
    ax.set_xticks(range(len(run.workloads)), [w["title"] for w in run.workloads], rotation=15)
    ax.set_yscale("log")
    ax.set_ylabel("million queries per second (log)")
    title = "find_neighbours throughput, k = 16, all threads"
    ax.set_title(title + (" — quick run" if run.run["quick"] else ""))
    ax.legend(fontsize=8, ncol=2)
    ax.grid(axis="y", which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def write_all(run_dict: dict, out_dir: Path) -> list[Path]:
    run = Run(run_dict)
    written = [out_dir / "report.md", out_dir / "readme-section.md"]
    write_report(run, written[0])
    write_readme_section(run, written[1])
    chart = out_dir / "knn-throughput.png"
    if write_chart(run, chart):
        written.append(chart)
    return written


if __name__ == "__main__":
    import json
    import sys
    results = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent / "results")
    for p in write_all(json.loads((results / "results.json").read_text()), results):
        print(p)
