"""Box filters over numpy arrays through libvelboxfilter, loaded with ctypes.

    import numpy as np
    import velboxfilter
    means = velboxfilter.box_filter(image, 9)             # 9x9 box means, 'valid' size
    sums = velboxfilter.box_filter(image, (3, 5), scale=1, out_dtype=np.int32)

The array is 2-D (rows, columns) or 3-D (rows, columns, planes). The summed-area table of every
plane is built with numpy in double precision and handed to the library column-major, planes
one after another, as its entry points expect.

The library is found, in this order, from the ``library`` argument of ``load`` or ``Library``,
from the environment variable named by ``env`` (``VELBOXFILTER_LIBRARY`` unless the caller picks
another), or in the build trees of the source tree this file belongs to (build/<preset>/src).
A path may name the file itself or an installation root holding bin/pelkor/libvelboxfilter.so.
"""

import ctypes
import operator
import os
from pathlib import Path

import numpy as np

__all__ = ["Library", "load", "find_library", "box_filter", "ENTRY_POINTS"]

# numpy element type -> entry point
ENTRY_POINTS = {
    np.dtype(np.uint8): "boxfilter_uint8",
    np.dtype(np.int8): "boxfilter_int8",
    np.dtype(np.uint16): "boxfilter_uint16",
    np.dtype(np.int16): "boxfilter_int16",
    np.dtype(np.uint32): "boxfilter_uint32",
    np.dtype(np.int32): "boxfilter_int32",
    np.dtype(np.float32): "boxfilter_real32",
    np.dtype(np.float64): "boxfilter_real64",
}

_RELATIVE_PATH = Path("bin/pelkor/libvelboxfilter.so")
_SOURCE_TREE = Path(__file__).resolve().parents[2]
_BUILD_PRESETS = ("gcc", "clang", "debug")


def _as_library_file(path):
    path = Path(path)
    return path / _RELATIVE_PATH if path.is_dir() else path


def find_library(library=None, env="VELBOXFILTER_LIBRARY"):
    """The path of the library to load; raises FileNotFoundError when there is none."""
    if library is not None:
        candidates = [_as_library_file(library)]
    elif env and os.environ.get(env):
        candidates = [_as_library_file(os.environ[env])]
    else:
        candidates = [_SOURCE_TREE / "build" / p / "src" / "libvelboxfilter.so"
                      for p in _BUILD_PRESETS]
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    raise FileNotFoundError(
        "libvelboxfilter.so not found; looked at "
        + ", ".join(str(c) for c in candidates)
        + (f" (set {env} or pass library=...)" if env else ""))


def _pair(value, what):
    """(rows, cols) from an int or a pair of ints."""
    if isinstance(value, (tuple, list, np.ndarray)):
        if len(value) != 2:
            raise ValueError(f"{what} must be one number or a (rows, cols) pair")
        return operator.index(value[0]), operator.index(value[1])
    n = operator.index(value)
    return n, n


class Library:
    """One loaded copy of the library."""

    def __init__(self, library=None, env="VELBOXFILTER_LIBRARY"):
        self.path = find_library(library, env)
        self._dll = ctypes.CDLL(str(self.path))
        double_p = ctypes.POINTER(ctypes.c_double)
        self._entry = {}
        for dtype, name in ENTRY_POINTS.items():
            fn = getattr(self._dll, name)
            fn.restype = None
            fn.argtypes = [double_p, double_p, double_p, ctypes.c_double, double_p,
                           ctypes.c_void_p, double_p, ctypes.c_double]
            self._entry[dtype] = fn
        self.version = ctypes.c_char_p.in_dll(self._dll, "libvelboxfilter_version").value.decode()

    def box_filter(self, image, box, *, start=(1, 1), scale=None, out_dtype=None, out_shape=None):
        """Box sums of ``image`` times ``scale``, stored as ``out_dtype``.

        image      2-D (rows, cols) or 3-D (rows, cols, planes) array of real numbers
        box        box size: an int, or (rows, cols)
        start      1-based (row, col) in the summed-area table of the first box's top-left
                   corner term; (1, 1) starts at the image's first row and column
        scale      factor applied to every box sum; default 1 / box area (box means)
        out_dtype  one of uint8, int8, uint16, int16, uint32, int32, float32, float64; default:
                   the image's type when it is one of these, float64 otherwise
        out_shape  (rows, cols) of each output plane; default: every box that fits from start

        Raises ValueError when the box is larger than the image, when no box fits from start
        (default out_shape) or when out_shape asks for boxes beyond the image: the library
        itself would silently write nothing. Raises TypeError for an unsupported type.

        Output element (r, c) is the box whose top-left element is image element
        (r + start_row - 1, c + start_col - 1), converted with the library's rounding and
        saturation. Returns an array of out_shape (plus the planes axis for a 3-D image).
        """
        image = np.asarray(image)
        if image.ndim not in (2, 3):
            raise ValueError(f"image must be 2-D or 3-D, not {image.ndim}-D")
        if not (np.issubdtype(image.dtype, np.number) or image.dtype == np.bool_) or \
                np.issubdtype(image.dtype, np.complexfloating):
            raise TypeError(f"image must hold real numbers, not {image.dtype}")
        planes3 = image if image.ndim == 3 else image[:, :, np.newaxis]
        rows, cols, planes = planes3.shape

        box_rows, box_cols = _pair(box, "box")
        start_row, start_col = _pair(start, "start")
        if box_rows < 1 or box_cols < 1:
            raise ValueError(f"box must be at least 1x1, not {box_rows}x{box_cols}")
        if start_row < 1 or start_col < 1:
            raise ValueError(f"start is 1-based, not ({start_row}, {start_col})")
        if box_rows > rows or box_cols > cols:
            raise ValueError(f"the {box_rows}x{box_cols} box is larger than the {rows}x{cols} image")
        if out_shape is None:
            out_rows = rows + 2 - box_rows - start_row
            out_cols = cols + 2 - box_cols - start_col
            if out_rows < 1 or out_cols < 1:
                raise ValueError(f"no {box_rows}x{box_cols} box fits from start "
                                 f"({start_row}, {start_col}) in a {rows}x{cols} image")
        else:
            out_rows, out_cols = _pair(out_shape, "out_shape")
        if out_rows < 0 or out_cols < 0 or \
                start_row + out_rows + box_rows - 1 > rows + 1 or \
                start_col + out_cols + box_cols - 1 > cols + 1:
            raise ValueError(
                f"{box_rows}x{box_cols} boxes from start ({start_row}, {start_col}) for an output "
                f"of {out_rows}x{out_cols} do not fit in a {rows}x{cols} image")

        if out_dtype is None:
            out_dtype = image.dtype if image.dtype in ENTRY_POINTS else np.float64
        dtype = np.dtype(out_dtype)
        if dtype.newbyteorder("=") not in ENTRY_POINTS:
            raise TypeError(f"no entry point for {dtype}; use one of "
                            + ", ".join(str(d) for d in ENTRY_POINTS))
        dtype = dtype.newbyteorder("=")
        if scale is None:
            scale = 1.0 / (box_rows * box_cols)

        # Summed-area table with a leading row and column of zeros, as (rows+1, cols+1, planes)
        # in Fortran order: element (x, y) of plane k at x + m*y + k*m*n, the library's layout.
        table = np.zeros((rows + 1, cols + 1, planes), dtype=np.float64, order="F")
        np.cumsum(planes3.astype(np.float64), axis=0, out=table[1:, 1:, :])
        np.cumsum(table[1:, 1:, :], axis=1, out=table[1:, 1:, :])
        out = np.empty((out_rows, out_cols, planes), dtype=dtype, order="F")

        def sizes(a, b):
            return (ctypes.c_double * 2)(a, b)

        double_p = ctypes.POINTER(ctypes.c_double)
        self._entry[dtype](table.ctypes.data_as(double_p), sizes(rows + 1, cols + 1),
                           sizes(box_rows, box_cols), float(scale), sizes(start_row, start_col),
                           out.ctypes.data_as(ctypes.c_void_p), sizes(out_rows, out_cols),
                           float(planes))
        return out if image.ndim == 3 else out[:, :, 0]


_default = None


def load(library=None, env="VELBOXFILTER_LIBRARY"):
    """Loads the library for ``box_filter`` (on first use it loads with the defaults)."""
    global _default
    _default = Library(library, env)
    return _default


def box_filter(image, box, *, start=(1, 1), scale=None, out_dtype=None, out_shape=None):
    """``Library.box_filter`` of the library given to ``load``, or found by default."""
    if _default is None:
        load()
    return _default.box_filter(image, box, start=start, scale=scale, out_dtype=out_dtype,
                               out_shape=out_shape)
