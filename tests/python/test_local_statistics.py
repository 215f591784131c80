"""velboxfilter.local_mean_std and threshold_sauvola against numpy/scipy statistics and
skimage.filters.threshold_sauvola."""

import numpy as np
import pytest
from scipy import ndimage
from skimage.filters import threshold_sauvola as skimage_sauvola

import velboxfilter as vbf
from reference import padded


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


def test_stacks_are_filtered_plane_by_plane():
    image = rng(2).integers(0, 256, size=(3, 20, 25), dtype=np.uint8)
    mean, std = vbf.local_mean_std(image, 5)
    for k in range(3):
        m, s = vbf.local_mean_std(image[k], 5)
        np.testing.assert_array_equal(mean[k], m)
        np.testing.assert_array_equal(std[k], s)
    np.testing.assert_allclose(mean, ndimage.uniform_filter(image.astype(float), (1, 5, 5)),
                               rtol=1e-12)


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


@pytest.mark.parametrize("kwargs,error,fragment", [
    (dict(window_size=4), ValueError, "window_size"),
    (dict(window_size=(15, 0)), ValueError, "window_size"),
    (dict(window_size=(3, 3, 3)), ValueError, "window_size"),
    (dict(k="large"), TypeError, "k"),
    (dict(r="large"), TypeError, "r"),
])
def test_sauvola_bad_arguments(kwargs, error, fragment):
    with pytest.raises(error, match=fragment):
        vbf.threshold_sauvola(np.zeros((20, 20), np.uint8), **kwargs)


def test_local_mean_std_bad_arguments():
    with pytest.raises(ValueError, match="size"):
        vbf.local_mean_std(np.zeros((5, 5)), 0)
    with pytest.raises(TypeError, match="input"):
        vbf.local_mean_std(np.zeros((5, 5), complex), 3)
    with pytest.raises(ValueError, match="input"):
        vbf.local_mean_std(np.zeros(5), 3)
    with pytest.raises(ValueError, match="mode"):
        vbf.local_mean_std(np.zeros((5, 5)), 3, mode="symmetric")
