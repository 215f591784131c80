"""Local means and standard deviations, and the local thresholds built on them (Sauvola's,
Niblack's and the local mean's, with scikit-image's interfaces)."""

from collections.abc import Iterable

import numpy as np

from . import _args, _nd
from ._uniform import uniform_filter

# The methods of skimage.filters.threshold_local that are not box means.
_OTHER_METHODS = ("gaussian", "median", "generic")


def _squares(array):
    """The squares of `array`'s samples in the narrowest type that holds them exactly (uint16
    for 8-bit samples, uint32 for 16-bit ones, 64-bit integers for 32-bit ones), float64 for
    real and 64-bit samples."""
    kind = _args.native(array.dtype)
    if kind == np.dtype(bool):
        return array.view(np.uint8)
    if kind.kind in "iu" and kind.itemsize <= 4:
        square = {1: np.uint16, 2: np.uint32, 4: np.uint64}[kind.itemsize]
        if kind.kind == "i":
            array = np.abs(array, dtype={1: np.int16, 2: np.int32, 4: np.int64}[kind.itemsize])
        # Non-negative and within the type after the absolute value: an unsafe cast is exact.
        return np.square(array, dtype=square, casting="unsafe")
    return np.square(array, dtype=np.float64)


def local_mean_std(input, size, *, mode="reflect", cval=0.0, axes=None):
    """Mean and standard deviation of the box of ``size`` around every sample.

    ``size``, ``mode``, ``cval`` and ``axes`` mean what they mean for ``uniform_filter`` (and
    scipy.ndimage's filters): by default the box spans every axis, so for an RGB image of shape
    (rows, columns, 3) either pass ``axes=(0, 1)`` or a size of 1 along the channel axis,
    ``size=(w, w, 1)``, to filter each channel on its own.

    Returns two float64 arrays of the input's shape. The mean is the box mean of the samples,
    the variance mean(x**2) - mean(x)**2 in double precision (both box means exact for integer
    images of up to 32 bits, rounded once), with the small negative values that rounding can
    leave clamped to 0; the difference loses precision where the local spread is tiny beside
    the local mean (relative error of the variance about 1e-16 * mean**2 / variance).
    """
    array = np.asarray(input)
    _args.check_dtype(array.dtype, "input")
    if array.dtype.kind == "c":
        raise ValueError("complex valued input is not supported")
    boxes = _args.boxes(array.ndim, size, 0, mode, axes)
    return mean_std_boxes(array, boxes, _args.real_cval(cval), _nd.SAME)


def mean_std_boxes(array, boxes, cval, extent, finish=None, dtype=None):
    """Local means and standard deviations (float64) of a real numpy array over `boxes` (a
    list of _args.Box), for the library's `extent`. With `finish` (made by _sauvola or
    _niblack), returns instead the array of `dtype` that finish(mean, std, out) fills."""
    shape = list(array.shape)
    if extent == _nd.VALID:
        for b in boxes:
            shape[b.axis] = max(0, shape[b.axis] - b.size + 1)
    if _fused(array, boxes, cval, extent, finish):
        # One library call: the box statistics and the threshold over slabs that stay in cache.
        if finish is None:
            mean, std = np.empty(shape), np.empty(shape)
            _nd.local_stats(array, boxes, cval, extent, mean=mean, std=std)
            return mean, std
        out = np.empty(shape, dtype)
        _nd.local_stats(array, boxes, cval, extent, threshold=out, method=finish.method,
                        k=finish.k, r=finish.r)
        return out
    mean = _nd.filter_arrays(array, np.empty(shape), boxes, cval=cval, extent=extent)
    std = _nd.filter_arrays(_squares(array), np.empty(shape), boxes, cval=cval * cval,
                            extent=extent)
    std -= mean * mean
    np.maximum(std, 0.0, out=std)
    np.sqrt(std, out=std)
    if finish is None:
        return mean, std
    out = np.empty(shape, dtype)
    finish(mean, std, out)
    return out


def _fused(array, boxes, cval, extent, finish):
    """Whether the library's fused call computes these statistics: it does unless the library
    predates it, the threshold is in float16 or an integer source is extended by a constant
    that is not an integer (which the separate filters sum in doubles)."""
    if not _nd.local_stats_available():
        return False
    if finish is not None and np.dtype(finish.dtype) not in (np.float32, np.float64):
        return False
    constant = extent == _nd.SAME and any(b.mode == "constant" and b.size > 1 for b in boxes)
    integer = _args.native(array.dtype).kind in "iub"
    return not (integer and constant and not float(cval).is_integer())


def _sauvola(k, r, dtype):
    """finish() of Sauvola's threshold m * (1 + k * ((s / r) - 1)), computed in `dtype` in
    that order, as scikit-image computes it."""
    def finish(m, s, out):
        m, s = m.astype(dtype, copy=False), s.astype(dtype, copy=False)
        t = s / r
        t -= 1
        t *= k
        t += 1
        np.multiply(m, t, out=out)
    finish.method, finish.k, finish.r, finish.dtype = _nd.SAUVOLA, k, r, dtype
    return finish


def _niblack(k, dtype):
    """finish() of Niblack's threshold m - k * s in `dtype`."""
    def finish(m, s, out):
        m, s = m.astype(dtype, copy=False), s.astype(dtype, copy=False)
        np.subtract(m, k * s, out=out)
    finish.method, finish.k, finish.r, finish.dtype = _nd.NIBLACK, k, 1.0, dtype
    return finish


def _window(image, window_size):
    """scikit-image's window: one odd size per axis of the image."""
    if isinstance(window_size, Iterable) and not isinstance(window_size, str):
        sizes = tuple(window_size)
        if len(sizes) != image.ndim:
            raise ValueError(f"window_size {sizes} must have one entry per image axis "
                             f"({image.ndim})")
    else:
        sizes = (window_size,) * image.ndim
    for s in sizes:
        if s % 2 == 0:
            raise ValueError(f"Window size for `threshold_sauvola` or `threshold_niblack` must "
                             f"not be even on any dimension. Got {sizes}")
    return sizes


def _mean_std(image, w, finish=None):
    """The local mean and standard deviation as scikit-image computes them for its thresholds:
    a window over every axis, the image mirrored past its edges without repeating the edge
    sample, results in the image's float type (float32 for float16 and float32 images, float64
    otherwise). With `finish` (see mean_std_boxes), the threshold it computes from them."""
    image = np.asarray(image)
    _args.check_dtype(image.dtype, "image")
    float_dtype = _args.float_type(image.dtype)
    sizes = _window(image, w)
    boxes = _args.boxes(image.ndim, sizes, 0, "mirror")
    if finish is not None:
        return mean_std_boxes(image, boxes, 0.0, _nd.SAME, finish(float_dtype), float_dtype)
    mean, std = mean_std_boxes(image, boxes, 0.0, _nd.SAME)
    return mean.astype(float_dtype, copy=False), std.astype(float_dtype, copy=False)


def _dtype_range(dtype):
    """scikit-image's range of an image type: the integer limits, (0, 1) for bool and (-1, 1)
    for real types."""
    dtype = _args.native(dtype)
    if dtype == np.dtype(bool):
        return 0.0, 1.0
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return float(info.min), float(info.max)
    return -1.0, 1.0


def threshold_sauvola(image, window_size=15, k=0.2, r=None):
    """Sauvola's local threshold, as skimage.filters.threshold_sauvola:
    m * (1 + k * (s / r - 1)) with m and s the mean and standard deviation over the window.

    ``window_size`` is an odd number or one per axis: the window spans every axis, as in
    scikit-image, so an RGB image (rows, columns, 3) is thresholded over its channels too;
    ``window_size=(w, w, 1)`` thresholds each channel on its own. ``r`` is the dynamic range of
    the standard deviation, by default half the range of the image's type (127.5 for uint8, 1
    for real images, taken to lie in [-1, 1]). The image is mirrored past its edges without
    repeating the edge sample. Returns thresholds of the image's shape, float32 for float16 and
    float32 images and float64 otherwise: samples above them are foreground.
    """
    image = np.asarray(image)
    if r is None:
        low, high = _dtype_range(image.dtype)
        r = 0.5 * (high - low)
    return _mean_std(image, window_size, lambda dtype: _sauvola(k, r, dtype))


def threshold_niblack(image, window_size=15, k=0.2):
    """Niblack's local threshold, as skimage.filters.threshold_niblack: m - k * s, with the
    window, padding and result types of ``threshold_sauvola``."""
    return _mean_std(image, window_size, lambda dtype: _niblack(k, dtype))


def threshold_local(image, block_size=3, method="mean", offset=0, mode="reflect", param=None,
                    cval=0):
    """The local mean threshold of skimage.filters.threshold_local(method='mean'): the mean of
    the ``block_size`` box around every sample (an odd number or one per axis, the box spanning
    every axis) minus ``offset``, the image extended by ``mode`` (scipy.ndimage's modes, default
    'reflect') and ``cval``. Returns float32 for float16 and float32 images, float64 otherwise.

    Only the 'mean' method is a box filter. scikit-image's default method is 'gaussian'; that
    and its 'median' and 'generic' methods are refused with ValueError, as is a ``param``
    (which only they use): call scikit-image for them.
    """
    image = np.asarray(image)
    block_size = _check_local(image.ndim, block_size, method, param)
    float_dtype = _args.float_type(image.dtype)
    thresholds = uniform_filter(image, block_size, output=float_dtype, mode=mode, cval=cval)
    if np.isscalar(offset) and np.result_type(thresholds, offset) == thresholds.dtype:
        thresholds -= offset  # the type numpy's subtraction gives, without a second array
        return thresholds
    return thresholds - offset


def _check_local(ndim, block_size, method, param):
    """threshold_local's block size as one odd size per axis, after its method and param."""
    if method in _OTHER_METHODS:
        raise ValueError(f"threshold_local: method {method!r} is not a box filter; velboxfilter "
                         f"computes method='mean' only (skimage.filters.threshold_local "
                         f"computes {method!r}, its default being 'gaussian')")
    if method != "mean":
        raise ValueError(f"Invalid method specified: {method!r}. Please use 'mean' (the "
                         f"'generic', 'gaussian' and 'median' methods are not box filters)")
    if param is not None:
        raise ValueError("threshold_local: param is used by the 'gaussian' and 'generic' "
                         "methods only")
    if np.isscalar(block_size):
        block_size = (block_size,) * ndim
    elif len(block_size) != ndim:
        raise ValueError("len(block_size) must equal image.ndim.")
    block_size = tuple(block_size)
    if any(b % 2 == 0 for b in block_size):
        raise ValueError(f"block_size must be odd! Given block_size {block_size} contains even "
                         f"values.")
    return block_size
