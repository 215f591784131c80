"""Box filters from a summed-area table: velboxfilter.integral_image and its box_filter and
box_sum, which call libvelboxfilter's entry points. Checked against exact box sums computed by
numpy from the padded source with the conversion rules written out (reference.py), and against
scipy.ndimage.uniform_filter. Run by CTest with VELIMAGE_LIBRARY and VELBOXFILTER_LIBRARY naming
the libraries under test."""

import numpy as np
import pytest
from scipy import ndimage

import velboxfilter as vbf
from reference import convert, same_size_box_sums, same_size_box_sums_int64

TYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.float32, np.float64]


def rng(seed=0):
    return np.random.default_rng(seed)


def full_range(generator, dtype, shape):
    """Samples over an integer type's whole range, or multiples of 1/4 for the float types, so
    that every box sum is exact in double precision."""
    dtype = np.dtype(dtype)
    if dtype.kind in "ui":
        info = np.iinfo(dtype)
        return generator.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)
    return (generator.integers(-(1 << 22), 1 << 22, size=shape) / 4).astype(dtype)


@pytest.mark.parametrize("mode", ["reflect", "constant", "nearest", "mirror", "wrap"])
def test_several_boxes_from_one_table_match_scipy(mode):
    image = rng(1).integers(0, 256, size=(70, 90), dtype=np.uint8)
    table = vbf.integral_image(image, mode=mode, pad=15, cval=20)
    for size in range(3, 32, 4):
        means = table.box_filter(size, dtype=np.float64)
        want = ndimage.uniform_filter(image.astype(np.float64), size, mode=mode, cval=20)
        np.testing.assert_allclose(means, want, rtol=1e-12, atol=1e-9, err_msg=f"size {size}")
        # uint8 means by default: the exact sums, rounded half away from zero.
        exact = same_size_box_sums(image, (size, size), (0, 0), mode, 20.0)
        np.testing.assert_array_equal(table.box_filter(size),
                                      convert(exact * (1.0 / size**2), np.uint8))
        np.testing.assert_array_equal(table.box_sum(size), exact)


@pytest.mark.parametrize("mode", ["nearest", "wrap"])
def test_a_large_image_with_boxes_up_to_31(mode):
    image = rng(10).integers(0, 256, size=(1000, 1300), dtype=np.uint8)
    table = vbf.integral_image(image, mode=mode, pad=15)
    for size in (3, (31, 8), 31):
        pair = (size, size) if isinstance(size, int) else size
        exact = same_size_box_sums_int64(image, pair, (0, 0), mode)
        np.testing.assert_array_equal(table.box_sum(size), exact)
        np.testing.assert_array_equal(table.box_filter(size),
                                      convert(exact * (1.0 / (pair[0] * pair[1])), np.uint8))


@pytest.mark.parametrize("dtype", TYPES)
def test_every_output_type_with_scales_that_round_and_saturate(dtype):
    image = rng(2).integers(0, 256, size=(19, 13)).astype(np.uint8)
    table = vbf.integral_image(image, mode="nearest", pad=(2, 1))
    exact = same_size_box_sums(image, (4, 3), (0, 0), "nearest")
    for scale in (None, 0.5, -0.5, -2.5, 1e-3, 1e9, -1e12, 1e35):
        got = table.box_filter((4, 3), scale=scale, dtype=dtype)
        assert got.dtype == np.dtype(dtype)
        np.testing.assert_array_equal(
            got, convert(exact * (1 / 12 if scale is None else scale), dtype),
            err_msg=f"scale {scale}")


@pytest.mark.parametrize("dtype", TYPES)
def test_random_geometries_of_every_source_type(dtype):
    generator = rng(3)
    for trial in range(8):
        rows, cols = (int(n) for n in generator.integers(1, 24, size=2))
        image = full_range(generator, dtype, (rows, cols))
        size = tuple(int(n) for n in generator.integers(1, 12, size=2))
        origin = tuple(int(generator.integers(-(s // 2), (s - 1) // 2 + 1)) for s in size)
        need = [(s // 2 + o, s - 1 - s // 2 - o) for s, o in zip(size, origin)]
        pad = [(b + int(generator.integers(0, 3)), a + int(generator.integers(0, 3)))
               for b, a in need]
        mode = ["reflect", "constant", "nearest", "mirror", "wrap"][trial % 5]
        table = vbf.integral_image(image, mode=mode, pad=pad, cval=-7.25)
        exact = same_size_box_sums(image, size, origin, mode, -7.25)
        what = f"shape {image.shape} size {size} origin {origin} pad {pad} mode {mode}"
        np.testing.assert_array_equal(table.box_sum(size, origin=origin), exact, err_msg=what)
        np.testing.assert_array_equal(table.box_filter(size, origin=origin),
                                      convert(exact * (1.0 / (size[0] * size[1])), dtype),
                                      err_msg=what)


def test_integer_means_are_within_half_of_scipys_float_means():
    for dtype in (np.uint8, np.int16, np.int32):
        info = np.iinfo(dtype)
        image = rng(8).integers(info.min, info.max, size=(2, 30, 26), dtype=dtype)
        table = vbf.integral_image(image, mode="reflect", pad=(2, 1))
        got = table.box_filter((5, 3))
        assert got.dtype == np.dtype(dtype)
        want = ndimage.uniform_filter(image.astype(np.float64), (1, 5, 3), mode="reflect")
        assert np.abs(got - want).max() <= 0.5 + 1e-6


def test_planes_are_independent():
    image = rng(9).integers(0, 256, size=(4, 12, 9)).astype(np.uint16)
    both = vbf.integral_image(image, mode="mirror", pad=2).box_sum((2, 3))
    for k in range(4):
        one = vbf.integral_image(image[k], mode="mirror", pad=2).box_sum((2, 3))
        np.testing.assert_array_equal(both[k], one)


def test_a_box_over_the_whole_image():
    image = np.arange(20.0).reshape(4, 5)
    table = vbf.integral_image(image, mode="constant", pad=((1, 2), (2, 2)))
    sums = table.box_sum((4, 5), origin=(-1, 0))  # output (1, 2)'s box is the whole image
    assert sums[1, 2] == image.sum()


def test_sums_of_large_integers_stay_exact_in_float64():
    image = np.full((40, 50), np.iinfo(np.uint32).max, dtype=np.uint32)
    image[::3, ::7] = 0
    table = vbf.integral_image(image, mode="constant", pad=8)
    sums = table.box_sum(17)
    assert sums.dtype == np.float64
    exact = same_size_box_sums(image.astype(np.int64), (17, 17), (0, 0), "constant")
    np.testing.assert_array_equal(sums, exact)
    # An integer dtype asked for saturates.
    assert (table.box_sum(17, dtype=np.int32) == np.iinfo(np.int32).max).any()


def stack_views():
    base = rng(4).integers(-500, 500, size=(4, 30, 41, 3)).astype(np.int32)
    return {
        "planes first": (np.ascontiguousarray(base[:, :, :, 0]), (-2, -1)),
        "planes last (RGB)": (np.ascontiguousarray(base[0]), (0, 1)),
        "Fortran order": (np.asfortranarray(base[:, :, :, 0]), (-2, -1)),
        "negative strides": (base[::-1, ::-1, ::-2, 1], (1, 2)),
        "two stacking axes": (base.transpose(3, 0, 1, 2)[:, ::2], (-2, -1)),
    }


@pytest.mark.parametrize("name", list(stack_views()))
def test_stacks_in_any_layout(name):
    image, axes = stack_views()[name]
    table = vbf.integral_image(image, mode="wrap", pad=((3, 2), (2, 4)), axes=axes)
    exact = same_size_box_sums(image, (5, 6), (0, -1), "wrap", axes=axes)
    got = table.box_sum((5, 6), origin=(0, -1))
    assert got.shape == image.shape
    np.testing.assert_array_equal(got, exact)
    assert table.table.shape[axes[0]] == image.shape[axes[0]] + 6
    assert table.table.shape[axes[1]] == image.shape[axes[1]] + 7


def test_the_table_itself_is_the_padded_source_summed():
    image = rng(5).integers(0, 9, size=(6, 7)).astype(np.uint8)
    table = vbf.integral_image(image, mode="mirror", pad=((1, 2), (3, 0)))
    padded = np.pad(image.astype(np.float64), ((1, 2), (3, 0)), mode="reflect")
    want = np.zeros((10, 11))
    want[1:, 1:] = padded.cumsum(0).cumsum(1)
    np.testing.assert_array_equal(table.table, want)
    assert not table.table.flags.writeable


@pytest.mark.parametrize("layout", ["C", "F", "strided", "planes first view"])
def test_out_arrays_of_any_layout(layout):
    image = rng(6).integers(0, 256, size=(3, 20, 30), dtype=np.uint8)
    table = vbf.integral_image(image, mode="nearest", pad=4)
    want = table.box_filter(9)
    out = {"C": np.zeros((3, 20, 30), np.uint8),
           "F": np.zeros((3, 20, 30), np.uint8, order="F"),
           "strided": np.zeros((6, 40, 30), np.uint8)[::2, ::2],
           "planes first view": np.zeros((20, 30, 3), np.uint8).transpose(2, 0, 1)}[layout]
    assert table.box_filter(9, out=out) is out
    np.testing.assert_array_equal(out, want)


def test_out_decides_the_type():
    image = rng(7).integers(0, 256, size=(8, 9), dtype=np.uint8)
    table = vbf.integral_image(image, pad=1)
    out = np.zeros((8, 9), np.float32)
    table.box_filter(3, out=out)
    np.testing.assert_allclose(out, ndimage.uniform_filter(image.astype(float), 3), rtol=1e-6)


def test_boxes_beyond_the_padding_are_refused():
    table = vbf.integral_image(np.zeros((10, 12)), pad=((2, 3), (0, 1)))
    table.box_filter((5, 1))                          # needs 2 before, 2 after
    table.box_filter((6, 2), origin=(-1, -1))         # needs 2 before and 3 after; 0 and 1
    for size, origin in [((7, 1), (0, 0)), ((5, 1), (1, 0)), ((1, 3), (0, 0)),
                         ((5, 2), (0, 0)), ((8, 1), (-1, 0))]:
        with pytest.raises(ValueError, match=r"size .* needs .* padded"):
            table.box_filter(size, origin=origin)
        with pytest.raises(ValueError, match=r"size .* needs .* padded"):
            table.box_sum(size, origin=origin)


BAD_ARGUMENTS = [
    # (exception, message fragment, keyword arguments of box_filter)
    (ValueError, "size", dict(size=0)),
    (ValueError, "size", dict(size=(1, 2, 3))),
    (TypeError, "size", dict(size=2.5)),
    (ValueError, "origin", dict(size=3, origin=2)),
    (ValueError, "origin", dict(size=4, origin=(-3, 0))),
    (TypeError, "dtype", dict(size=3, dtype=np.int64)),
    (TypeError, "dtype", dict(size=3, dtype=np.float16)),
    (TypeError, "scale", dict(size=3, scale="half")),
    (TypeError, "out", dict(size=3, out=np.zeros((8, 9), np.int64))),
    (TypeError, "out", dict(size=3, out=np.zeros((8, 9)), dtype=np.float32)),
    (ValueError, "out", dict(size=3, out=np.zeros((9, 8), np.uint8))),
    (ValueError, "read-only", dict(size=3, out=np.broadcast_to(np.uint8(0), (8, 9)))),
    (TypeError, "out", dict(size=3, out=[[0] * 9] * 8)),
    (OverflowError, "size", dict(size=2**63)),
    (OverflowError, "size", dict(size=(3, 2**64 + 3))),
    (ValueError, "origin", dict(size=3, origin=2**64)),
]


@pytest.mark.parametrize("error,fragment,kwargs", BAD_ARGUMENTS,
                         ids=[f"{c[1]}-{i}" for i, c in enumerate(BAD_ARGUMENTS)])
def test_bad_box_arguments(error, fragment, kwargs):
    table = vbf.integral_image(np.zeros((8, 9), np.uint8), pad=3)
    with pytest.raises(error, match=fragment):
        table.box_filter(**kwargs)


def test_the_table_cannot_be_an_output():
    table = vbf.integral_image(np.zeros((8, 9)), pad=0)
    with pytest.raises(ValueError, match="out"):
        # A writeable array over the table's memory, of the source's shape.
        view = np.lib.stride_tricks.as_strided(table._table, shape=(8, 9), strides=(80, 8),
                                               writeable=True)
        table.box_filter(1, out=view)


BAD_TABLES = [
    (TypeError, "input", np.zeros((4, 4), np.float16), {}),
    (TypeError, "input", np.zeros((4, 4), complex), {}),
    (TypeError, "input", np.zeros((4, 4), bool), {}),
    (TypeError, "input", np.array([[None, 1]], object), {}),
    (TypeError, "input", np.arange(12).reshape(3, 4), {}),             # int64
    (ValueError, "input", np.zeros(4), {}),
    (ValueError, "input", np.zeros((3, 0)), {}),
    (ValueError, "pad", np.zeros((4, 4)), dict(pad=-1)),
    (ValueError, "pad", np.zeros((4, 4)), dict(pad=((1, 2), (3, -1)))),
    (ValueError, "pad", np.zeros((4, 4)), dict(pad=(1, 2, 3))),
    (TypeError, "pad", np.zeros((4, 4)), dict(pad=1.5)),
    (ValueError, "mode", np.zeros((4, 4)), dict(mode="symmetric")),
    (ValueError, "axes", np.zeros((4, 4, 4)), dict(axes=(0,))),
    (ValueError, "axes", np.zeros((4, 4, 4)), dict(axes=(2, -1))),
    (TypeError, "axes", np.zeros((4, 4, 4)), dict(axes=(0, 1.5))),     # not axis 1
    (OverflowError, "pad", np.zeros((4, 4)), dict(pad=2**64 + 1)),    # wrapped to 1 in ctypes
    (OverflowError, "pad", np.zeros((4, 4)), dict(pad=((0, 2**63), (1, 1)))),
    (OverflowError, "pad", np.zeros((4, 4)), dict(pad=2**53)),        # past the table's limit
]


@pytest.mark.parametrize("error,fragment,image,kwargs", BAD_TABLES,
                         ids=[f"{c[1]}-{i}" for i, c in enumerate(BAD_TABLES)])
def test_bad_table_arguments(error, fragment, image, kwargs):
    with pytest.raises(error, match=fragment):
        vbf.integral_image(image, **kwargs)


def test_a_refused_box_writes_nothing():
    table = vbf.integral_image(np.ones((8, 9)), pad=3)
    out = np.full((8, 9), 7.0)
    for size in (2**63, 2**64 + 3, 9):
        with pytest.raises((OverflowError, ValueError)):
            table.box_sum(size, out=out)
    assert (out == 7).all()
