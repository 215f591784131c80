"""Argument normalisation shared by the in-memory functions, velboxfilter.dask and its command
line: sequences per axis, axes, border modes, box sizes and origins, outputs, element types and
halos.

Every value is checked here, as Python integers, before anything reaches ctypes: a size past
what the library's 64-bit fields hold raises OverflowError naming the argument, an origin out of
its box raises ValueError, and nothing has been written when either is raised.

Two sets of rules:
- scipy.ndimage's (the in-memory functions): an axis whose size is 1 or less is not filtered
  and its origin and mode are not looked at; a size is truncated by int() (3.7 filters 3
  samples); a sequence of the wrong length is a RuntimeError, an unknown mode a RuntimeError,
  a non-integer origin or axis a TypeError, an origin outside its box a ValueError.
- dask-image's (``strict=True``, velboxfilter.dask): additionally every size and origin must be
  an integer (TypeError) and every origin must lie within its box, filtered axis or not
  (ValueError).
"""

import operator
from collections.abc import Iterable
from typing import NamedTuple

import numpy as np

# The largest size the library's int64 fields take.
MAX_SIZE = (1 << 63) - 1

# Border modes -> velimage_mode. For box filters the grid- spellings mean the same extensions.
MODES = {"constant": 0, "grid-constant": 0, "nearest": 1, "reflect": 2, "grid-mirror": 2,
         "mirror": 3, "wrap": 4, "grid-wrap": 4}
MODE_NAMES = ("constant", "nearest", "reflect", "mirror", "wrap")


class Box(NamedTuple):
    """The box along one filtered axis: `mode` is one of MODE_NAMES."""
    axis: int
    size: int
    origin: int
    mode: str


def normalize_sequence(value, rank, argument):
    """`value` repeated `rank` times, or the sequence `value` as a list of `rank` entries;
    RuntimeError (scipy's class) for a sequence of another length."""
    if not isinstance(value, (str, bytes)) and isinstance(value, Iterable):
        values = list(value)
        if len(values) != rank:
            raise RuntimeError(f"{argument}: sequence argument must have length equal to input "
                               f"rank ({rank} axes), not {len(values)}")
        return values
    return [value] * rank


def check_axes(axes, ndim):
    """The axes a filter applies to, as non-negative distinct integers (None: all axes).
    TypeError for a non-integer axis, numpy's AxisError (a ValueError) for one out of range,
    ValueError for an axis named twice."""
    if axes is None:
        return tuple(range(ndim))
    if np.isscalar(axes) or not isinstance(axes, Iterable):
        axes = (axes,)
    result = []
    for axis in axes:
        try:
            axis = operator.index(axis)
        except TypeError:
            raise TypeError(f"axes must be integers, not {axis!r}") from None
        if not -ndim <= axis < ndim:
            raise np.AxisError(axis, ndim, "axes")
        result.append(axis % ndim)
    if len(set(result)) != len(result):
        raise ValueError(f"axes must be unique, not {tuple(axes)}")
    return tuple(result)


def axis_index(axis, ndim, argument="axis"):
    """One axis number (uniform_filter1d's `axis`): TypeError unless an integer, AxisError out
    of range."""
    try:
        axis = operator.index(axis)
    except TypeError:
        raise TypeError(f"{argument} must be an integer, not {axis!r}") from None
    if not -ndim <= axis < ndim:
        raise np.AxisError(axis, ndim, argument)
    return axis % ndim


def mode_name(mode, argument="mode"):
    """The canonical name of a border mode; RuntimeError (scipy's class) for any other value."""
    if isinstance(mode, str) and mode in MODES:
        return MODE_NAMES[MODES[mode]]
    raise RuntimeError(f"{argument}: boundary mode not supported: {mode!r} (one of "
                       f"{', '.join(MODES)})")


def _check_size_range(size, argument):
    if size > MAX_SIZE:
        raise OverflowError(f"{argument} {size} is too large (at most 2**63 - 1)")
    return size


def integer_size(value, argument="size"):
    """A size that must be an integer (uniform_filter1d's, and every size under strict rules):
    TypeError otherwise, RuntimeError below 1, OverflowError above 2**63 - 1."""
    try:
        size = operator.index(value)
    except TypeError:
        raise TypeError(f"{argument} must be an integer, not {value!r}") from None
    if size < 1:
        raise RuntimeError(f"incorrect filter size: {argument} must be at least 1, not {size}")
    return _check_size_range(size, argument)


def origin_value(value, size, argument="origin"):
    """An origin for a box of `size`: TypeError unless an integer, ValueError unless
    -(size // 2) <= origin <= (size - 1) // 2."""
    try:
        origin = operator.index(value)
    except TypeError:
        raise TypeError(f"{argument} must be an integer, not {value!r}") from None
    if not -(size // 2) <= origin <= (size - 1) // 2:
        raise ValueError(f"invalid origin: {argument} {origin} is outside a box of {size} "
                         f"(it must lie in [{-(size // 2)}, {(size - 1) // 2}])")
    return origin


def boxes(ndim, size, origin=0, mode="reflect", axes=None, *, strict=False):
    """The filtered axes of a multidimensional box filter, as a list of Box.

    `size`, `origin` and `mode` are one value for all of `axes` (default: every axis) or one
    per axis. Axes whose size is 1 (or, under scipy's rules, below 1) are not filtered. See the
    module's docstring for the two sets of rules."""
    if axes is None and ndim > 0 and not strict and type(size) is int and \
            type(origin) is int and isinstance(mode, str):
        # One integer size, origin and mode name for every axis (the usual call): the checks
        # below, made once.
        if size <= 1:
            return []
        size = _check_size_range(size, "size")
        origin = origin_value(origin, size)
        mode = mode_name(mode)
        # Made as the tuples they are: Box's own constructor is a Python function.
        result = []
        for axis in range(ndim):
            result.append(tuple.__new__(Box, (axis, size, origin, mode)))
        return result
    axes = check_axes(axes, ndim)
    count = len(axes)
    sizes = normalize_sequence(size, count, "size")
    origins = normalize_sequence(origin, count, "origin")
    modes = normalize_sequence(mode, count, "mode")
    result = []
    for axis, s, o, m in zip(axes, sizes, origins, modes):
        if strict:
            s = integer_size(s)
            o = origin_value(o, s)
            if s == 1:
                continue
        else:
            try:
                filtered = s > 1
            except TypeError:
                raise TypeError(f"size must be a number, not {s!r}") from None
            if not filtered:
                continue
            try:
                s = int(s)
            except (OverflowError, ValueError) as error:
                raise OverflowError(f"size {s!r} is not a finite size: {error}") from None
            s = _check_size_range(s, "size")
            if s == 1:  # 1 < size < 2 truncates to one sample
                continue
            o = origin_value(o, s)
        result.append(Box(axis, s, o, mode_name(m)))
    return result


def halo(size, origin=0):
    """(before, after): how many samples a box of `size` placed by `origin` reaches before and
    after its output sample along its axis."""
    before = size // 2 + origin
    return before, size - 1 - before


def real_cval(cval, argument="cval"):
    """`cval` as a float; TypeError for anything that is not a real number."""
    if type(cval) is float:
        return cval
    if isinstance(cval, (complex, np.complexfloating)) or isinstance(cval, (str, bytes)):
        raise TypeError(f"{argument} must be a real number, not {cval!r}")
    try:
        return float(cval)
    except (TypeError, ValueError):
        raise TypeError(f"{argument} must be a real number, not {cval!r}") from None


# Element types -------------------------------------------------------------------------------

# The ten element types the library reads and writes, in either byte order (velimage_type).
ENGINE_TYPES = {np.dtype(t): code for code, t in enumerate(
    ("uint8", "int8", "uint16", "int16", "uint32", "int32", "float32", "float64", "int64",
     "uint64"))}
# Also taken: bool (as uint8 0/1), float16 (computed in float32), complex64 and complex128
# (their real and imaginary parts).
EXTRA_KINDS = (np.dtype(bool), np.dtype(np.float16), np.dtype(np.complex64),
               np.dtype(np.complex128))
# Every type taken, in native byte order: the one lookup of the usual case.
_TAKEN = frozenset(ENGINE_TYPES).union(EXTRA_KINDS)


def native(dtype):
    if isinstance(dtype, np.dtype) and dtype.isnative:
        return dtype  # the common case, without making a new dtype
    return np.dtype(dtype).newbyteorder("=")


def supported(dtype):
    dtype = native(dtype)
    return dtype in ENGINE_TYPES or dtype in EXTRA_KINDS


def check_dtype(dtype, argument):
    """RuntimeError (scipy's class) for an element type the filters do not take."""
    if isinstance(dtype, np.dtype) and dtype in _TAKEN:
        return dtype
    if not supported(dtype):
        raise RuntimeError(f"{argument}: array type {np.dtype(dtype)} not supported (integers "
                           f"of 8 to 64 bits, bool, float16/32/64, complex64/128)")
    return np.dtype(dtype)


def output_type(output, input_dtype):
    """The result type that `output` names for an input of `input_dtype`: None gives the
    input's type in native byte order; a dtype, a type object (``int``, ``np.float32``) or a
    type name gives that type. Complex inputs need complex outputs and real inputs real ones
    (RuntimeError, as scipy)."""
    if output is None:
        dtype = native(input_dtype)
    elif isinstance(output, (type, np.dtype, str)):
        try:
            dtype = np.dtype(np.sctypeDict[output] if isinstance(output, str)
                             and output in np.sctypeDict else output)
        except TypeError:
            raise TypeError(f"output: data type {output!r} not understood") from None
    else:
        raise TypeError(f"output must be None, a dtype or an array, not "
                        f"{type(output).__name__}")
    return _check_pairing(dtype, input_dtype)


def _check_pairing(dtype, input_dtype):
    check_dtype(dtype, "output")
    if not isinstance(input_dtype, np.dtype):
        input_dtype = np.dtype(input_dtype)
    complex_input = input_dtype.kind == "c"
    if complex_input and dtype.kind != "c":
        raise RuntimeError("output must have complex dtype for a complex input")
    if not complex_input and dtype.kind == "c":
        raise RuntimeError(f"array type {dtype} not supported for a real input")
    return dtype


def get_output(output, input, shape=None):
    """The array a filter writes, as scipy.ndimage decides it: an array is used as it is and
    must have the result's shape (RuntimeError otherwise, as scipy); anything else names the
    type of a new array (see output_type)."""
    shape = input.shape if shape is None else tuple(shape)
    if isinstance(output, np.ndarray):
        if output.shape != shape:
            raise RuntimeError(f"output shape not correct: {output.shape}, the result's is "
                               f"{shape}")
        if not output.flags.writeable:
            raise ValueError("output array is read-only")
        _check_pairing(output.dtype, input.dtype)
        return output
    return np.empty(shape, dtype=output_type(output, input.dtype))


def float_type(dtype):
    """scikit-image's working float type for an image type: float32 for float16 and float32,
    float64 for everything else; ValueError for complex images."""
    dtype = native(dtype)
    if dtype.kind == "c":
        raise ValueError("complex valued input is not supported")
    if dtype in (np.dtype(np.float16), np.dtype(np.float32)):
        return np.dtype(np.float32)
    return np.dtype(np.float64)
