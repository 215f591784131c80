"""What the package's functions share: element types, border modes, argument checks, the
libraries' errors as exceptions, and the description of a numpy array for velimage.h."""

import ctypes
import operator

import numpy as np

from . import _loader

# numpy element type -> velimage_type code and libvelboxfilter's type name.
TYPES = {np.dtype(t): (code, name) for code, (t, name) in enumerate(zip(
    (np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.float32, np.float64),
    _loader.TYPE_NAMES))}
TYPE_LIST = ", ".join(str(t) for t in TYPES)

# scipy.ndimage's border modes -> velimage_mode. For filters, scipy treats the grid- spellings
# as these.
MODES = {"constant": 0, "grid-constant": 0, "nearest": 1, "reflect": 2, "grid-mirror": 2,
         "mirror": 3, "wrap": 4, "grid-wrap": 4}
MODE_NAMES = {0: "constant", 1: "nearest", 2: "reflect", 3: "mirror", 4: "wrap"}


# The last limit given to set_max_threads (0: the parallel runtime's default), which the
# package's own numpy work on several threads keeps to as well.
thread_limit = 0


class LibraryError(Exception):
    """An error returned by libvelimage: `status` is its short name ("size", "layout", ...),
    the message is the library's."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class LibraryValueError(LibraryError, ValueError):
    """The library refused an argument, a size or a memory layout."""


class LibraryMemoryError(LibraryError, MemoryError):
    """The library could not allocate its working memory."""


class LibraryRuntimeError(LibraryError, RuntimeError):
    """The parallel runtime failed during the call; the output may be partly written."""


_ERRORS = {1: LibraryValueError, 2: LibraryValueError, 3: LibraryValueError,
           4: LibraryValueError, 5: LibraryMemoryError, 6: LibraryRuntimeError}


def check(status, error):
    """Raises the exception for a libvelimage status other than VELIMAGE_OK."""
    if status == 0:
        return
    libs = _loader.libraries()
    name = libs.velimage_status_name(status)
    name = name.decode() if name else str(status)
    message = error.message.decode(errors="replace") or f"libvelimage error {name}"
    raise _ERRORS.get(status, LibraryError)(name, f"libvelimage: {message}")


def element_type(dtype, argument):
    """The TYPES entry for `dtype`; TypeError naming `argument` for any other type."""
    try:
        dtype = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"{argument}: {dtype!r} is not a numpy element type") from None
    if dtype not in TYPES:
        if dtype.newbyteorder("=") in TYPES:
            hint = " (in native byte order)"
        elif dtype.kind in "iu":
            hint = "; convert with .astype() to one of them (float64 holds integers exactly " \
                   "up to 2**53)"
        else:
            hint = ""
        raise TypeError(f"{argument} has element type {dtype}; supported are {TYPE_LIST}{hint}")
    return dtype


def mode_code(mode, argument="mode"):
    if not isinstance(mode, str) or mode not in MODES:
        raise ValueError(f"{argument} must be one of {', '.join(MODES)}, not {mode!r}")
    return MODES[mode]


def integer(value, argument):
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{argument} must be an integer, not {value!r}") from None


def per_axis(value, count, argument, convert=integer):
    """`value` for each of `count` axes: one value for all, or a sequence of `count`."""
    if isinstance(value, (str, bytes)) or not np.iterable(value):
        return [convert(value, argument)] * count
    values = list(value)
    if len(values) != count:
        raise ValueError(f"{argument} must have one entry per filtered axis ({count}), "
                         f"not {len(values)}")
    return [convert(v, argument) for v in values]


def real(value, argument):
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{argument} must be a real number, not {value!r}") from None


def image_array(value, argument, min_ndim=2):
    """`value` as a numpy array of a supported type, at least `min_ndim`-D and not empty."""
    array = np.asarray(value)
    element_type(array.dtype, argument)
    if array.ndim < min_ndim:
        raise ValueError(f"{argument} must have at least {min_ndim} dimensions, "
                         f"not {array.ndim}")
    if array.size == 0:
        raise ValueError(f"{argument} is empty (shape {array.shape})")
    return array


def describe(array, row_axis, col_axis, plane_axis=None):
    """A velimage_array for `array` with the given axes as rows, columns and planes.
    numpy's strides are byte strides of either sign, which is what velimage.h takes; the data
    pointer is the address of element (0, 0, ...)."""
    shape, strides = array.shape, array.strides
    description = _loader.Array()
    description.data = ctypes.c_void_p(array.__array_interface__["data"][0])
    description.type = TYPES[array.dtype][0]
    description.rows, description.row_stride = shape[row_axis], strides[row_axis]
    description.cols, description.col_stride = shape[col_axis], strides[col_axis]
    if plane_axis is None:
        description.planes, description.plane_stride = 1, 0
    else:
        description.planes, description.plane_stride = shape[plane_axis], strides[plane_axis]
    return description
