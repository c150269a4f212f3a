"""Whether engine pickles and result arrays travel between NumPy versions.

    python -m bench.pickle_numpy_versions write DIR   # under one NumPy
    python -m bench.pickle_numpy_versions read DIR    # under another

`write` builds an engine of each kind over a fixed cloud, pickles it with the
default protocol to DIR/<kind>.engine.pkl, and saves its find_neighbours answer
(k = 16) three ways: pickled arrays (DIR/<kind>.answer.pkl), .npy files and raw
bytes. It also lists the modules the engine pickle names. `read` reports the
NumPy version, then for each kind whether the engine pickle loads and answers
byte-identically to the saved raw bytes, and whether the pickled answer and the
.npy files load. Run it with the interpreter of the venv under test; it needs
only kesra and numpy, and no file of this repository beyond itself.
"""

from __future__ import annotations

import json
import pickle
import pickletools
import sys
from pathlib import Path

import numpy as np

import kesra

K = 16
RADIUS = 0.05


def cloud():
    # Built from integers so that every NumPy version makes the same floats.
    rng = np.random.RandomState(7)
    points = (rng.randint(0, 1 << 20, size=(20_000, 3)) / float(1 << 20)).astype(np.float32)
    queries = (rng.randint(0, 1 << 20, size=(2_000, 3)) / float(1 << 20)).astype(np.float32)
    return points, queries


def globals_named(data: bytes) -> list[str]:
    """The module.name pairs a pickle imports (GLOBAL and STACK_GLOBAL operands)."""
    names, strings = [], []
    for op, arg, _ in pickletools.genops(data):
        if op.name in ("SHORT_BINUNICODE", "BINUNICODE", "UNICODE", "BINUNICODE8"):
            strings.append(arg)
        elif op.name == "GLOBAL":
            names.append(arg.replace(" ", "."))
        elif op.name == "STACK_GLOBAL" and len(strings) >= 2:
            names.append(f"{strings[-2]}.{strings[-1]}")
    return sorted(set(names))


def write(folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    points, queries = cloud()
    np.save(folder / "queries.npy", queries)
    report = {"numpy": np.__version__, "protocol": pickle.DEFAULT_PROTOCOL, "kinds": {}}
    for method in kesra.available_methods():
        engine = kesra.KesraNNSEngine(points, RADIUS, method=method)
        data = pickle.dumps(engine)
        (folder / f"{method}.engine.pkl").write_bytes(data)
        rows, distances = engine.find_neighbours(queries, K)
        (folder / f"{method}.answer.pkl").write_bytes(pickle.dumps((rows, distances)))
        np.save(folder / f"{method}.rows.npy", rows)
        np.save(folder / f"{method}.distances.npy", distances)
        (folder / f"{method}.rows.bin").write_bytes(rows.tobytes())
        (folder / f"{method}.distances.bin").write_bytes(distances.tobytes())
        report["kinds"][method] = {"engine_pickle_bytes": len(data), "globals": globals_named(data)}
    print(json.dumps(report, indent=1))


def attempt(call):
    try:
        return call(), None
    except BaseException as error:  # a failed load is the finding, whatever it is
        return None, f"{type(error).__name__}: {error}"


def read(folder: Path) -> None:
    print(f"numpy {np.__version__}, python {sys.version.split()[0]}, kesra from {Path(kesra.__file__).parent}")
    queries = np.load(folder / "queries.npy")
    for method in ("voxel", "kdtree", "hybrid", "graph"):
        rows_want = np.frombuffer((folder / f"{method}.rows.bin").read_bytes(), dtype=np.int32).reshape(-1, K)
        dist_want = np.frombuffer((folder / f"{method}.distances.bin").read_bytes(), dtype=np.float32).reshape(-1, K)
        engine, error = attempt(lambda: pickle.loads((folder / f"{method}.engine.pkl").read_bytes()))
        if error is None:
            rows, distances = engine.find_neighbours(queries, K)
            same = np.array_equal(rows, rows_want) and distances.tobytes() == dist_want.tobytes()
            engine_note = f"loads, {len(engine)} points, method {engine.method!r}, answer identical: {same}"
        else:
            engine_note = f"fails: {error}"
        answer, error = attempt(lambda: pickle.loads((folder / f"{method}.answer.pkl").read_bytes()))
        if error is None:
            answer_note = "loads, identical: " + str(np.array_equal(answer[0], rows_want)
                                                     and answer[1].tobytes() == dist_want.tobytes())
        else:
            answer_note = f"fails: {error}"
        npy, error = attempt(lambda: np.load(folder / f"{method}.rows.npy"))
        npy_note = f"loads, identical: {np.array_equal(npy, rows_want)}" if error is None else f"fails: {error}"
        print(f"{method}: engine pickle {engine_note}; pickled answer {answer_note}; .npy {npy_note}")


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 2 or argv[0] not in ("write", "read"):
        print(__doc__)
        return 2
    (write if argv[0] == "write" else read)(Path(argv[1]))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
