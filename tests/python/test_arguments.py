"""Argument matching, conversion and the module's own checks: every refusal with
its exact text and, for conversions, the note naming the parameter."""

import numpy as np
import pytest

import kesra

K = kesra.KesraNNSEngine
P = np.random.default_rng(0).random((10, 3), dtype=np.float32)
TWO_COLUMNS = np.zeros((5, 2), np.float32)
FOUR_COLUMNS = np.zeros((5, 4), np.float32)
ENGINE = K(P, 0.5)
NAMES = '["voxel", "kdtree", "hybrid", "graph"]'
NOT_ARRAY = "'{}' object is not an instance of 'ndarray'"


def radius_error(text):
    return ValueError, f"max_dist must be a positive finite number, got {text}", None


def unknown(method_text):
    return ValueError, f"unknown method {method_text}; expected one of {NAMES}", None


# (call, exception type, exact message, note or None)
CASES = {
    # matching
    "no arguments": (lambda: K(), TypeError,
                     "KesraNNSEngine.__new__() missing 2 required positional arguments: 'search_points' and 'max_dist'",
                     None),
    "one missing": (lambda: K(P), TypeError,
                    "KesraNNSEngine.__new__() missing 1 required positional argument: 'max_dist'", None),
    "missing by keyword": (lambda: K(max_dist=1.0), TypeError,
                           "KesraNNSEngine.__new__() missing 1 required positional argument: 'search_points'", None),
    "seven positional": (lambda: K(P, 1.0, "voxel", 1, 64, 16, 0), TypeError,
                         "KesraNNSEngine.__new__() takes from 2 to 6 positional arguments but 7 were given", None),
    "unexpected keyword": (lambda: K(P, 1.0, radius=2), TypeError,
                           "KesraNNSEngine.__new__() got an unexpected keyword argument 'radius'", None),
    "given twice": (lambda: K(P, 1.0, max_dist=2.0), TypeError,
                    "KesraNNSEngine.__new__() got multiple values for argument 'max_dist'", None),
    "find: none": (lambda: ENGINE.find_neighbours(), TypeError,
                   "KesraNNSEngine.find_neighbours() missing 2 required positional arguments: "
                   "'query_points' and 'num_neighbours'", None),
    "find: six positional": (lambda: ENGINE.find_neighbours(P, 1, 0, 0.0, False, 1), TypeError,
                             "KesraNNSEngine.find_neighbours() takes from 2 to 5 positional arguments but 6 were given",
                             None),
    "count: five positional": (lambda: ENGINE.count_neighbours(P, 0, None, False, 1), TypeError,
                               "KesraNNSEngine.count_neighbours() takes from 1 to 4 positional arguments but 5 were "
                               "given", None),
    "count: given twice": (lambda: ENGINE.count_neighbours(P, query_points=P), TypeError,
                           "KesraNNSEngine.count_neighbours() got multiple values for argument 'query_points'", None),
    "count: unexpected": (lambda: ENGINE.count_neighbours(P, radius=1), TypeError,
                          "KesraNNSEngine.count_neighbours() got an unexpected keyword argument 'radius'", None),
    "indices: one missing": (lambda: kesra.indices_by_field(np.zeros(1, np.int64)), TypeError,
                             "indices_by_field() missing 1 required positional argument: 'counts'", None),
    "indices: three": (lambda: kesra.indices_by_field(1, 2, 3), TypeError,
                       "indices_by_field() takes 2 positional arguments but 3 were given", None),
    # tables
    "float64 table": (lambda: K(P.astype(np.float64), 1.0), TypeError, NOT_ARRAY.format("ndarray"), "search_points"),
    "list table": (lambda: K(P.tolist(), 1.0), TypeError, NOT_ARRAY.format("list"), "search_points"),
    "1-D table": (lambda: K(P[:, 0].copy(), 1.0), TypeError, NOT_ARRAY.format("ndarray"), "search_points"),
    "None table": (lambda: K(None, 1.0), TypeError, "'None' is not an instance of 'ndarray'", "search_points"),
    "big-endian table": (lambda: K(P.astype(">f4"), 1.0), TypeError, NOT_ARRAY.format("ndarray"), "search_points"),
    "four columns": (lambda: K(FOUR_COLUMNS, 1.0), ValueError,
                     "search_points must have shape (N, 3), got [5, 4]", None),
    "query two columns": (lambda: ENGINE.find_neighbours(TWO_COLUMNS, 1), ValueError,
                          "query_points must have shape (N, 3), got [5, 2]", None),
    "query float64": (lambda: ENGINE.count_neighbours(P.astype(np.float64)), TypeError, NOT_ARRAY.format("ndarray"),
                      "query_points"),
    # numbers
    "str radius": (lambda: K(P, "1"), TypeError, "must be real number, not str", "max_dist"),
    "cells 2.0": (lambda: K(P, 1.0, "voxel", 2.0), TypeError, "'float' object cannot be interpreted as an integer",
                  "cells_per_radius"),
    "cells -1": (lambda: K(P, 1.0, cells_per_radius=-1), OverflowError, "can't convert negative int to unsigned",
                 "cells_per_radius"),
    "cells 2**32": (lambda: K(P, 1.0, cells_per_radius=2**32), OverflowError,
                    "out of range integral type conversion attempted", "cells_per_radius"),
    "threshold 2**64": (lambda: K(P, 1.0, subtree_threshold=2**64), OverflowError, "int too big to convert",
                        "subtree_threshold"),
    "degree None": (lambda: K(P, 1.0, graph_degree=None), TypeError,
                    "'NoneType' object cannot be interpreted as an integer", "graph_degree"),
    "threads None": (lambda: ENGINE.find_neighbours(P, 1, None), TypeError,
                     "'NoneType' object cannot be interpreted as an integer", "num_threads"),
    "epsilon None": (lambda: ENGINE.find_neighbours(P, 1, epsilon=None), TypeError,
                     "must be real number, not NoneType", "epsilon"),
    # text and flags
    "None method": (lambda: K(P, 1.0, None), TypeError, "'None' is not an instance of 'str'", "method"),
    "int method": (lambda: K(P, 1.0, 3), TypeError, "'int' object is not an instance of 'str'", "method"),
    "surrogate method": (lambda: K(P, 1.0, "\ud800"), UnicodeEncodeError, None, "method"),
    "progress 1": (lambda: ENGINE.find_neighbours(P, 1, progress=1), TypeError,
                   "'int' object is not an instance of 'bool'", "progress"),
    "progress None": (lambda: ENGINE.count_neighbours(P, progress=None), TypeError,
                      "'None' is not an instance of 'bool'", "progress"),
    "progress int64": (lambda: ENGINE.count_neighbours(P, progress=np.int64(1)), TypeError,
                       "'int64' object is not an instance of 'bool'", "progress"),
    # radius check
    "radius 1e-50": (lambda: K(P, 1e-50), *radius_error("0")),
    "radius 1e39": (lambda: K(P, 1e39), *radius_error("inf")),
    "radius -0.0": (lambda: K(P, -0.0), *radius_error("-0")),
    "radius nan": (lambda: K(P, float("nan")), *radius_error("NaN")),
    "radius -nan": (lambda: K(P, -float("nan")), *radius_error("NaN")),
    "radius -inf": (lambda: K(P, -float("inf")), *radius_error("-inf")),
    "radius -1.5": (lambda: K(P, -1.5), *radius_error("-1.5")),
    "radius -2": (lambda: K(P, -2), *radius_error("-2")),
    "radius -3e38": (lambda: K(P, -3e38), *radius_error("-3" + "0" * 38)),
    "radius -1e-40": (lambda: K(P, -1e-40), *radius_error("-0." + "0" * 39 + "1")),
    # unknown methods
    "method Voxel": (lambda: K(P, 1.0, "Voxel"), *unknown('"Voxel"')),
    "method blank": (lambda: K(P, 1.0, " voxel"), *unknown('" voxel"')),
    "method empty": (lambda: K(P, 1.0, ""), *unknown('""')),
    "method escapes": (lambda: K(P, 1.0, 'a"b\\c\n\r\t\0\x01é'), *unknown('"a\\"b\\\\c\\n\\r\\t\\0\\u{1}é"')),
    # what str.isprintable refuses: zero-width space, bidi override, soft hyphen,
    # byte-order mark, no-break space, line separator, an unassigned and a private code point
    "method invisible": (lambda: K(P, 1.0, "vox\u200bel\u202e\xad\ufeff\xa0\u2028\U000e0fff\ue000 é€😀"),
                         *unknown('"vox\\u{200b}el\\u{202e}\\u{ad}\\u{feff}\\u{a0}\\u{2028}\\u{e0fff}\\u{e000} é€😀"')),
    # exponent
    "weight -1e-45": (lambda: ENGINE.count_neighbours(P, distance_weight_factor=-1e-45), ValueError,
                      "distance_weight_factor must be non-negative", None),
    "weight -1e300": (lambda: ENGINE.count_neighbours(P, distance_weight_factor=-1e300), ValueError,
                      "distance_weight_factor must be non-negative", None),
    "weight str": (lambda: ENGINE.count_neighbours(P, distance_weight_factor="1"), TypeError,
                   "must be real number, not str", "distance_weight_factor"),
    # order of the checks
    "radius before shape and method": (lambda: K(FOUR_COLUMNS, -1.0, "bogus"), *radius_error("-1")),
    "shape before method": (lambda: K(FOUR_COLUMNS, 1.0, "bogus"), ValueError,
                            "search_points must have shape (N, 3), got [5, 4]", None),
    "conversion before radius": (lambda: K(P.astype(np.float64), -1.0), TypeError, NOT_ARRAY.format("ndarray"),
                                 "search_points"),
    "exponent before shape": (lambda: ENGINE.count_neighbours(TWO_COLUMNS, distance_weight_factor=-1.0), ValueError,
                              "distance_weight_factor must be non-negative", None),
    "table conversion before exponent": (lambda: ENGINE.count_neighbours(TWO_COLUMNS.astype(np.float64), 0, -1.0),
                                         TypeError, NOT_ARRAY.format("ndarray"), "query_points"),
    "count conversion before shape": (lambda: ENGINE.find_neighbours(TWO_COLUMNS, -1), OverflowError,
                                      "can't convert negative int to unsigned", "num_neighbours"),
    "matching before conversion": (lambda: K(None, None, bogus=1), TypeError,
                                   "KesraNNSEngine.__new__() got an unexpected keyword argument 'bogus'", None),
    # module functions
    "row_ids int32": (lambda: kesra.indices_by_field(np.zeros(2, np.int32), np.ones(1, np.int64)), TypeError,
                      NOT_ARRAY.format("ndarray"), "row_ids"),
    "row_ids 2-D": (lambda: kesra.indices_by_field(np.zeros((2, 1), np.int64), np.ones(1, np.int64)), TypeError,
                    NOT_ARRAY.format("ndarray"), "row_ids"),
    "counts list": (lambda: kesra.indices_by_field(np.zeros(2, np.int64), [2]), TypeError, NOT_ARRAY.format("list"),
                    "counts"),
    "row_ids before counts": (lambda: kesra.indices_by_field([0], [1]), TypeError, NOT_ARRAY.format("list"),
                              "row_ids"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_refusals(case):
    call, kind, message, note = CASES[case]
    with pytest.raises(kind) as caught:
        call()
    assert type(caught.value) is kind
    if message is not None:
        assert str(caught.value) == message
    assert getattr(caught.value, "__notes__", None) == (None if note is None else [f"while processing '{note}'"])


def test_no_argument_members_refuse_arguments():
    for call in (lambda: ENGINE.grid_stats(1), lambda: kesra.available_methods(1)):
        with pytest.raises(TypeError, match="takes no arguments"):
            call()


class Number:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __float__(self):
        return float(self.value)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"max_dist": 1.4e-45},  # the smallest positive subnormal f32
        {"max_dist": 1},
        {"max_dist": Number(2)},
        {"cells_per_radius": True},
        {"cells_per_radius": np.uint8(2)},
        {"subtree_threshold": Number(3), "graph_degree": 0, "cells_per_radius": 0},
    ],
)
def test_accepted_values(kwargs):
    kwargs = {"max_dist": 0.5, **kwargs}
    assert len(K(P, **kwargs)) == len(P)


def test_accepted_flags_and_keywords():
    queries = P[:4]
    expected = ENGINE.find_neighbours(queries, 2)
    for progress in (False, np.False_, np.bool_(False)):
        got = ENGINE.find_neighbours(num_neighbours=2, query_points=queries, progress=progress, epsilon=Number(0))
        np.testing.assert_array_equal(got[0], expected[0])
    assert ENGINE.count_neighbours(queries, progress=np.True_).shape == (4,)


def test_cells_per_radius_true_is_one():
    one = K(P, 0.5, cells_per_radius=1).grid_stats()
    assert K(P, 0.5, cells_per_radius=True).grid_stats() == one


def test_array_subclass_and_zero_rows_are_accepted(method):
    class Points(np.ndarray):
        pass

    assert len(K(P.view(Points), 0.5, method)) == len(P)
    assert len(K(np.zeros((0, 3), np.float32), 0.5, method)) == 0


def test_unknown_method_escapes_exactly_what_python_does_not_print():
    escapes = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\0": "\\0"}
    sample = [chr(c) for c in [*range(0x3000), *range(0xfe00, 0x10000), *range(0x10000, 0x110000, 97)]
              if not 0xd800 <= c < 0xe000]
    text = "".join(sample)
    expected = "".join(escapes.get(ch) or (ch if ch.isprintable() else f"\\u{{{ord(ch):x}}}") for ch in sample)
    with pytest.raises(ValueError) as raised:
        K(P, 1.0, text)
    assert str(raised.value) == f'unknown method "{expected}"; expected one of {NAMES}'
