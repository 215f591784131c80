"""Local means and standard deviations, and Sauvola's threshold built on them."""

import numpy as np

from . import _common
from ._uniform import uniform_filter


def local_mean_std(input, size, *, mode="reflect"):
    """Mean and standard deviation of the ``size`` box around every sample of an image (or of
    every image of a stack along the last two axes).

    Both are float64 arrays of the input's shape, from the box means of x and of x**2 in
    double precision: variance = mean(x**2) - mean(x)**2, with the small negative values that
    rounding can leave clamped to 0. That difference loses precision where the local spread is
    tiny beside the local mean (relative error of the variance about 1e-16 * mean**2 /
    variance). ``size`` is one number or one per image axis; ``mode`` as scipy.ndimage's.
    """
    array = _common.image_array(input, "input")
    sizes = _common.per_axis(size, 2, "size")
    mean = uniform_filter(array, sizes, output=np.float64, mode=mode, axes=(-2, -1))
    squares = np.square(array, dtype=np.float64)
    uniform_filter(squares, sizes, output=squares, mode=mode, axes=(-2, -1))
    squares -= mean * mean
    np.maximum(squares, 0.0, out=squares)
    return mean, np.sqrt(squares, out=squares)


def threshold_sauvola(image, window_size=15, k=0.2, r=None):
    """Sauvola's local threshold: m * (1 + k * (s / r - 1)) with m and s the local mean and
    standard deviation over ``window_size`` (an odd number, or one per image axis).

    ``r`` is the dynamic range of the standard deviation; by default half the range of the
    image's type (127.5 for uint8, 1 for float images, whose values are taken to lie in
    [-1, 1]). The image is extended past its edges by mirroring without repeating the edge
    sample (mode 'mirror'). Returns float64 thresholds of the image's shape: pixels above them
    are foreground. Matches skimage.filters.threshold_sauvola to rounding for 2-D images; an
    array of more dimensions is a stack of 2-D images along its last two axes, each thresholded
    on its own (skimage would use a window over every axis).
    """
    array = _common.image_array(image, "image")
    sizes = _common.per_axis(window_size, 2, "window_size")
    for s in sizes:
        if s < 1 or s % 2 == 0:
            raise ValueError(f"window_size must be odd and positive, not {window_size!r}")
    k = _common.real(k, "k")
    if r is None:
        if array.dtype.kind == "f":
            low, high = -1.0, 1.0
        else:
            info = np.iinfo(array.dtype)
            low, high = float(info.min), float(info.max)
        r = 0.5 * (high - low)
    r = _common.real(r, "r")
    mean, std = local_mean_std(array, sizes, mode="mirror")
    std /= r
    std -= 1.0
    std *= k
    std += 1.0
    std *= mean
    return std
