"""uniform_filter and uniform_filter1d: scipy.ndimage's interfaces over velimage_filter_nd."""

import numpy as np

from . import _args, _nd

_DIFFERENCES = """
    Differences from scipy.ndimage, by design:

    - Integer results are rounded to the nearest integer, halves away from zero, and saturate
      at the type's limits, where scipy truncates towards zero (and converts to the output type
      after each axis). Here integer sources give the exact box sum divided by the box's
      sample count, rounded once. A bool result is True where that rounded mean is nonzero.
    - float16 arrays, which scipy refuses, are computed in float32 and returned as float16.
    - Non-finite values stay local: an output is NaN when its box holds a NaN or infinities of
      both signs, an infinity when its box holds infinities of one sign, and otherwise the mean
      of its finite samples; scipy's running sums carry a NaN or infinity along the rest of the
      line.
    - Real results agree with scipy's to rounding, not bit for bit: each output's error is
      bounded by a few units of rounding of the sum of the magnitudes in its own box, whatever
      values lie elsewhere in the array.
    - Sizes past 2**63 - 1 raise OverflowError before any work (scipy's C layer raises it too).
"""


def uniform_filter(input, size=3, output=None, mode="reflect", cval=0.0, origin=0, *,
                   axes=None):
    """Multidimensional uniform (box mean) filter, with scipy.ndimage.uniform_filter's
    arguments and result types.

    input : array_like
        Any number of dimensions; integers of 8 to 64 bits of either sign, bool, float16,
        float32, float64, complex64 and complex128 (real and imaginary parts filtered apart), in
        either byte order, any strides (the array is not copied). Lists work as numpy makes
        arrays of them.
    size : int or sequence of int
        Box length along each of ``axes``. Axes with a size of 1 or less are not filtered
        (their origin and mode are not looked at); a real size is truncated, as scipy does.
    output : ndarray or dtype, optional
        The array to write (of the input's shape; it may be the input itself), or the type of
        a new one (``np.float32``, ``int``, ``'f4'``). Default: the input's type, in native
        byte order.
    mode : {'reflect', 'constant', 'nearest', 'mirror', 'wrap', 'grid-mirror',
            'grid-constant', 'grid-wrap'} or a sequence of them, one per axis
    cval : float
        The value past the edges under 'constant'.
    origin : int or sequence of int
        Shift of the box along each axis, ``-(size // 2) <= origin <= (size - 1) // 2``.
    axes : int or sequence of int, optional
        The axes that ``size``, ``origin`` and ``mode`` refer to; the others are not filtered.
        Default: every axis.

    Returns the filtered array (``output`` itself when it is an array).

    Raises, as scipy does: RuntimeError for a sequence whose length is not the number of axes,
    an unknown mode, an unsupported element type or an output of the wrong shape; TypeError for
    a non-integer origin or axis; ValueError for an origin outside its box, an axis out of range
    (numpy's AxisError) or repeated; OverflowError for a size past 2**63 - 1.
    """
    _nd.wake_threads(input)  # first, so that the threads wake while the arguments are read
    input = np.asarray(input)
    _args.check_dtype(input.dtype, "input")
    boxes = _args.boxes(input.ndim, size, origin, mode, axes)
    out = _args.get_output(output, input)
    if input.dtype.kind != "c":
        cval = _args.real_cval(cval) if boxes else 0.0
    return _nd.filter_arrays(input, out, boxes, cval=cval)


def uniform_filter1d(input, size, axis=-1, output=None, mode="reflect", cval=0.0, origin=0):
    """One-dimensional uniform (box mean) filter along ``axis``, with
    scipy.ndimage.uniform_filter1d's arguments and result types: ``size`` an integer of at
    least 1 (RuntimeError otherwise, TypeError for a non-integer), one mode (RuntimeError for
    a sequence), an integer origin within the box (ValueError otherwise). Every other argument
    and the types taken are those of ``uniform_filter``.
    """
    _nd.wake_threads(input)
    input = np.asarray(input)
    _args.check_dtype(input.dtype, "input")
    axis = _args.axis_index(axis, input.ndim)
    size = _args.integer_size(size)
    out = _args.get_output(output, input)
    origin = _args.origin_value(origin, size)
    mode = _args.mode_name(mode)
    boxes = [_args.Box(axis, size, origin, mode)] if size > 1 else []
    if input.dtype.kind != "c":
        cval = _args.real_cval(cval)
    return _nd.filter_arrays(input, out, boxes, cval=cval)


uniform_filter.__doc__ += _DIFFERENCES
uniform_filter1d.__doc__ += _DIFFERENCES
