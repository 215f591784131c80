"""An independent computation of what the library produces: box sums straight from the source
elements, and the conversion rules of the eight element types written out with numpy."""

import numpy as np


def box_sums(image, box, start=(1, 1), out_shape=None):
    """Sums of box_rows x box_cols blocks of a (rows, cols, planes) float64 array whose
    top-left element is (r + start_row - 1, c + start_col - 1)."""
    (br, bc), (sr, sc) = box, start
    windows = np.lib.stride_tricks.sliding_window_view(image, (br, bc), axis=(0, 1))
    sums = windows.sum(axis=(-2, -1))[sr - 1:, sc - 1:]
    if out_shape is not None:
        sums = sums[:out_shape[0], :out_shape[1]]
    return sums


def convert(values, dtype):
    """float64 values as stored in `dtype`: halves away from zero after adding the half in
    double precision, saturation at the limits, NaN to 0; float32 by IEEE narrowing."""
    dtype = np.dtype(dtype)
    v = np.asarray(values, dtype=np.float64)
    if dtype == np.float64:
        return v.copy()
    if dtype == np.float32:
        with np.errstate(over="ignore"):
            return v.astype(np.float32)
    info = np.iinfo(dtype)
    with np.errstate(invalid="ignore"):
        rounded = np.where(v > 0, np.trunc(v + 0.5), np.where(v < 0, np.trunc(v - 0.5), 0.0))
        rounded = np.clip(rounded, info.min, info.max)
    return np.where(np.isnan(v), 0, rounded).astype(dtype)


def extended_indices(n, before, after, mode):
    """Source indices of an axis of length n extended by `before` and `after` samples, by
    scipy.ndimage's definitions of the modes (-1 where mode 'constant' takes the constant).
    Written out rather than taken from numpy.pad, whose 'wrap' repeats samples when one border
    is wider than the axis and the other is not."""
    i = np.arange(-before, n + after)
    if mode in ("constant", "grid-constant"):
        return np.where((i >= 0) & (i < n), i, -1)
    if mode == "nearest":
        return np.clip(i, 0, n - 1)
    if mode in ("wrap", "grid-wrap"):
        return i % n
    if mode in ("reflect", "grid-mirror"):      # edge sample repeated: period 2n
        j = i % (2 * n)
        return np.where(j < n, j, 2 * n - 1 - j)
    if mode == "mirror":                         # edge sample not repeated: period 2n - 2
        if n == 1:
            return np.zeros_like(i)
        j = i % (2 * n - 2)
        return np.where(j < n, j, 2 * n - 2 - j)
    raise ValueError(mode)


def padded(image, widths, mode, cval=0.0):
    """`image` extended by (before, after) samples per axis in `mode`."""
    result = image
    for axis, (before, after) in enumerate(widths):
        if before == 0 and after == 0:
            continue
        index = extended_indices(image.shape[axis], before, after, mode)
        result = np.take(result, np.maximum(index, 0), axis=axis)
        if (index < 0).any():
            outside = [slice(None)] * image.ndim
            outside[axis] = index < 0
            result[tuple(outside)] = cval
    return result


def same_size_box_sums(image, size, origin=(0, 0), mode="reflect", cval=0.0, axes=(0, 1)):
    """Box sums of float64 `image` along the two `axes`, one per sample, with the boxes placed
    as scipy.ndimage places them (output i covers samples i - size//2 - origin ...) and the
    image extended past its edges in `mode`. Exact while the sums are."""
    image = np.asarray(image, dtype=np.float64)
    widths = [(0, 0)] * image.ndim
    for axis, s, o in zip(axes, size, origin):
        widths[axis] = (s // 2 + o, s - 1 - s // 2 - o)
    windows = np.lib.stride_tricks.sliding_window_view(padded(image, widths, mode, cval),
                                                       tuple(size), axis=tuple(axes))
    return windows.sum(axis=(-2, -1))


def same_size_box_sums_int64(image, size, origin=(0, 0), mode="reflect", cval=0, axes=(0, 1)):
    """As same_size_box_sums, for integer images of any size: exact int64 sums from cumulative
    sums of the padded image (four corners per box), where the window sums would be slow."""
    image = np.asarray(image).astype(np.int64)
    assert float(cval).is_integer(), "an integer constant keeps the int64 sums exact"
    widths = [(0, 0)] * image.ndim
    for axis, s, o in zip(axes, size, origin):
        widths[axis] = (s // 2 + o + 1, s - 1 - s // 2 - o)  # one more before: the zero row
    table = padded(image, widths, mode, int(cval))
    for axis in axes:  # the extra sample before each edge becomes the table's zero row/column
        index = [slice(None)] * image.ndim
        index[axis] = 0
        table[tuple(index)] = 0
    for axis in axes:
        table = np.cumsum(table, axis=axis)
    (a0, a1), (s0, s1) = axes, size
    n0, n1 = image.shape[a0], image.shape[a1]

    def corner(d0, d1):
        index = [slice(None)] * image.ndim
        index[a0], index[a1] = slice(d0, d0 + n0), slice(d1, d1 + n1)
        return table[tuple(index)]

    return ((corner(s0, s1) + corner(0, 0)) - corner(0, s1)) - corner(s0, 0)


def nd_box_sums(image, size, origin, mode="reflect", cval=0, dtype=object):
    """Box sums along every axis of `image` (size and origin one per axis, scipy's placement),
    summed in `dtype`: object gives exact Python integers, np.longdouble 64-bit mantissas."""
    image = np.asarray(image).astype(dtype)
    widths = [(s // 2 + o, s - 1 - s // 2 - o) for s, o in zip(size, origin)]
    windows = np.lib.stride_tricks.sliding_window_view(padded(image, widths, mode, cval),
                                                       tuple(size))
    axes = tuple(range(image.ndim, 2 * image.ndim))
    return windows.sum(axis=axes, dtype=dtype)
