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


# scipy.ndimage's border modes as numpy.pad's (same extension, different names).
NUMPY_PAD_MODES = {"constant": "constant", "grid-constant": "constant", "nearest": "edge",
                   "reflect": "symmetric", "grid-mirror": "symmetric", "mirror": "reflect",
                   "wrap": "wrap", "grid-wrap": "wrap"}


def same_size_box_sums(image, size, origin=(0, 0), mode="reflect", cval=0.0, axes=(0, 1)):
    """Box sums of float64 `image` along the two `axes`, one per sample, with the boxes placed
    as scipy.ndimage places them (output i covers samples i - size//2 - origin ...) and the
    image extended past its edges by numpy.pad in `mode`. Exact while the sums are."""
    image = np.asarray(image, dtype=np.float64)
    widths = [(0, 0)] * image.ndim
    for axis, s, o in zip(axes, size, origin):
        widths[axis] = (s // 2 + o, s - 1 - s // 2 - o)
    pad_mode = NUMPY_PAD_MODES[mode]
    extra = {"constant_values": cval} if pad_mode == "constant" else {}
    padded = np.pad(image, widths, mode=pad_mode, **extra)
    windows = np.lib.stride_tricks.sliding_window_view(padded, tuple(size), axis=tuple(axes))
    return windows.sum(axis=(-2, -1))
