"""velboxfilter.local_mean_std and threshold_sauvola against numpy/scipy statistics and
skimage.filters.threshold_sauvola."""

import os
import select
import signal

import numpy as np
import pytest
from scipy import ndimage
import skimage.filters
from skimage.filters import threshold_sauvola as skimage_sauvola

import velboxfilter as vbf
from reference import padded

pytestmark = pytest.mark.skipif(not vbf._nd.available(),
                                reason="the loaded libvelimage has no velimage_filter_nd")


def rng(seed=0):
    return np.random.default_rng(seed)


def windows_mean_std(image, size, mode):
    """Mean and (population) standard deviation of each window, straight from the samples."""
    widths = [(s // 2, s - 1 - s // 2) for s in size]
    windows = np.lib.stride_tricks.sliding_window_view(
        padded(image.astype(np.float64), widths, mode), tuple(size))
    return windows.mean(axis=(-2, -1)), windows.std(axis=(-2, -1))


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.float32, np.float64])
@pytest.mark.parametrize("size,mode", [((7, 7), "reflect"), ((4, 9), "mirror"),
                                       ((15, 3), "nearest"), ((5, 5), "wrap")])
def test_local_mean_and_std_of_each_window(dtype, size, mode):
    image = (rng(1).uniform(0, 200, size=(45, 38))).astype(dtype)
    mean, std = vbf.local_mean_std(image, size, mode=mode)
    assert mean.dtype == std.dtype == np.float64
    want_mean, want_std = windows_mean_std(image, size, mode)
    np.testing.assert_allclose(mean, want_mean, rtol=1e-12, atol=1e-10)
    # The variance comes from mean(x^2) - mean(x)^2: absolute error about 1e-16 * mean(x^2).
    np.testing.assert_allclose(std, want_std, rtol=1e-9, atol=1e-5)


def test_flat_regions_give_a_standard_deviation_near_zero_never_nan():
    # mean(x^2) - mean(x)^2 can come out slightly negative for a flat region; it is clamped to
    # 0 rather than giving NaN from the square root.
    image = np.full((30, 30), 0.1)
    image[:, 20:] = 1e8 / 3
    mean, std = vbf.local_mean_std(image, 5)
    assert not np.isnan(std).any() and (std >= 0).all()
    flat = np.ones_like(image, dtype=bool)
    flat[:, 18:22] = False
    assert (std[flat] <= 1e-6 * mean[flat]).all()


def test_the_box_spans_every_axis_unless_axes_say_otherwise():
    # An RGB image is 3-D: by default the box covers the channels too (scipy's rule);
    # axes=(0, 1) or a size of 1 on the channel axis filters each channel on its own.
    image = rng(2).integers(0, 256, size=(20, 25, 3), dtype=np.uint8)
    mean, _ = vbf.local_mean_std(image, 5)
    np.testing.assert_allclose(mean, ndimage.uniform_filter(image.astype(float), 5), rtol=1e-12)
    per_channel = vbf.local_mean_std(image, 5, axes=(0, 1))
    sized = vbf.local_mean_std(image, (5, 5, 1))
    for k in range(3):
        m, s = vbf.local_mean_std(image[..., k], 5)
        np.testing.assert_array_equal(per_channel[0][..., k], m)
        np.testing.assert_array_equal(per_channel[1][..., k], s)
        np.testing.assert_array_equal(sized[0][..., k], m)
    mean, std = vbf.local_mean_std(image, 5, mode="constant", cval=10, axes=(0, 1))
    want = windows_mean_std(np.pad(image[..., 1].astype(float), 2, constant_values=10),
                            (5, 5), "reflect")
    np.testing.assert_allclose(mean[..., 1], want[0][2:-2, 2:-2], rtol=1e-12)
    np.testing.assert_allclose(std[..., 1], want[1][2:-2, 2:-2], rtol=1e-9, atol=1e-6)


# skimage builds one summed-area table of the whole padded image and of its squares, so its
# window sums carry errors of about 1e-16 of the image's total sum of squares, and it computes
# in float32 for float32 images. The thresholds agree to 1e-6 of the image's value range
# (1e-5 for float32 images).
@pytest.mark.parametrize("dtype,window,k,r", [
    (np.uint8, 15, 0.2, None), (np.uint8, 25, 0.5, None), (np.uint8, (11, 31), 0.2, 100.0),
    (np.uint16, 15, 0.3, None), (np.float64, 15, 0.2, None), (np.float32, 9, 0.34, 0.4)])
def test_sauvola_matches_skimage(dtype, window, k, r):
    generator = rng(3)
    # A page-like image: smooth background, dark strokes, noise.
    y, x = np.mgrid[0:160, 0:210]
    page = 0.8 - 0.2 * np.sin(x / 37.0) * np.cos(y / 53.0)
    page[(x % 23 < 3) & (y % 17 < 9)] = 0.15
    page = np.clip(page + generator.normal(0, 0.05, size=page.shape), 0, 1)
    if np.dtype(dtype).kind == "u":
        image = np.round(page * np.iinfo(dtype).max).astype(dtype)
        value_range = np.iinfo(dtype).max
    else:
        image = page.astype(dtype)
        value_range = 1.0
    got = vbf.threshold_sauvola(image, window, k, r)
    want = skimage_sauvola(image, window_size=window, k=k, r=r)
    assert got.shape == image.shape
    tolerance = (1e-5 if dtype == np.float32 else 1e-6) * value_range
    np.testing.assert_allclose(got, want, rtol=0, atol=tolerance)
    # The binarisations agree except where a pixel lies within that tolerance of its threshold.
    close = np.abs(image - want) <= tolerance
    assert ((image > got) == (image > want))[~close].all()


# Every image type skimage takes, n-D windows, and skimage's result types.
SKIMAGE_CASES = [
    (np.int64, (40, 37), 15), (np.float16, (40, 37), 7), (np.bool_, (40, 37), 9),
    (np.int8, (40, 37), 5), (np.uint8, (30, 33, 3), 7), (np.float32, (12, 14, 10), (5, 3, 7)),
    (np.uint16, (40, 37), (15, 1)),
]


def typed_image(dtype, shape, seed):
    generator = rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return generator.random(shape) < 0.3
    if dtype.kind in "iu":
        high = min(np.iinfo(dtype).max, 4000)
        return generator.integers(max(np.iinfo(dtype).min, -high), high, size=shape, dtype=dtype)
    return generator.uniform(0, 1, size=shape).astype(dtype)


@pytest.mark.parametrize("dtype,shape,window", SKIMAGE_CASES)
def test_thresholds_match_skimage_for_every_type_and_dimension(dtype, shape, window):
    image = typed_image(dtype, shape, 4)
    scale = max(1.0, float(np.abs(image.astype(float)).max()))
    for ours, theirs, kwargs in [
            (vbf.threshold_sauvola, skimage.filters.threshold_sauvola, dict(k=0.3)),
            (vbf.threshold_niblack, skimage.filters.threshold_niblack, dict(k=-0.2))]:
        got, want = ours(image, window, **kwargs), theirs(image, window, **kwargs)
        assert got.dtype == want.dtype and got.shape == want.shape
        # skimage sums whole-image tables (in float32 for float32 and float16 images).
        tolerance = (1e-4 if want.dtype == np.float32 else 1e-8) * scale
        np.testing.assert_allclose(got, want, rtol=0, atol=tolerance)
    block = window if np.isscalar(window) else tuple(window)
    for mode in ("reflect", "constant", "nearest", "mirror", "wrap"):
        got = vbf.threshold_local(image, block, offset=0.25, mode=mode, cval=3)
        want = skimage.filters.threshold_local(image, block, "mean", 0.25, mode, cval=3)
        assert got.dtype == want.dtype
        np.testing.assert_allclose(got, want, rtol=1e-6 if want.dtype == np.float32 else 1e-12,
                                   atol=1e-6 * scale)


@pytest.mark.parametrize("kwargs,error,fragment", [
    (dict(method="gaussian"), ValueError, "'gaussian' is not a box filter"),
    (dict(method="median"), ValueError, "'median' is not a box filter"),
    (dict(method="generic", param=np.mean), ValueError, "'generic' is not a box filter"),
    (dict(method="average"), ValueError, "Invalid method"),
    (dict(param=3), ValueError, "param"),
    (dict(block_size=4), ValueError, "odd"),
    (dict(block_size=(3, 3, 3)), ValueError, "block_size"),
])
def test_threshold_local_bad_arguments(kwargs, error, fragment):
    with pytest.raises(error, match=fragment):
        vbf.threshold_local(np.zeros((20, 20), np.uint8), **kwargs)


@pytest.mark.parametrize("kwargs,error,fragment", [
    (dict(window_size=4), ValueError, "Window size .* even"),
    (dict(window_size=(15, 0)), ValueError, "Window size .* even"),
    (dict(window_size=(3, 3, 3)), ValueError, "window_size"),
])
def test_sauvola_bad_arguments(kwargs, error, fragment):
    with pytest.raises(error, match=fragment):
        vbf.threshold_sauvola(np.zeros((20, 20), np.uint8), **kwargs)


@pytest.mark.parametrize("kwargs,error,fragment", [
    (dict(size=(3, 3, 3)), RuntimeError, "sequence"),
    (dict(size=2**63), OverflowError, "size"),
    (dict(size=3, mode="symmetric"), RuntimeError, "boundary mode"),
    (dict(size=3, axes=(0, 2)), np.AxisError, "axis 2"),
    (dict(size=3, cval="x"), TypeError, "cval"),
])
def test_local_mean_std_bad_arguments(kwargs, error, fragment):
    with pytest.raises(error, match=fragment):
        vbf.local_mean_std(np.zeros((5, 5)), **kwargs)
    with pytest.raises(ValueError, match="complex"):
        vbf.local_mean_std(np.zeros((5, 5), complex), 3)


def test_several_threads_one_thread_and_a_forked_child_give_the_same_bits():
    # An image of several slabs: the library computes them on several threads, and a forked
    # child (which has none of the runtime's threads) computes them alone, to the same bits.
    image = rng(9).integers(0, 256, size=(1100, 1000), dtype=np.uint8)
    want = vbf.threshold_sauvola(image, 15)
    try:
        vbf.set_max_threads(1)
        single = vbf.threshold_sauvola(image, 15)
    finally:
        vbf.set_max_threads(0)
    assert single.tobytes() == want.tobytes()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report whether its result is the parent's, then leave at once
        try:
            same = vbf.threshold_sauvola(image, 15).tobytes() == want.tobytes()
            os.write(write, b"same" if same else b"different")
        finally:
            os._exit(0)
    os.close(write)
    try:
        ready, _, _ = select.select([read], [], [], 60)
        answer = os.read(read, 16) if ready else b"no answer within 60 s"
    finally:
        os.close(read)
        if not ready:
            os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert answer == b"same"


@pytest.mark.parametrize("dtype", [np.uint8, np.int32, np.int64])
def test_integer_images_with_a_fractional_constant(dtype):
    # The library sums integer images exactly and so takes integer constants only: a fractional
    # one is summed in doubles instead, and matches the same image given as floats.
    image = rng(4).integers(0, 100, size=(40, 33)).astype(dtype)
    mean, std = vbf.local_mean_std(image, (5, 3), mode="constant", cval=2.5)
    want_mean, want_std = vbf.local_mean_std(image.astype(np.float64), (5, 3), mode="constant",
                                             cval=2.5)
    np.testing.assert_allclose(mean, want_mean, rtol=1e-13)
    np.testing.assert_allclose(std, want_std, rtol=1e-9, atol=1e-9)
    inside = windows_mean_std(image, (5, 3), "reflect")
    np.testing.assert_allclose(mean[2:-2, 1:-1], inside[0][2:-2, 1:-1], rtol=1e-13)


@pytest.mark.parametrize("dtype,offset,want", [(np.uint8, 10, np.float64),
                                               (np.float32, 0.5, np.float32),
                                               (np.float32, np.float64(2.5), np.float32),
                                               (np.float32, 1e300, np.float64),
                                               (np.float32, np.full((1, 12), 0.25), np.float64)])
def test_threshold_local_subtracts_the_offset_as_numpy_does(dtype, offset, want):
    # The mean's own array takes a scalar offset in place only where numpy's subtraction keeps
    # its type; other offsets give numpy's result type and broadcast.
    image = rng(5).integers(0, 200, size=(9, 12)).astype(dtype)
    got = vbf.threshold_local(image, 3, offset=offset)
    means = skimage.filters.threshold_local(image, 3, method="mean")
    expected = means - offset
    assert got.dtype == expected.dtype == want
    np.testing.assert_allclose(got, expected, rtol=1e-6)
