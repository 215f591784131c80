"""Box filters for numpy arrays through libvelimage (ctypes, no build step); libvelboxfilter is
loaded beside it for its version and path.

    import velboxfilter as vbf
    means = vbf.uniform_filter(image, 15, mode="nearest")    # as scipy.ndimage.uniform_filter
    table = vbf.integral_image(image, mode="nearest", pad=15)
    small, large = table.box_filter(3), table.box_filter(31)  # many boxes from one table
    smooth = vbf.uniform_filter1d(signal, 9)                 # as scipy.ndimage.uniform_filter1d
    mean, std = vbf.local_mean_std(rgb, 15, axes=(0, 1))     # each channel on its own
    threshold = vbf.threshold_sauvola(image, 25)             # as skimage.filters'
    thresholds = vbf.threshold_local(image, 35, offset=10)   # method 'mean' only

Import it with PYTHONPATH=<tree>/python (an installation) or PYTHONPATH=<source>/python (the
source tree with a build in build/<preset>). The libraries are found as described in
``velboxfilter._loader``; VELIMAGE_LIBRARY and VELBOXFILTER_LIBRARY override.
"""

import ctypes

from . import _common, _loader
from ._common import LibraryError, LibraryMemoryError, LibraryRuntimeError, LibraryValueError
from ._local_stats import (local_mean_std, threshold_local, threshold_niblack,
                           threshold_sauvola)
from ._table import IntegralImage, integral_image
from ._uniform import uniform_filter, uniform_filter1d

__all__ = ["uniform_filter", "uniform_filter1d", "integral_image", "IntegralImage",
           "local_mean_std", "threshold_sauvola", "threshold_niblack", "threshold_local",
           "set_max_threads", "versions", "library_paths",
           "LibraryError", "LibraryValueError", "LibraryMemoryError", "LibraryRuntimeError"]


def set_max_threads(n):
    """Limits the threads of every later call in this process (both libraries) to ``n``;
    0 restores the parallel runtime's default. Results do not depend on it."""
    n = _common.integer(n, "n")
    if not -(1 << 31) <= n < (1 << 31):
        raise ValueError(f"n must be a thread count, not {n}")
    libs = _loader.libraries()
    error = _loader.Error()
    _common.check(libs.velimage_set_max_threads(n, ctypes.byref(error)), error)
    _common.thread_limit = n


def versions():
    """The loaded libraries' version strings (four decimal fields each) and build date."""
    libs = _loader.libraries()
    return {"velimage": libs.velimage_version, "velboxfilter": libs.velboxfilter_version,
            "velboxfilter_build_date": libs.velboxfilter_build_date}


def library_paths():
    """The files the package has loaded: {"velimage": path, "velboxfilter": path}."""
    libs = _loader.libraries()
    return {"velimage": libs.velimage_path, "velboxfilter": libs.velboxfilter_path}


def __getattr__(name):
    # The version is the library's, read when first asked for: importing the package does not
    # load the libraries.
    if name == "__version__":
        return _loader.libraries().velimage_version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
