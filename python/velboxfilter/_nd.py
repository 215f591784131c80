"""The n-dimensional box filter of libvelimage (velimage_filter_nd) for numpy arrays.

``filter_arrays`` takes any source and output the package accepts and maps them onto the
library's ten element types: bool as uint8 (0 and 1), float16 through float32, complex arrays as
their real and imaginary parts (two calls on strided views), either byte order through the
library's byteswapped flag. Arrays are described by numpy's own shape and strides, so sliced,
transposed and reversed arrays are filtered without a copy; a source that shares memory with
the output is copied first, which makes ``output=input`` work.
"""

import ctypes
import struct
import sys

import numpy as np

from . import _args, _common, _loader

MEAN, SCALED_SUM = 0, 1
SAME, VALID = 0, 1

# velimage_ndarray and velimage_nd_filter (velimage.h; _loader.NdArray and _loader.NdFilter
# field for field) packed in one struct call each, one layout per number of dimensions or
# filtered axes: the entries past them are zeros. The library reads them through const
# pointers, so the bytes objects are passed as they are.
_MAX = _loader.MAX_DIMS
_ARRAY_LAYOUTS = tuple(struct.Struct(f"=Qiii4x{n}q{8 * (_MAX - n)}x{n}q{8 * (_MAX - n)}x")
                       for n in range(_MAX + 1))
_FILTER_LAYOUTS = tuple(struct.Struct(f"=i4x{'iiqq' * n}{24 * (_MAX - n)}xi4xddii")
                        for n in range(_MAX + 1))


def _address_from_object_works():
    """Whether an array's data address can be read from the array object itself: numpy's array
    object starts, right after the object header, with the pointer to its first element (the
    `data` field of PyArrayObject_fields, part of numpy's C ABI). Reading it takes a fraction
    of the time __array_interface__ takes to build its dictionary; it is used only where it
    gives __array_interface__'s address for these views. Only CPython's id() is an object's
    address, so no other interpreter is probed."""
    if sys.implementation.name != "cpython":
        return False
    probe = np.arange(24, dtype=np.int16).reshape(4, 6)
    views = (probe, probe[1:, 2:], probe[::-1, ::-2], probe.T, probe[3:, 5:])
    return all(_ADDRESS_AT(id(v) + _OBJECT_HEADER).value == v.__array_interface__["data"][0]
               for v in views)


_ADDRESS_AT, _OBJECT_HEADER = ctypes.c_size_t.from_address, object.__basicsize__
_READ_ADDRESS = _address_from_object_works()


def _describe(array):
    """`array` for the library: its velimage_ndarray as the bytes the library reads (its
    element type one of the library's ten), then the first byte of its elements and the byte
    past them, the extent that tells arrays in separate memory apart (for a non-empty
    array)."""
    dtype, ndim = array.dtype, array.ndim
    code, swapped = _args.ENGINE_TYPES.get(dtype), 0
    if code is None:  # the other byte order (or a type the library lacks: KeyError)
        code, swapped = _args.ENGINE_TYPES[_args.native(dtype)], 0 if dtype.isnative else 1
    try:
        layout = _ARRAY_LAYOUTS[ndim]
    except IndexError:
        raise ValueError(f"an array of {ndim} dimensions; the library takes at most "
                         f"{_MAX}") from None
    if _READ_ADDRESS:
        address = _ADDRESS_AT(id(array) + _OBJECT_HEADER).value
    else:
        address = array.__array_interface__["data"][0]
    shape, strides = array.shape, array.strides
    first = end = address
    for length, stride in zip(shape, strides):
        if stride > 0:
            end += (length - 1) * stride
        else:
            first += (length - 1) * stride
    return layout.pack(address, code, swapped, ndim, *shape, *strides), first, \
        end + dtype.itemsize


def _describe_filter(boxes, reduce, scale, cval, extent):
    """A velimage_nd_filter of `boxes`, as the bytes the library reads. Non-finite samples stay
    in their boxes (VELIMAGE_NONFINITE_LOCAL, 0)."""
    fields = []
    modes = _args.MODES
    for box in boxes:
        fields += (box.axis, modes[box.mode], box.size, box.origin)
    return _FILTER_LAYOUTS[len(boxes)].pack(len(boxes), *fields, reduce, scale, cval, extent, 0)


_WORTH_WAKING = 1 << 16  # samples; below, the library does not wake its threads either


def wake_threads(array):
    """Asks the library to wake its worker threads for a call on `array` that follows soon,
    so that their wake-up overlaps the argument handling before it. Does nothing for small or
    non-array inputs and with a library that has no such call; never raises."""
    size = getattr(array, "size", 0)
    if not isinstance(size, int) or size < _WORTH_WAKING:
        return
    try:
        wake = _loader.libraries().velimage_wake_threads
        if wake is not None:
            wake(size, None)
    except Exception:  # a hint only: the call itself reports any problem with the library
        pass


def available():
    """Whether the loaded libvelimage has the n-dimensional call."""
    return _loader.libraries().velimage_filter_nd is not None


def _call(source, output, description):
    """One velimage_filter_nd call on non-empty arrays of the library's own types;
    `description` is _describe_filter's. A source that shares memory with the output is
    copied first."""
    filter_nd = _loader.libraries().velimage_filter_nd
    if filter_nd is None:
        libs = _loader.libraries()
        raise _common.LibraryError(
            "argument", f"{libs.velimage_path} has no velimage_filter_nd (a build older than "
            f"the n-dimensional filter); rebuild the libraries")
    source_described, first, end = _describe(source)
    output_described, output_first, output_end = _describe(output)
    # Arrays whose extents do not overlap, the usual case, share no memory.
    if first < output_end and output_first < end and _shares_memory(source, output):
        source = source.copy(order="K")  # referenced until the call returns
        source_described = _describe(source)[0]
    error = _loader.Error()
    status = filter_nd(source_described, description, output_described, ctypes.byref(error))
    if status:
        _common.check(status, error)


def _shares_memory(a, b):
    """Whether arrays `a` and `b`, whose extents overlap, have an element in common (or may
    have: the exact answer is left undecided past a limit of work)."""
    try:
        return np.shares_memory(a, b, max_work=10**6)
    except getattr(np, "exceptions", np).TooHardError:
        return True  # undecided within the work limit: copy to be safe


def _engine_source(array):
    """`array` as one of the library's types: bool viewed as uint8, float16 converted to
    float32 (one copy)."""
    dtype = array.dtype
    if dtype.kind == "b":
        return array.view(np.uint8)
    if dtype.kind == "f" and dtype.itemsize == 2:
        return array.astype(np.float32)
    return array


def _convert(values, output):
    """float64 `values` into `output` by the library's rules: integers rounded half away from
    zero and saturated (NaN as 0), bool the rounded value's nonzero-ness, reals rounded."""
    kind = _args.native(output.dtype)
    if kind.kind == "f":
        output[...] = values
        return output
    with np.errstate(invalid="ignore"):
        rounded = np.trunc(values + np.copysign(0.5, values))
    rounded[np.isnan(rounded)] = 0
    if kind == np.dtype(bool):
        np.not_equal(rounded, 0, out=output)
        return output
    info = np.iinfo(kind)
    # float64(info.max) of the 64-bit types is 2**63 or 2**64, past the type: clip below it.
    low, high = float(info.min), float(info.max)
    if info.bits == 64:
        high = np.nextafter(high, 0)
    output[...] = np.clip(rounded, low, high).astype(kind)
    return output


def _fractional_constant(source, output, boxes, reduce, scale, cval):
    """An integer source extended by a fractional constant: the library sums the samples
    exactly (with a constant of 0), and the constant's share of each box, which depends only on
    how much of the box lies past the edges, is added in double precision."""
    values = np.empty(output.shape)
    _call(source, values, _describe_filter(boxes, reduce, scale, 0.0, SAME))
    inside = np.ones(())
    count = 1
    for b in boxes:
        count *= b.size
        if b.mode != "constant":
            continue
        n = source.shape[b.axis]
        before, after = _args.halo(b.size, b.origin)
        i = np.arange(n)
        held = np.clip(np.minimum(i + after, n - 1) - np.maximum(i - before, 0) + 1, 0, None)
        shape = [1] * source.ndim
        shape[b.axis] = n
        inside = inside * (held / b.size).reshape(shape)
    share = 1.0 - inside
    if reduce == MEAN:
        values += cval * share
    else:
        values += (cval * scale * count) * share
    kind = _args.native(output.dtype)
    if kind.kind not in "iu":
        return _convert(values, output)
    # Integer outputs of boxes wholly inside the source are the library's exact results, as
    # the same boxes give under any other extent or tiling.
    exact = np.empty(output.shape, kind)
    _call(source, exact, _describe_filter(boxes, reduce, scale, 0.0, SAME))
    result = _convert(values, np.empty(output.shape, kind))
    np.copyto(result, exact, where=np.broadcast_to(share == 0, result.shape))
    output[...] = result
    return output


def filter_arrays(source, output, boxes, *, reduce=MEAN, scale=1.0, cval=0.0, extent=SAME):
    """Filters numpy array `source` into numpy array `output` (both of supported types, shapes
    as `extent` gives them) with the boxes of `boxes` (a list of _args.Box). `cval` is a real
    number, or a complex one for complex arrays (its real part for the real parts). Returns
    `output`."""
    if source.size == 0 or output.size == 0:
        return output
    engine_types = _args.ENGINE_TYPES
    source_type = source.dtype
    if source_type.kind == "c":
        cval = complex(cval)
        filter_arrays(source.real, output.real, boxes, reduce=reduce, scale=scale,
                      cval=cval.real, extent=extent)
        filter_arrays(source.imag, output.imag, boxes, reduce=reduce, scale=scale,
                      cval=cval.imag, extent=extent)
        return output
    cval = float(cval)
    description = _describe_filter(boxes, reduce, scale, cval, extent)
    if source_type not in engine_types:  # bool, float16 or the other byte order
        source = _engine_source(source)
    if not cval.is_integer() and source.dtype.kind in "iu" and extent == SAME and \
            any(b.mode == "constant" for b in boxes):
        # The library takes only integer constants with integer sources, whose sums it keeps
        # exact. Sources of up to 32 bits are exact as doubles too (box sums within 2**53);
        # 64-bit ones take the constant's share separately.
        if source.dtype.itemsize <= 4:
            source = source.astype(np.float64)
        else:
            return _fractional_constant(source, output, boxes, reduce, scale, cval)
    target, temporary = output, False
    output_type = output.dtype
    if output_type in engine_types:
        pass  # the library writes it itself, as it does its types in the other byte order
    elif output_type.kind == "b":
        # A bool result is whether the integer result is nonzero: means of bool sources are 0
        # or 1 already; others go through int64 (rounded half away from zero, then tested).
        if source_type.kind == "b" and reduce == MEAN:
            target = output.view(np.uint8)
        else:
            target, temporary = np.empty(output.shape, np.int64), True
    elif output_type.kind == "f" and output_type.itemsize == 2:
        target, temporary = np.empty(output.shape, np.float32), True
    _call(source, target, description)
    if temporary:
        if output_type.kind == "b":
            np.not_equal(target, 0, out=output)
        else:
            output[...] = target
    return output


THRESHOLD_NONE, SAUVOLA, NIBLACK = 0, 1, 2


def local_stats_available():
    """Whether the loaded libvelimage has the fused local statistics call."""
    return _loader.libraries().velimage_local_stats is not None


def local_stats(source, boxes, cval, extent, *, mean=None, std=None, threshold=None,
                method=THRESHOLD_NONE, k=0.0, r=1.0):
    """One velimage_local_stats call: the box means, standard deviations and (with `method`)
    Sauvola's or Niblack's threshold of real or integer numpy array `source` (bool and float16
    as filter_arrays takes them) into the given float32 or float64 arrays."""
    outputs = [a for a in (mean, std, threshold) if a is not None]
    if source.size == 0 or outputs[0].size == 0:
        return
    source = _engine_source(source)
    source_described, first, end = _describe(source)
    described = []
    for a in (mean, std, threshold):
        if a is None:
            described.append(None)
            continue
        a_described, a_first, a_end = _describe(a)
        described.append(a_described)
        if first < a_end and a_first < end and _shares_memory(source, a):
            source = source.copy(order="K")  # referenced until the call returns
            source_described, first, end = _describe(source)
    libs = _loader.libraries()
    params = _loader.ThresholdParams(method, float(k), float(r))
    error = _loader.Error()
    status = libs.velimage_local_stats(
        source_described, _describe_filter(boxes, MEAN, 1.0, float(cval), extent),
        *described, ctypes.byref(params), ctypes.byref(error))
    _common.check(status, error)
