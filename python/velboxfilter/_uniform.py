"""uniform_filter: scipy.ndimage.uniform_filter's interface over velimage_box_filter."""

import ctypes

import numpy as np

from . import _common, _layout, _loader


def _mode(value, argument):
    _common.mode_code(value, argument)
    return value


def _check_origin(size, origin, argument="origin"):
    if not -(size // 2) <= origin <= (size - 1) // 2:
        raise ValueError(f"{argument} {origin} is out of range for size {size}: it must lie in "
                         f"[{-(size // 2)}, {(size - 1) // 2}]")


def _output_array(input, output):
    """The array to write: `output` itself, or a new one of the dtype `output` names (default:
    the input's) in the input's memory order."""
    if isinstance(output, np.ndarray):
        _common.element_type(output.dtype, "output")
        if output.shape != input.shape:
            raise ValueError(f"output has shape {output.shape}; the input's is {input.shape}")
        if not output.flags.writeable:
            raise ValueError("output is read-only")
        return output
    if output is not None and not isinstance(output, (np.dtype, type, str)):
        raise TypeError(f"output must be an array or a dtype, not {type(output).__name__}")
    dtype = input.dtype if output is None else _common.element_type(output, "output")
    return np.empty_like(input, dtype=dtype, order="K")


def _shares_memory(a, b):
    if not np.may_share_memory(a, b):
        return False
    try:
        return np.shares_memory(a, b, max_work=10**6)
    except getattr(np, "exceptions", np).TooHardError:
        return True  # undecided within the work limit: copy to be safe


def uniform_filter(input, size=3, output=None, mode="reflect", cval=0.0, origin=0, *,
                   axes=None):
    """Multidimensional uniform (box mean) filter over at most two axes.

    The arguments mean what they mean for ``scipy.ndimage.uniform_filter``:

    input : array_like
        At least 2-D: an image, or a stack of images. Element types uint8, int8, uint16,
        int16, uint32, int32, float32, float64 in native byte order; any memory order and any
        strides, negative ones included (the array is not copied).
    size : int or sequence of int
        Box length along each axis (each of ``axes`` when given). At most two axes may have a
        length above 1: those are filtered, the others are a stack of independent planes.
    output : ndarray or dtype, optional
        The array to write the result into (same shape as ``input``; it may be ``input`` itself
        or share memory with it, in which case the input is copied first), or the element type
        of the result. Default: the input's type.
    mode : {'reflect', 'constant', 'nearest', 'mirror', 'wrap', 'grid-mirror',
            'grid-constant', 'grid-wrap'} or sequence of them
        How the input is extended past its edges; the filtered axes must share one mode.
    cval : float
        The value outside the input for mode 'constant'.
    origin : int or sequence of int
        Shift of the box along each axis, ``-(size // 2) <= origin <= (size - 1) // 2``.
    axes : sequence of int, optional
        The axes that ``size``, ``origin`` and ``mode`` refer to (one or two); the other axes
        are not filtered.

    Returns the filtered array (``output`` when it is an array).

    Differences from scipy, by design:

    - Integer outputs are rounded to the nearest integer, halves away from zero, and
      saturate at the type's limits, where scipy truncates towards zero and wraps around.
      (scipy also converts to the output type after each axis; here the exact box sum times
      1/(box area) is converted once.)
    - Non-finite values stay local: an output is NaN when its box holds a NaN or infinities of
      both signs, an infinity when its box holds infinities of one sign, and otherwise the
      mean of its finite samples; scipy's running sums carry a NaN or infinity along the rest
      of the line.
    - Float results are box sums computed tile by tile relative to a local offset, so they
      agree with scipy's to rounding (about 1e-12 relative to the data's local magnitude for
      float64), not bit for bit.

    Raises ValueError for a 1-D or empty input, a size below 1, an origin out of range, more
    than two filtered axes, different modes on the filtered axes or an output of another shape;
    TypeError for an unsupported element type of input or output.
    """
    input = _common.image_array(input, "input")
    ndim = input.ndim
    axis_list = list(range(ndim)) if axes is None else _layout.normalize_axes(axes, ndim)
    if not 1 <= len(axis_list) <= 2 and axes is not None:
        raise ValueError(f"axes must name one or two axes, not {len(axis_list)}")
    count = len(axis_list)
    sizes = _common.per_axis(size, count, "size")
    origins = _common.per_axis(origin, count, "origin")
    modes = _common.per_axis(mode, count, "mode", convert=_mode)
    cval = _common.real(cval, "cval")
    for s in sizes:
        if s < 1:
            raise ValueError(f"size must be at least 1 along every axis, not {s}")
    # Axes of length 1 are not filtered at all (as in scipy, whatever their origin and mode).
    filtered = [i for i in range(count) if sizes[i] > 1]
    if len(filtered) > 2:
        raise ValueError(f"size {sizes} filters {len(filtered)} axes; velboxfilter filters at "
                         f"most two (give the other axes size 1, or pass axes)")
    for i in filtered:
        _check_origin(sizes[i], origins[i])
    mode_codes = {_common.MODES[modes[i]] for i in filtered}
    if len(mode_codes) > 1:
        raise ValueError(f"mode must be the same on both filtered axes, not "
                         f"{[modes[i] for i in filtered]}")
    mode_value = mode_codes.pop() if mode_codes else _common.MODES["reflect"]

    out = _output_array(input, output)
    if _shares_memory(input, out):
        input = input.copy(order="K")

    box = {axis_list[i]: (sizes[i], origins[i]) for i in filtered}
    image_axes = list(box)
    # With fewer than two filtered axes, the fastest remaining axes complete the pair, with a
    # box of one sample.
    for a in sorted(range(ndim), key=lambda a: abs(input.strides[a])):
        if len(image_axes) == 2:
            break
        if a not in image_axes:
            image_axes.append(a)
    row_axis, col_axis = _layout.row_first([input, out], *image_axes)
    box_rows, origin_row = box.get(row_axis, (1, 0))
    box_cols, origin_col = box.get(col_axis, (1, 0))

    description = _loader.Filter()
    description.box_rows, description.box_cols = box_rows, box_cols
    description.origin_row, description.origin_col = origin_row, origin_col
    description.scale = 1.0 / (box_rows * box_cols)
    description.mode = mode_value
    description.cval = cval
    description.extent = 0       # VELIMAGE_SAME
    description.nonfinite = 0    # VELIMAGE_NONFINITE_LOCAL

    plane_axes = [a for a in range(ndim) if a not in (row_axis, col_axis)]
    leading, planes = _layout.plane_groups([input, out], plane_axes)
    libs = _loader.libraries()
    for selection in _layout.index_views(input.shape, leading):
        source_view, output_view = input[selection], out[selection]
        source = _common.describe(source_view, row_axis, col_axis)
        target = _common.describe(output_view, row_axis, col_axis)
        if planes is not None:
            source.planes = target.planes = planes[0]
            source.plane_stride, target.plane_stride = planes[1]
        error = _loader.Error()
        status = libs.velimage_box_filter(ctypes.byref(source), ctypes.byref(description),
                                          ctypes.byref(target), ctypes.byref(error))
        _common.check(status, error)
    return out
