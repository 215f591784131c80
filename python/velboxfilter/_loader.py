"""Finding and loading the two shared libraries the package calls through ctypes.

Each library is looked for, in this order:
  1. the environment variable VELIMAGE_LIBRARY (libvelimage.so) or VELBOXFILTER_LIBRARY
     (libvelboxfilter.so), naming the file itself or an installation root that holds
     bin/pelkor/<file>;
  2. the package's own directory, <package>/bin/pelkor/<file>, where a wheel installed with
     pip carries the libraries (with the TBB runtime in <package>/sys/os/pelkor/, on their
     run-time search path) and where Debian's python3-velboxfilter links to them; then the
     installation tree this package belongs to: <tree>/python/velboxfilter/ beside
     <tree>/bin/pelkor/;
  3. the build trees of the source tree this package belongs to, searched below
     build/<preset>/src/: the presets gcc, clang, debug, demo and bench first, then every other
     folder of build/ in name order.
libvelimage.so is loaded first; it carries every call the package makes. libvelboxfilter.so is
loaded for its version strings and path only, preferably the file in the same directory (the one libvelimage.so itself loads through its $ORIGIN run-time path), then one of
the same build tree.
"""

import ctypes
import os
import threading
from pathlib import Path

LIBRARY_DIR = Path("bin", "pelkor")
BUILD_PRESETS = ("gcc", "clang", "debug", "demo", "bench")
ENVIRONMENT = {"libvelimage.so": "VELIMAGE_LIBRARY",
               "libvelboxfilter.so": "VELBOXFILTER_LIBRARY"}

_PACKAGE_DIR = Path(__file__).resolve().parent


def _as_file(path, name):
    path = Path(path)
    return path / LIBRARY_DIR / name if path.is_dir() else path


def _build_root():
    return _PACKAGE_DIR.parents[1] / "build"


def _build_sources(preset):
    return _build_root() / preset / "src"


def _presets():
    """The build folders of the source tree, the usual presets first, then any other folder
    under build/ in name order (demo, bench, sanitize, a user's own, ...)."""
    root = _build_root()
    others = sorted(p.name for p in root.iterdir() if p.is_dir()) if root.is_dir() else []
    return list(BUILD_PRESETS) + [p for p in others if p not in BUILD_PRESETS]


def candidates(name, near=None):
    """Where `name` is looked for, in order (see the module's docstring). `near` is the
    directory of a library already found: that directory first, then the rest of its build
    tree, so that both libraries come from one build. A build folder without the library is
    listed as the pattern searched (build/<preset>/src/**/<name>), so that a miss can name it."""
    variable = ENVIRONMENT[name]
    if os.environ.get(variable):
        return [_as_file(os.environ[variable], name)]
    found = []
    presets = _presets()
    if near is not None:
        found.append(Path(near) / name)
        for preset in list(presets):
            if _build_sources(preset) in Path(near).parents or _build_sources(preset) == near:
                presets.remove(preset)
                presets.insert(0, preset)
    # Inside the package (pip, Debian), then installed: <tree>/python/velboxfilter/ and
    # <tree>/bin/pelkor/.
    found.append(_PACKAGE_DIR / LIBRARY_DIR / name)
    found.append(_PACKAGE_DIR.parents[1] / LIBRARY_DIR / name)
    # Source tree: python/velboxfilter/ and build/<preset>/src/**/<name>.
    for preset in presets:
        sources = _build_sources(preset)
        hits = sorted(sources.rglob(name)) if sources.is_dir() else []
        found.extend(hits or [sources / "**" / name])
    return found


def find(name, near=None):
    """The path of library `name`; FileNotFoundError naming every place looked at."""
    looked = candidates(name, near)
    for path in looked:
        if path.is_file():
            return path
    raise FileNotFoundError(
        f"{name} not found; looked at " + (", ".join(str(p) for p in looked) or "nothing")
        + f" (set {ENVIRONMENT[name]} to the file or to an installation root)")


class _Array(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("type", ctypes.c_int),
                ("rows", ctypes.c_int64), ("cols", ctypes.c_int64), ("planes", ctypes.c_int64),
                ("row_stride", ctypes.c_int64), ("col_stride", ctypes.c_int64),
                ("plane_stride", ctypes.c_int64)]


class _Padding(ctypes.Structure):
    _fields_ = [("mode", ctypes.c_int), ("cval", ctypes.c_double),
                ("rows_before", ctypes.c_int64), ("rows_after", ctypes.c_int64),
                ("cols_before", ctypes.c_int64), ("cols_after", ctypes.c_int64)]


class _Filter(ctypes.Structure):
    _fields_ = [("box_rows", ctypes.c_int64), ("box_cols", ctypes.c_int64),
                ("origin_row", ctypes.c_int64), ("origin_col", ctypes.c_int64),
                ("scale", ctypes.c_double), ("mode", ctypes.c_int), ("cval", ctypes.c_double),
                ("extent", ctypes.c_int), ("nonfinite", ctypes.c_int)]


class _Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * 256)]


# velimage.h's n-dimensional descriptions, field for field.
MAX_DIMS = 32


class NdArray(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("type", ctypes.c_int), ("byteswapped", ctypes.c_int),
                ("ndim", ctypes.c_int), ("shape", ctypes.c_int64 * MAX_DIMS),
                ("strides", ctypes.c_int64 * MAX_DIMS)]


class AxisBox(ctypes.Structure):
    _fields_ = [("axis", ctypes.c_int), ("mode", ctypes.c_int), ("size", ctypes.c_int64),
                ("origin", ctypes.c_int64)]


class NdFilter(ctypes.Structure):
    _fields_ = [("naxes", ctypes.c_int), ("axes", AxisBox * MAX_DIMS), ("reduce", ctypes.c_int),
                ("scale", ctypes.c_double), ("cval", ctypes.c_double), ("extent", ctypes.c_int),
                ("nonfinite", ctypes.c_int)]


class ThresholdParams(ctypes.Structure):
    _fields_ = [("method", ctypes.c_int), ("k", ctypes.c_double), ("r", ctypes.c_double)]


Array, Padding, Filter, Error = _Array, _Padding, _Filter, _Error

# The eight element types, by the names of libvelboxfilter's entry points, in velimage_type's order.
TYPE_NAMES = ("uint8", "int8", "uint16", "int16", "uint32", "int32", "real32", "real64")


class Libraries:
    """libvelimage.so and libvelboxfilter.so, loaded once, with their functions declared."""

    def __init__(self):
        self.velimage_path = find("libvelimage.so")
        self.velimage = ctypes.CDLL(str(self.velimage_path))
        self.velboxfilter_path = find("libvelboxfilter.so", near=self.velimage_path.parent)
        self.velboxfilter = ctypes.CDLL(str(self.velboxfilter_path))

        array_p, padding_p = ctypes.POINTER(Array), ctypes.POINTER(Padding)
        filter_p, error_p = ctypes.POINTER(Filter), ctypes.POINTER(Error)
        double_p = ctypes.POINTER(ctypes.c_double)
        declarations = {
            "velimage_table_size": [array_p, padding_p, double_p, error_p],
            "velimage_integral": [array_p, padding_p, double_p, ctypes.c_size_t, error_p],
            "velimage_box_filter": [array_p, filter_p, array_p, error_p],
            "velimage_set_max_threads": [ctypes.c_int, error_p],
            "velimage_table_box_filter": [double_p, double_p, double_p, ctypes.c_double,
                                          double_p, ctypes.c_int, ctypes.c_void_p, double_p,
                                          ctypes.c_double, error_p],
        }
        for name, argtypes in declarations.items():
            function = getattr(self.velimage, name)
            function.argtypes = argtypes
            function.restype = ctypes.c_int
            setattr(self, name, function)
        # The n-dimensional calls: absent from libraries built before they existed, which the
        # functions built on them then name in their error. Their array and filter
        # descriptions are passed as bytes objects packed in the layouts of NdArray and
        # NdFilter (velboxfilter._nd), which ctypes hands over as pointers without a copy.
        described = ctypes.c_char_p
        self.velimage_filter_nd = getattr(self.velimage, "velimage_filter_nd", None)
        if self.velimage_filter_nd is not None:
            self.velimage_filter_nd.argtypes = [described, described, described, error_p]
            self.velimage_filter_nd.restype = ctypes.c_int
        self.velimage_local_stats = getattr(self.velimage, "velimage_local_stats", None)
        if self.velimage_local_stats is not None:
            self.velimage_local_stats.argtypes = [described, described, described, described,
                                                  described, ctypes.POINTER(ThresholdParams),
                                                  error_p]
            self.velimage_local_stats.restype = ctypes.c_int
        # Asks for the worker threads ahead of a call (absent from older builds).
        self.velimage_wake_threads = getattr(self.velimage, "velimage_wake_threads", None)
        if self.velimage_wake_threads is not None:
            self.velimage_wake_threads.argtypes = [ctypes.c_int64, error_p]
            self.velimage_wake_threads.restype = ctypes.c_int
        self.velimage_status_name = self.velimage.velimage_status_name
        self.velimage_status_name.argtypes = [ctypes.c_int]
        self.velimage_status_name.restype = ctypes.c_char_p

        # libvelboxfilter itself is only identified (versions, path): every filter, the table
        # route's included, runs in libvelimage, whose calls are safe in a forked child.
        def string(library, symbol):
            return ctypes.c_char_p.in_dll(library, symbol).value.decode()

        self.velimage_version = string(self.velimage, "velimage_version")
        self.velboxfilter_version = string(self.velboxfilter, "libvelboxfilter_version")
        self.velboxfilter_build_date = string(self.velboxfilter, "libvelboxfilter_build_date")


_loaded = None
_loading = threading.Lock()


def libraries():
    """The loaded libraries, loading them on first use (once, whichever thread comes first)."""
    global _loaded
    if _loaded is None:
        with _loading:
            if _loaded is None:
                _loaded = Libraries()
    return _loaded
