"""What the interpreter sees of the module and the class."""

import inspect
import subprocess
import sys
import weakref

import numpy as np
import pytest

import kesra
from kesra import _kesra

POINTS = np.zeros((3, 3), np.float32)


def test_module_contents():
    assert _kesra.__all__ == ["KesraNNSEngine", "indices_by_field", "available_methods"]
    assert kesra.__all__ == _kesra.__all__
    assert _kesra.__doc__ == ""
    cls = _kesra.KesraNNSEngine
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("kesra", "KesraNNSEngine", "KesraNNSEngine")
    assert kesra.KesraNNSEngine is cls
    for function in (_kesra.indices_by_field, _kesra.available_methods):
        assert function.__module__ == "kesra._kesra"
        assert function.__self__ is _kesra


def test_class_cannot_be_extended():
    with pytest.raises(TypeError):
        type("Derived", (kesra.KesraNNSEngine,), {})
    engine = kesra.KesraNNSEngine(POINTS, 1.0, "kdtree")
    with pytest.raises(AttributeError):
        engine.extra = 1
    with pytest.raises(AttributeError):
        engine.method = "voxel"
    with pytest.raises(TypeError):
        weakref.ref(engine)
    assert engine.method == "kdtree"


def test_signatures_and_docs():
    cls = kesra.KesraNNSEngine
    assert str(inspect.signature(cls)) == (
        "(search_points, max_dist, method='voxel', cells_per_radius=1, subtree_threshold=64, graph_degree=16)"
    )
    assert "`kesra.nns.KesraNNS`" in cls.__doc__
    expected = {
        "find_neighbours": "(query_points, num_neighbours, num_threads=0, epsilon=0.0, progress=False)",
        "count_neighbours": "(query_points, num_threads=0, distance_weight_factor=None, progress=False)",
        "grid_stats": "()",
        "__setstate__": "(state)",
        "__getstate__": "()",
        "__getnewargs__": "()",
    }
    engine = cls(POINTS, 1.0)
    for name, signature in expected.items():
        assert str(inspect.signature(getattr(engine, name))) == signature
    assert str(inspect.signature(kesra.indices_by_field)) == "(row_ids, counts)"
    assert str(inspect.signature(kesra.available_methods)) == "()"
    assert cls.method.__doc__ == "Search method this engine was built with"
    assert kesra.available_methods.__doc__ == "Names of the search methods compiled into this build"


def run_python(script):
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines(), run.stderr


def test_internal_failure_escapes_except_exception_and_the_load_is_retried():
    # A NumPy whose version cannot be read makes loading NumPy's C-API table fail.
    lines, stderr = run_python(
        "import pickle, numpy as np, kesra\n"
        "ids = np.zeros(2, np.int64); counts = np.array([2])\n"
        "real, np.__version__ = np.__version__, 'not a version'\n"
        "try:\n"
        "    try:\n"
        "        kesra.indices_by_field(ids, counts)\n"
        "    except Exception:\n"
        "        print('caught as Exception')\n"
        "except BaseException as failure:\n"
        "    print(type(failure).__bases__ == (BaseException,), failure.args[0].split(':')[0])\n"
        "    copy = pickle.loads(pickle.dumps(failure))\n"
        "    print(type(copy) is type(failure), copy.args == failure.args)\n"
        "np.__version__ = real\n"
        "print(kesra.indices_by_field(ids, counts)[0].tolist())\n"
    )
    assert lines == ["True Failed to access NumPy array API capsule", "True True", "[0, 1]"]
    assert "Failed to access NumPy array API capsule" in stderr and "KESRA_BACKTRACE" in stderr
    # The report names where the failure was found, not the helper that reports it.
    assert "hit an internal failure at src/binding/numpy_table.cpp:" in stderr, stderr


def test_a_process_that_imports_kesra_unpickles_a_failure_sent_by_another():
    lines, _ = run_python(
        "import numpy as np, pickle, kesra\n"
        "np.__version__ = 'not a version'\n"
        "try:\n"
        "    kesra.indices_by_field(np.zeros(2, np.int64), np.array([2]))\n"
        "except BaseException as failure:\n"
        "    print(pickle.dumps(failure).hex())\n"
    )
    sent = lines[-1]
    received, _ = run_python(
        "import pickle, kesra\n"
        f"failure = pickle.loads(bytes.fromhex('{sent}'))\n"
        "print(type(failure).__name__, isinstance(failure, Exception), failure.args[0].split(':')[0])\n"
    )
    assert received == ["InternalFailure False Failed to access NumPy array API capsule"]


def test_module_loads_no_numpy_table_on_import():
    # Only the first array tested or made loads the table: import works even
    # while NumPy's version is unreadable.
    lines, _ = run_python(
        "import numpy as np\n"
        "np.__version__ = 'not a version'\n"
        "import kesra\n"
        "print(kesra.available_methods())\n"
    )
    assert lines == ["['voxel', 'kdtree', 'hybrid', 'graph']"]
