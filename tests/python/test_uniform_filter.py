"""velboxfilter.uniform_filter against scipy.ndimage.uniform_filter (float results, within a
tolerance) and against exact box sums rounded by the documented rule (integer results, exactly).
Run by CTest with VELIMAGE_LIBRARY and VELBOXFILTER_LIBRARY naming the libraries under test."""

import threading
import tracemalloc

import numpy as np
import pytest
from scipy import ndimage

import velboxfilter as vbf
from reference import convert, nd_box_sums, same_size_box_sums, same_size_box_sums_int64

pytestmark = pytest.mark.skipif(not vbf._nd.available(),
                                reason="the loaded libvelimage has no velimage_filter_nd")

MODES = ["reflect", "constant", "nearest", "mirror", "wrap",
         "grid-mirror", "grid-constant", "grid-wrap"]
INTEGER_TYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32]

# Float results: the library sums each box relative to a local offset, scipy runs a sum along
# each line; both are within a few units in the last place of data of magnitude 1.
RTOL64, ATOL64 = 1e-10, 1e-12
RTOL32, ATOL32 = 2e-6, 1e-6


def rng(seed=0):
    return np.random.default_rng(seed)


def quarters(generator, shape, dtype=np.float64):
    """Multiples of 1/4: every box sum of them is exact in double precision."""
    return (generator.integers(-4000, 4000, size=shape) / 4).astype(dtype)


def scipy_mean(image, size, mode="reflect", cval=0.0, origin=0):
    return ndimage.uniform_filter(np.asarray(image, dtype=np.float64), size, mode=mode,
                                  cval=cval, origin=origin)


def exact_integer_means(image, size, origin, mode, cval, dtype, axes=(0, 1)):
    sums = same_size_box_sums(image, size, origin, mode, cval, axes)
    return convert(sums * (1.0 / (size[0] * size[1])), dtype)


# (shape, size, origin): odd and even sizes, boxes larger than the image, origins at both ends.
GEOMETRIES = [
    ((37, 29), (5, 5), (0, 0)),
    ((37, 29), (4, 6), (0, 0)),
    ((37, 29), (4, 6), (-2, 2)),       # lowest origin along rows, highest along columns
    ((37, 29), (7, 2), (3, -1)),
    ((37, 29), (1, 9), (0, 4)),
    ((37, 29), (9, 1), (-4, 0)),
    ((11, 8), (25, 19), (0, 0)),       # boxes far larger than the image
    ((1, 13), (3, 3), (0, 0)),         # a single row
    ((64, 3), (15, 15), (-7, 7)),
    ((9, 3), (20, 2), (-10, 0)),       # borders of 0 and 19 samples on an axis of 9
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shape,size,origin", GEOMETRIES)
def test_float64_matches_scipy(mode, shape, size, origin):
    image = rng(1).uniform(-1, 1, size=shape)
    got = vbf.uniform_filter(image, size, mode=mode, cval=0.75, origin=origin)
    assert got.dtype == np.float64 and got.shape == image.shape
    np.testing.assert_allclose(got, scipy_mean(image, size, mode, 0.75, origin),
                               rtol=RTOL64, atol=ATOL64)


@pytest.mark.parametrize("mode", ["reflect", "constant", "mirror", "wrap"])
@pytest.mark.parametrize("shape,size,origin", GEOMETRIES[:5])
def test_float32_matches_scipy(mode, shape, size, origin):
    image = rng(2).uniform(0, 1, size=shape).astype(np.float32)
    got = vbf.uniform_filter(image, size, mode=mode, origin=origin)
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, scipy_mean(image, size, mode, 0.0, origin),
                               rtol=RTOL32, atol=ATOL32)


@pytest.mark.parametrize("dtype", INTEGER_TYPES)
@pytest.mark.parametrize("mode", ["reflect", "constant", "nearest", "mirror", "wrap"])
def test_integer_means_are_exact_sums_rounded_half_away(dtype, mode):
    info = np.iinfo(dtype)
    image = rng(3).integers(info.min, info.max, size=(33, 26), endpoint=True, dtype=dtype)
    for size, origin in [((3, 3), (0, 0)), ((4, 6), (-2, 2)), ((1, 8), (0, 3)), ((30, 40), (0, 0))]:
        got = vbf.uniform_filter(image, size, mode=mode, cval=-3.5, origin=origin)
        assert got.dtype == np.dtype(dtype)
        want = exact_integer_means(image, size, origin, mode, -3.5, dtype)
        np.testing.assert_array_equal(got, want, err_msg=f"size {size} origin {origin}")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("shape,size,origin", GEOMETRIES)
def test_reference_boxes_and_modes_are_scipys(mode, shape, size, origin):
    # The exact reference for integer outputs places boxes and extends edges as scipy does.
    image = quarters(rng(14), shape)
    np.testing.assert_allclose(
        same_size_box_sums(image, size, origin, mode, 0.75) / (size[0] * size[1]),
        scipy_mean(image, size, mode, 0.75, origin), rtol=1e-12, atol=1e-9)
    integers = rng(14).integers(-1000, 1000, size=shape)
    np.testing.assert_array_equal(same_size_box_sums_int64(integers, size, origin, mode, 3),
                                  same_size_box_sums(integers, size, origin, mode, 3))


# Images of several tiles, boxes reaching across tile edges; the stack has planes in between.
LARGE = [((700, 1100), (31, 15), (0, 0), "nearest"), ((1030, 611), (4, 41), (1, -20), "wrap"),
         ((513, 1025), (1, 64), (0, 31), "mirror"), ((3, 300, 517), (1, 9, 8), (0, -4, 3),
                                                     "reflect")]


@pytest.mark.parametrize("shape,size,origin,mode", LARGE)
def test_large_images_match_scipy_and_exact_sums(shape, size, origin, mode):
    image = rng(17).integers(0, 65536, size=shape, dtype=np.uint16)
    box = [(s, o) for s, o in zip(size, origin)][-2:]
    axes = (image.ndim - 2, image.ndim - 1)
    exact = same_size_box_sums_int64(image, [b[0] for b in box], [b[1] for b in box], mode,
                                     axes=axes)
    area = box[0][0] * box[1][0]
    np.testing.assert_array_equal(vbf.uniform_filter(image, size, mode=mode, origin=origin),
                                  convert(exact * (1.0 / area), np.uint16))
    np.testing.assert_array_equal(
        vbf.uniform_filter(image, size, output=np.uint32, mode=mode, origin=origin),
        convert(exact * (1.0 / area), np.uint32))
    real = image.astype(np.float64) / 65536 - 0.5
    np.testing.assert_allclose(vbf.uniform_filter(real, size, mode=mode, origin=origin),
                               scipy_mean(real, size, mode, 0.0, origin),
                               rtol=RTOL64, atol=ATOL64)


def test_halves_round_away_from_zero_and_results_saturate():
    # Means of exactly .5 in both directions, and outputs past the ends of the type.
    image = np.array([[1, 2, -1, -2, 300, -300]], dtype=np.float64).T.repeat(2, axis=1)
    got = vbf.uniform_filter(image, (2, 1), output=np.int8, mode="nearest", origin=(-1, 0))
    # Boxes (i, i+1) of rows: (1+2)/2, (2-1)/2, (-1-2)/2, (-2+300)/2, (300-300)/2, -300.
    np.testing.assert_array_equal(got[:, 0], [2, 1, -2, 127, 0, -128])
    got = vbf.uniform_filter(image, (2, 1), output=np.uint8, mode="nearest", origin=(-1, 0))
    np.testing.assert_array_equal(got[:, 0], [2, 1, 0, 149, 0, 0])


@pytest.mark.parametrize("source,target", [(np.uint8, np.float32), (np.int16, np.float64),
                                           (np.float64, np.float32), (np.int32, np.float64)])
def test_output_dtype_differs_from_the_input(source, target):
    image = rng(4).integers(-100, 100, size=(40, 50)).astype(source)
    got = vbf.uniform_filter(image, 7, output=target, mode="wrap")
    assert got.dtype == np.dtype(target)
    tol = (RTOL32, 1e-4) if target == np.float32 else (RTOL64, 1e-10)
    np.testing.assert_allclose(got, scipy_mean(image, 7, "wrap"), rtol=tol[0], atol=tol[1])


@pytest.mark.parametrize("source,target", [(np.float64, np.uint8), (np.float32, np.int16),
                                           (np.uint16, np.uint8), (np.int32, np.int8)])
def test_integer_outputs_of_other_inputs_are_exact(source, target):
    if np.dtype(source).kind == "f":
        image = quarters(rng(5), (30, 31), source)
    else:
        info = np.iinfo(source)
        image = rng(5).integers(info.min, info.max, size=(30, 31), endpoint=True, dtype=source)
    got = vbf.uniform_filter(image, (5, 4), output=target, mode="mirror")
    np.testing.assert_array_equal(
        got, exact_integer_means(image, (5, 4), (0, 0), "mirror", 0.0, target))


def layouts():
    """The same 3-D values (planes along axis 0) in several memory layouts."""
    base = rng(6).uniform(-1, 1, size=(6, 46, 58))
    view = base[:3, 3:43, 4:54]
    return {
        "C": np.ascontiguousarray(view),
        "F": np.asfortranarray(view),
        "strided": base[::2, 3:43:1, 4:54][:, ::2, ::3],
        "negative strides": base[::-1, ::-1, ::-1][:3, 3:43, 4:54],
        "transposed": np.ascontiguousarray(view.transpose(2, 1, 0)).transpose(2, 1, 0),
        "planes innermost": np.ascontiguousarray(view.transpose(1, 2, 0)).transpose(2, 0, 1),
    }


@pytest.mark.parametrize("layout", list(layouts()))
@pytest.mark.parametrize("size", [(1, 5, 5), (1, 4, 7), (1, 1, 6)])
def test_stacks_in_any_memory_layout(layout, size):
    image = layouts()[layout]
    want = scipy_mean(image, size, "nearest")
    got = vbf.uniform_filter(image, size, mode="nearest")
    np.testing.assert_allclose(got, want, rtol=RTOL64, atol=ATOL64)
    # The same with the two image axes named and one size for both.
    if size[1] == size[2]:
        got = vbf.uniform_filter(image, size[1], mode="nearest", axes=(1, 2))
        np.testing.assert_allclose(got, want, rtol=RTOL64, atol=ATOL64)


@pytest.mark.parametrize("stack_axis", [0, 1, 2])
def test_stacking_axis_anywhere(stack_axis):
    image = rng(7).uniform(0, 1, size=(9, 10, 11))
    size = [5, 3, 4]
    size[stack_axis] = 1
    axes = [a for a in range(3) if a != stack_axis]
    want = scipy_mean(image, size, "reflect", 0.0, 0)
    np.testing.assert_allclose(vbf.uniform_filter(image, size), want, rtol=RTOL64, atol=ATOL64)
    np.testing.assert_allclose(
        vbf.uniform_filter(image, [size[a] for a in axes], axes=axes), want,
        rtol=RTOL64, atol=ATOL64)


def test_four_dimensional_stacks_that_do_not_merge():
    # Two stacking axes whose strides cannot be described by one plane stride.
    base = rng(8).uniform(0, 1, size=(4, 5, 20, 21))
    image = base[:, ::2][::-1].transpose(1, 0, 2, 3)
    want = scipy_mean(image, (1, 1, 3, 5), "mirror")
    got = vbf.uniform_filter(image, (1, 1, 3, 5), mode="mirror")
    np.testing.assert_allclose(got, want, rtol=RTOL64, atol=ATOL64)


@pytest.mark.parametrize("order", ["C", "F"])
def test_output_array_is_written_in_place(order):
    image = rng(9).integers(0, 256, size=(30, 40), dtype=np.uint8)
    out = np.full((30, 40), 7, dtype=np.uint16, order=order)
    result = vbf.uniform_filter(image, 5, output=out, mode="constant", cval=10)
    assert result is out
    np.testing.assert_array_equal(
        out, exact_integer_means(image, (5, 5), (0, 0), "constant", 10.0, np.uint16))


def test_strided_output_leaves_the_rest_untouched():
    image = rng(10).uniform(-1, 1, size=(20, 24))
    canvas = np.full((40, 48), np.nan)
    vbf.uniform_filter(image, 3, output=canvas[::2, 1::2])
    np.testing.assert_allclose(canvas[::2, 1::2], scipy_mean(image, 3), rtol=RTOL64,
                               atol=ATOL64)
    assert np.isnan(canvas[1::2]).all() and np.isnan(canvas[::2, ::2]).all()


@pytest.mark.parametrize("alias", ["same array", "reversed view", "overlapping view"])
def test_output_sharing_memory_with_input(alias):
    base = rng(11).uniform(-1, 1, size=(31, 40))
    image = base[:, :30]
    want = scipy_mean(image.copy(), 5, "reflect")
    output = {"same array": image, "reversed view": image[::-1, ::-1],
              "overlapping view": base[:, 10:]}[alias]
    vbf.uniform_filter(image, 5, output=output)
    np.testing.assert_allclose(output, want, rtol=RTOL64, atol=ATOL64)


@pytest.mark.parametrize("layout", ["F", "negative strides", "strided", "planes innermost",
                                    "aliased output"])
def test_inputs_are_not_copied(layout):
    # numpy reports its allocations to tracemalloc; only an output sharing memory with the
    # input makes uniform_filter copy it.
    base = rng(15).uniform(size=(3, 400, 500))
    image = {"F": np.asfortranarray(base), "negative strides": base[::-1, ::-1, ::-1],
             "strided": base[:, ::2, ::3], "planes innermost": np.moveaxis(
                 np.ascontiguousarray(np.moveaxis(base, 0, -1)), -1, 0),
             "aliased output": base}[layout]
    output = image if layout == "aliased output" else np.empty(image.shape)
    vbf.uniform_filter(image[:, :8, :8], (1, 3, 3), output=output[:, :8, :8])  # loads the libraries
    tracemalloc.start()
    try:
        vbf.uniform_filter(image, (1, 5, 5), output=output)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    if layout == "aliased output":
        assert peak >= image.nbytes
    else:
        assert peak < 64 * 1024


def test_calls_from_many_threads_at_once():
    images = [rng(16 + i).uniform(-1, 1, size=(300, 200 + 7 * i)) for i in range(8)]
    expected = [vbf.uniform_filter(image, 9, mode="wrap") for image in images]
    results = [None] * len(images)

    def work(i):
        for _ in range(5):
            results[i] = vbf.uniform_filter(images[i], 9, mode="wrap")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(images))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        assert got.tobytes() == want.tobytes()


def test_non_finite_values_stay_local():
    image = np.zeros((20, 30))
    image[5, 5], image[14, 20], image[14, 22] = np.nan, np.inf, -np.inf
    image[2, 25] = np.inf
    got = vbf.uniform_filter(image, 3, mode="nearest")
    near_nan = np.zeros_like(image, dtype=bool)
    near_nan[4:7, 4:7] = True
    assert np.isnan(got[near_nan]).all()
    assert np.isnan(got[13:16, 21]).all()                    # both infinities in the box
    assert (got[13:16, 19] == np.inf).all() and (got[13:16, 23] == -np.inf).all()
    assert (got[1:4, 24:27] == np.inf).all()
    finite = np.ones_like(image, dtype=bool)
    finite[4:7, 4:7] = finite[13:16, 19:24] = finite[1:4, 24:27] = False
    assert (got[finite] == 0).all()


def test_size_one_is_a_copy_and_origins_of_unfiltered_axes_are_ignored():
    image = rng(12).integers(-1000, 1000, size=(7, 9), dtype=np.int32)
    np.testing.assert_array_equal(vbf.uniform_filter(image, 1), image)
    # scipy ignores the origin of an axis of size 1; so does uniform_filter.
    np.testing.assert_array_equal(vbf.uniform_filter(image, (1, 1), origin=(3, -2)), image)
    # Nor, with no axis filtered, does it look at the origin or the mode at all.
    np.testing.assert_array_equal(vbf.uniform_filter(image, 1, origin=3, mode="bogus"), image)
    assert vbf.uniform_filter(3.5, 3, mode="bogus") == 3.5


def test_mode_per_axis_when_only_one_axis_is_filtered():
    image = rng(13).uniform(0, 1, size=(12, 14))
    want = ndimage.uniform_filter(image, (1, 5), mode=["constant", "wrap"])
    np.testing.assert_allclose(vbf.uniform_filter(image, (1, 5), mode=["constant", "wrap"]),
                               want, rtol=RTOL64, atol=ATOL64)


BAD_ARGUMENTS = [
    # (exception, message fragment, input, keyword arguments): scipy.ndimage's classes.
    (RuntimeError, "not supported", np.zeros((4, 4), object), {}),
    (RuntimeError, "not supported", np.zeros((4, 4), np.longdouble), {}),
    (RuntimeError, "size: sequence", np.zeros((4, 4)), dict(size=(3, 3, 3))),
    (RuntimeError, "size: sequence", np.zeros((4, 4, 4)), dict(size=(3, 3, 3), axes=(0, 1))),
    (RuntimeError, "origin: sequence", np.zeros((4, 4)), dict(origin=[0])),
    (RuntimeError, "mode: sequence", np.zeros((4, 4)), dict(mode=["reflect"])),
    (TypeError, "size", np.zeros((4, 4)), dict(size="3")),
    (TypeError, "size", np.zeros((4, 4)), dict(size=None)),
    (OverflowError, "size 18446744073709551619", np.zeros((4, 4)), dict(size=2**64 + 3)),
    (OverflowError, "size 9223372036854775808", np.zeros((4, 4)), dict(size=2**63)),
    (OverflowError, "size", np.zeros((4, 4)), dict(size=float("inf"))),
    (ValueError, "size", np.zeros((4, 4)), dict(size=(2**40, 2**40))),   # the library's limit
    (TypeError, "origin", np.zeros((4, 4)), dict(origin=0.5)),
    (ValueError, "invalid origin", np.zeros((4, 4)), dict(size=5, origin=3)),
    (ValueError, "invalid origin", np.zeros((4, 4)), dict(size=4, origin=(0, -3))),
    (ValueError, "invalid origin", np.zeros((4, 4)), dict(size=4, origin=2**64)),
    (RuntimeError, "boundary mode", np.zeros((4, 4)), dict(mode="edge")),
    (RuntimeError, "boundary mode", np.zeros((4, 4)), dict(mode=("reflect", 3))),
    (TypeError, "cval", np.zeros((4, 4)), dict(cval="zero")),
    (TypeError, "cval", np.zeros((4, 4)), dict(cval=1j)),
    (RuntimeError, "output shape", np.zeros((4, 4)), dict(output=np.zeros((4, 5)))),
    (RuntimeError, "output shape", np.zeros((4, 4)), dict(output=np.zeros((4, 4, 1)))),
    (RuntimeError, "complex", np.zeros((4, 4)), dict(output=np.complex64)),
    (RuntimeError, "complex", np.zeros((4, 4), np.complex64), dict(output=np.float32)),
    (RuntimeError, "not supported", np.zeros((4, 4)), dict(output=object)),
    (TypeError, "output", np.zeros((4, 4)), dict(output=[1, 2])),
    (ValueError, "read-only", np.zeros((4, 4)), dict(output=np.broadcast_to(np.zeros(4), (4, 4)))),
    (TypeError, "axes", np.zeros((4, 4, 4)), dict(axes=(1.5,))),
    (TypeError, "axes", np.zeros((4, 4, 4)), dict(axes=1.0)),
    (np.AxisError, "axis 3", np.zeros((4, 4, 4)), dict(axes=(0, 3))),
    (ValueError, "unique", np.zeros((4, 4, 4)), dict(axes=(1, -2))),
]


@pytest.mark.parametrize("error,fragment,image,kwargs", BAD_ARGUMENTS,
                         ids=[f"{c[1]}-{i}" for i, c in enumerate(BAD_ARGUMENTS)])
def test_bad_arguments_raise_scipys_exceptions_and_write_nothing(error, fragment, image, kwargs):
    kwargs = dict(kwargs)
    if "output" not in kwargs:
        kwargs["output"] = out = np.full(image.shape, 7, image.dtype)
    else:
        out = None
    with pytest.raises(error, match=fragment):
        vbf.uniform_filter(image, **kwargs)
    if out is not None and out.dtype != object:
        assert (out == 7).all()


BAD_1D_ARGUMENTS = [
    (TypeError, "size", dict(size=3.0)),
    (RuntimeError, "incorrect filter size", dict(size=0)),
    (OverflowError, "size", dict(size=2**64)),
    (OverflowError, "size", dict(size=2**63)),
    (TypeError, "axis", dict(size=3, axis=1.5)),
    (np.AxisError, "axis", dict(size=3, axis=2)),
    (np.AxisError, "axis", dict(size=3, axis=-3)),
    (TypeError, "origin", dict(size=3, origin=1.5)),
    (ValueError, "invalid origin", dict(size=3, origin=2)),
    (ValueError, "invalid origin", dict(size=1, origin=1)),
    (RuntimeError, "boundary mode", dict(size=3, mode=["reflect"])),
]


@pytest.mark.parametrize("error,fragment,kwargs", BAD_1D_ARGUMENTS)
def test_bad_arguments_of_uniform_filter1d(error, fragment, kwargs):
    # The same classes as scipy.ndimage.uniform_filter1d, which is asked too.
    image = np.zeros((4, 5))
    with pytest.raises(error):
        ndimage.uniform_filter1d(image, **kwargs)
    with pytest.raises(error, match=fragment):
        vbf.uniform_filter1d(image, **kwargs)


def test_library_errors_become_exceptions_with_its_message():
    # An output whose elements overlap one another (stride 0) passes the package's checks and is
    # refused by the library itself.
    target = np.lib.stride_tricks.as_strided(np.zeros(8), shape=(4, 8), strides=(0, 8))
    assert target.flags.writeable
    with pytest.raises(vbf.LibraryValueError, match="libvelimage: .*output") as caught:
        vbf.uniform_filter(np.ones((4, 8)), 3, output=target)
    assert caught.value.status == "layout"


def _raising_hint(samples, error):
    raise OSError("the hint failed")


# (input, whether the threads are asked for, the hint the library has): large arrays only, and
# a library without the hint, or whose hint fails, gives the same results.
WAKE_CASES = [
    ("large array", lambda: np.arange(300 * 300, dtype=np.uint8).reshape(300, 300), True, "real"),
    ("small array", lambda: np.arange(100 * 100, dtype=np.uint8).reshape(100, 100), False, "real"),
    ("list", lambda: [[1, 2, 3], [4, 5, 6]], False, "real"),
    ("library without the hint", lambda: np.ones((300, 300), np.uint16), False, None),
    ("hint that fails", lambda: np.ones((300, 300), np.uint16), True, _raising_hint),
]


@pytest.mark.parametrize("what, make, asked, hint", WAKE_CASES, ids=[c[0] for c in WAKE_CASES])
@pytest.mark.parametrize("function", ["uniform_filter", "uniform_filter1d"])
def test_threads_are_asked_for_before_the_arguments_are_handled(monkeypatch, what, make, asked,
                                                                hint, function):
    call = getattr(vbf, function)
    expected = call(make(), 5, mode="nearest")
    libs = vbf._loader.libraries()
    events = []
    real_hint, real_filter = libs.velimage_wake_threads, libs.velimage_filter_nd

    def recorded_hint(samples, error):
        events.append(("hint", samples))
        return (real_hint if hint == "real" else hint)(samples, error)

    def recorded_filter(*arguments):
        events.append(("filter",))
        return real_filter(*arguments)

    monkeypatch.setattr(libs, "velimage_wake_threads", None if hint is None else recorded_hint)
    monkeypatch.setattr(libs, "velimage_filter_nd", recorded_filter)
    image = make()
    np.testing.assert_array_equal(call(image, 5, mode="nearest"), expected)
    assert events == ([("hint", np.asarray(image).size)] if asked else []) + [("filter",)]
    # Bad arguments raise as before, after the hint.
    with pytest.raises(RuntimeError, match="mode"):
        call(image, 5, mode="no such mode")


# n dimensions, every element type, byte orders, lists, empty arrays ---------------------------

ND_CASES = [
    # (shape, size, origin, mode, axes)
    ((17,), 5, 1, "reflect", None),                                 # a 1-D signal
    ((6, 7, 8), 3, 0, "nearest", None),                             # a z-stack, every axis
    ((6, 7, 8), (4, 1, 5), (-2, 0, 2), ["wrap", "mirror", "constant"], None),
    ((5, 6, 4, 3), (2, 3, 3, 2), 0, ["constant", "reflect", "wrap", "mirror"], None),
    ((9, 8, 3), 5, 0, "mirror", (0, 1)),                            # RGB, each channel alone
    ((4, 3, 5, 6, 2), 3, 0, "reflect", (-1, 0, 2)),
    ((3, 40), (7, 60), 0, "wrap", None),                            # boxes past the axes
]


def scipy_nd(image, size, origin, mode, axes, cval=0.5, output=np.float64):
    """scipy 1.10 has no axes: the same filter with size 1 on the other axes."""
    ndim = image.ndim
    axes = list(range(ndim)) if axes is None else [a % ndim for a in axes]
    full = lambda v, fill: [dict(zip(axes, v if np.iterable(v) and not isinstance(v, str)
                                     else [v] * len(axes))).get(a, fill) for a in range(ndim)]
    return ndimage.uniform_filter(np.asarray(image, np.float64), full(size, 1), output=output,
                                  mode=full(mode, "reflect"), cval=cval,
                                  origin=full(origin, 0))


@pytest.mark.parametrize("shape,size,origin,mode,axes", ND_CASES)
def test_n_dimensions_and_mixed_modes_match_scipy(shape, size, origin, mode, axes):
    image = rng(20).uniform(-1, 1, size=shape)
    got = vbf.uniform_filter(image, size, mode=mode, cval=0.5, origin=origin, axes=axes)
    np.testing.assert_allclose(got, scipy_nd(image, size, origin, mode, axes),
                               rtol=RTOL64, atol=ATOL64)
    # Integers: exact means rounded once, so within half of scipy's float mean.
    integers = rng(21).integers(-10**6, 10**6, size=shape)
    got = vbf.uniform_filter(integers, size, mode=mode, cval=0.5, origin=origin, axes=axes)
    assert got.dtype == np.int64
    want = scipy_nd(integers, size, origin, mode, axes)
    assert np.abs(got - want).max() <= 0.5 + 1e-6


ALL_TYPES = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
             np.uint64, np.float16, np.float32, np.float64]


@pytest.mark.parametrize("dtype", ALL_TYPES)
@pytest.mark.parametrize("order", ["<", ">"])
def test_every_type_in_both_byte_orders_has_scipys_result_type(dtype, order):
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        image = rng(22).random((7, 9, 5)) < 0.5
    elif dtype.kind in "iu":
        info = np.iinfo(dtype)
        image = rng(22).integers(info.min, info.max, size=(7, 9, 5), endpoint=True, dtype=dtype)
    else:
        image = rng(22).uniform(-2, 2, size=(7, 9, 5)).astype(dtype)
    swapped = image.astype(dtype.newbyteorder(order))
    got = vbf.uniform_filter(swapped, (3, 4, 2), mode="mirror")
    assert got.dtype == dtype and got.dtype.isnative          # scipy: input.dtype.name
    if dtype.kind in "iub":
        # The exact mean, rounded half away from zero (bool: the rounded mean is nonzero).
        exact = nd_box_sums(image.astype(np.int64) if dtype.kind == "b" else image,
                            (3, 4, 2), (0, 0, 0), "mirror")
        want = np.vectorize(lambda v: round_half_away(int(v), 24), otypes=[object])(exact)
        np.testing.assert_array_equal(got, want.astype(dtype))
    else:
        tolerance = {2: 2e-3, 4: RTOL32, 8: RTOL64}[dtype.itemsize]
        np.testing.assert_allclose(got, scipy_nd(image.astype(np.float64), (3, 4, 2), 0,
                                                 "mirror", None),
                                   rtol=tolerance, atol=tolerance)
    # A big-endian output array is written in its own byte order.
    out = np.empty(image.shape, dtype.newbyteorder(">"))
    vbf.uniform_filter(swapped, (3, 4, 2), mode="mirror", output=out)
    np.testing.assert_array_equal(out, got)


def test_64_bit_integers_are_exact_at_their_limits():
    # Sums past 2**64: exact means of the largest values, rounded once.
    top = np.iinfo(np.uint64).max
    image = np.array([top, top, top - 1, 1, 0], dtype=np.uint64)
    got = vbf.uniform_filter1d(image, 3, mode="nearest")
    means = [round_half_away(sum(int(v) for v in window), 3) for window in
             [[top, top, top], [top, top, top - 1], [top, top - 1, 1], [top - 1, 1, 0],
              [1, 0, 0]]]
    np.testing.assert_array_equal(got, np.array(means, dtype=np.uint64))
    low = np.iinfo(np.int64).min
    signed = np.array([low, low, -1, 1], dtype=np.int64)
    got = vbf.uniform_filter1d(signed, 2, mode="nearest", origin=-1)
    means = [round_half_away(a + b, 2) for a, b in
             [(low, low), (low, -1), (-1, 1), (1, 1)]]
    np.testing.assert_array_equal(got, np.array(means, dtype=np.int64))


def round_half_away(total, count):
    """total / count rounded to the nearest integer, halves away from zero, exactly."""
    q, r = divmod(abs(total) * 2 + count, 2 * count)
    return q if total >= 0 else -q


def test_lists_scalars_and_empty_arrays():
    np.testing.assert_array_equal(vbf.uniform_filter([[1, 2, 3], [4, 5, 6], [7, 8, 9]], 3),
                                  [[2, 3, 4], [4, 5, 6], [6, 7, 8]])
    np.testing.assert_array_equal(vbf.uniform_filter1d([2, 8, 0, 4, 1, 9, 9, 0], 3),
                                  [4, 3, 4, 2, 5, 6, 6, 3])    # scipy truncates: 4 3 4 1 4 6 6 3
    assert vbf.uniform_filter(3.5, 3) == 3.5                        # 0-D: nothing to filter
    for shape in [(0,), (0, 3), (4, 0, 2)]:
        for function in (vbf.uniform_filter, vbf.uniform_filter1d):
            got = function(np.zeros(shape, np.float32), 3)
            assert got.shape == shape and got.dtype == np.float32


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
def test_complex_arrays_filter_real_and_imaginary_parts(dtype):
    image = (rng(23).uniform(-1, 1, (9, 11)) + 1j * rng(24).uniform(-1, 1, (9, 11))).astype(dtype)
    got = vbf.uniform_filter(image, (3, 4), mode="constant", cval=0.5 - 2j)
    assert got.dtype == np.dtype(dtype)
    want = ndimage.uniform_filter(image.astype(np.complex128), (3, 4), mode="constant",
                                  cval=0.5 - 2j)
    tolerance = RTOL32 if dtype == np.complex64 else RTOL64
    np.testing.assert_allclose(got, want, rtol=tolerance, atol=tolerance)
    np.testing.assert_allclose(vbf.uniform_filter1d(image, 5, axis=0),
                               ndimage.uniform_filter1d(image, 5, axis=0),
                               rtol=tolerance, atol=tolerance)


@pytest.mark.parametrize("output", [int, "f4", np.float16, np.uint64, bool])
def test_output_given_as_a_type(output):
    image = rng(25).uniform(-3, 3, size=(8, 9))
    got = vbf.uniform_filter(image, 3, output=output)
    assert got.dtype == np.dtype(output)
    means = scipy_nd(image, 3, 0, "reflect", None)
    if got.dtype.kind == "b":
        np.testing.assert_array_equal(got, np.abs(means) >= 0.5)
    elif got.dtype.kind in "iu":
        want = np.clip(np.trunc(means + np.copysign(0.5, means)), 0 if got.dtype.kind == "u"
                       else -np.inf, np.inf)
        np.testing.assert_array_equal(got, want)
    else:
        np.testing.assert_allclose(got, means, rtol=2e-3 if got.dtype.itemsize == 2 else 1e-6)


@pytest.mark.parametrize("axis", [0, 1, -1])
@pytest.mark.parametrize("size,origin,mode", [(1, 0, "reflect"), (4, -2, "wrap"),
                                               (5, 2, "mirror"), (30, 0, "constant")])
def test_uniform_filter1d_matches_scipy(axis, size, origin, mode):
    image = rng(26).uniform(-1, 1, size=(6, 8, 7))
    got = vbf.uniform_filter1d(image, size, axis=axis, mode=mode, cval=2.0, origin=origin)
    np.testing.assert_allclose(got, ndimage.uniform_filter1d(image, size, axis=axis, mode=mode,
                                                             cval=2.0, origin=origin),
                               rtol=RTOL64, atol=ATOL64)


def test_an_outlier_does_not_spoil_other_boxes():
    # The identity filter returns its input exactly, and a huge value changes only the boxes
    # that hold it (far from it, the means match an exact long-double computation).
    image = rng(27).uniform(0, 1, size=(200, 200))
    image[0, 0] = 1e17
    np.testing.assert_array_equal(vbf.uniform_filter(image, 1), image)
    got = vbf.uniform_filter(image, 3)
    far = np.ones(image.shape, bool)
    far[:3, :3] = False
    want = nd_box_sums(image, (3, 3), (0, 0), dtype=np.longdouble) / 9
    np.testing.assert_allclose(got[far], want[far].astype(np.float64), rtol=1e-13, atol=1e-15)
    # The same in float32 with a no-data marker of 1e20.
    small = image.astype(np.float32)
    small[0, 0] = 1e20
    got = vbf.uniform_filter(small, 3)
    want = nd_box_sums(small, (3, 3), (0, 0), dtype=np.longdouble) / 9
    np.testing.assert_allclose(got[far], want[far].astype(np.float32), rtol=2e-7, atol=1e-7)
    # A 4 x 4 array holding 1e300: every box without it gives its own mean.
    tiny = np.arange(16, dtype=np.float64).reshape(4, 4)
    tiny[3, 3] = 1e300
    got = vbf.uniform_filter(tiny, 2, mode="nearest")         # box of (i, j): rows i-1, i
    want = nd_box_sums(tiny, (2, 2), (0, 0), "nearest", dtype=np.longdouble) / 4
    np.testing.assert_allclose(got[:3, :3], want[:3, :3].astype(np.float64), rtol=1e-15)


# The descriptions handed to the library ------------------------------------------------------

def _structure_of_array(array):
    """velimage_ndarray filled field by field through ctypes, with numpy's own address."""
    native = array.dtype.newbyteorder("=")
    d = vbf._loader.NdArray(array.__array_interface__["data"][0],
                            vbf._args.ENGINE_TYPES[native], 0 if array.dtype.isnative else 1,
                            array.ndim)
    d.shape[:array.ndim] = array.shape
    d.strides[:array.ndim] = array.strides
    return bytes(d)


def _structure_of_filter(boxes, reduce, scale, cval, extent):
    d = vbf._loader.NdFilter()
    d.naxes = len(boxes)
    for k, box in enumerate(boxes):
        d.axes[k].axis, d.axes[k].mode = box.axis, vbf._args.MODES[box.mode]
        d.axes[k].size, d.axes[k].origin = box.size, box.origin
    d.reduce, d.scale, d.cval, d.extent, d.nonfinite = reduce, scale, cval, extent, 0
    return bytes(d)


_BASE = np.arange(2 * 3 * 4 * 5 * 6, dtype=np.int16).reshape(2, 3, 4, 5, 6)
DESCRIBED_ARRAYS = [
    ("C order", lambda: _BASE),
    ("offset view", lambda: _BASE[1, 1:, 2:, ::2]),
    ("negative strides", lambda: _BASE[::-1, :, ::-2]),
    ("transposed", lambda: _BASE.T),
    ("Fortran order", lambda: np.asfortranarray(_BASE[0, 0]).astype(np.float32)),
    ("other byte order", lambda: _BASE[0].astype(">u4")),
    ("0-D", lambda: np.array(2.5)),
    ("32 dimensions", lambda: np.zeros((1,) * 31 + (3,), np.uint64)),
    ("imaginary part", lambda: (np.ones((3, 4)) * (1 + 2j))[:, 1:].imag),
    ("subclass", lambda: np.ones((3, 4), np.uint8).view(np.matrix)),
]


@pytest.mark.parametrize("read_from_object", [True, False])
@pytest.mark.parametrize("what, make", DESCRIBED_ARRAYS, ids=[c[0] for c in DESCRIBED_ARRAYS])
def test_array_descriptions_are_the_library_structure_byte_for_byte(monkeypatch, what, make,
                                                                   read_from_object):
    # Both ways of finding the data's address: from the array object (where numpy's layout
    # allows it) and from __array_interface__.
    if read_from_object and not vbf._nd._READ_ADDRESS:
        pytest.skip("this numpy's array objects do not lead with their data address")
    monkeypatch.setattr(vbf._nd, "_READ_ADDRESS", read_from_object)
    array = make()
    described, first, end = vbf._nd._describe(array)
    assert described == _structure_of_array(array)
    assert (first, end) == np.byte_bounds(array)


FILTERS = [
    # (boxes, reduce, scale, cval, extent)
    ([], vbf._nd.MEAN, 1.0, 0.0, vbf._nd.SAME),
    ([vbf._args.Box(1, 15, -7, "nearest")], vbf._nd.MEAN, 1.0, -0.25, vbf._nd.SAME),
    ([vbf._args.Box(0, 2**63 - 1, 2**62, "wrap"), vbf._args.Box(4, 3, -1, "constant"),
      vbf._args.Box(31, 2, 0, "mirror")], vbf._nd.SCALED_SUM, 0.5, float("nan"), vbf._nd.VALID),
    ([vbf._args.Box(k, k + 2, 0, "reflect") for k in range(32)], vbf._nd.MEAN, 1.0,
     float("-inf"), vbf._nd.SAME),
]


@pytest.mark.parametrize("boxes, reduce, scale, cval, extent", FILTERS)
def test_filter_descriptions_are_the_library_structure_byte_for_byte(boxes, reduce, scale, cval,
                                                                    extent):
    assert vbf._nd._describe_filter(boxes, reduce, scale, cval, extent) == \
        _structure_of_filter(boxes, reduce, scale, cval, extent)


# Equal argument values of different Python types take different checks; they must give the
# same result, and the same refusals.
CVAL_FORMS = [0.75, np.float64(0.75), np.float32(0.75), 3 / 4, np.longdouble(0.75)]
DTYPE_FORMS = [np.dtype("l"), np.dtype("q"), np.dtype("i8", metadata={"unit": "counts"}),
               np.dtype(">i8"), np.dtype("<i8")]


@pytest.mark.parametrize("function", ["uniform_filter", "uniform_filter1d"])
def test_equal_arguments_of_other_types_give_the_same_results(function):
    call = getattr(vbf, function)
    image = rng(30).integers(-1000, 1000, (6, 7))
    want = call(image.astype(np.int64), 3, mode="constant", cval=0.75)
    for cval in CVAL_FORMS:
        np.testing.assert_array_equal(call(image.astype(np.int64), 3, mode="constant",
                                           cval=cval), want)
    for dtype in DTYPE_FORMS:
        got = call(image.astype(dtype), 3, mode="constant", cval=0.75)
        assert got.dtype == np.int64
        np.testing.assert_array_equal(got, want)
        out = np.empty(image.shape, dtype)
        call(image.astype(np.int64), 3, mode="constant", cval=0.75, output=out)
        np.testing.assert_array_equal(out, want)
    # Fractional constants of a float subclass, and none at all, for a float image.
    floats = image / 8
    np.testing.assert_array_equal(call(floats, 3, mode="constant", cval=np.float64(0.75)),
                                  call(floats, 3, mode="constant", cval=0.75))
    for refused in (np.complex128(0.75), 0.75 + 0j, "0.75", b"0", None):
        with pytest.raises(TypeError, match="cval"):
            call(image, 3, mode="constant", cval=refused)
    for dtype in ("V8", [("a", "<i8")], "U2", "M8[s]"):
        with pytest.raises(RuntimeError, match="not supported"):
            call(np.zeros((6, 7), dtype), 3)
        with pytest.raises(RuntimeError, match="not supported"):
            call(image, 3, output=np.zeros((6, 7), dtype))


SHARING_PAIRS = [
    # (input, output) of memory m, 240 int32
    ("halves", lambda m: (m[:120], m[120:])),
    ("one element in common", lambda m: (m[:120], m[119:239])),
    ("interleaved", lambda m: (m[0::2], m[1::2])),
    ("reversed, disjoint", lambda m: (m[119::-1], m[120:])),
    ("reversed, its lowest in common", lambda m: (m[239:119:-1], m[1:121])),
    ("columns of rows", lambda m: (m.reshape(12, 20)[:, :10], m.reshape(12, 20)[:, 10:])),
    ("bytes inside the elements", lambda m: (m.view(np.uint8)[1:480:4], m[:120])),
    ("other buffers", lambda m: (m[:120], np.zeros(120, np.int32))),
]


@pytest.mark.parametrize("what, views", SHARING_PAIRS, ids=[c[0] for c in SHARING_PAIRS])
def test_the_input_is_copied_exactly_when_it_shares_memory_with_the_output(monkeypatch, what,
                                                                          views):
    libs = vbf._loader.libraries()
    real_filter, sources = libs.velimage_filter_nd, []

    def recorded_filter(source, *arguments):
        sources.append(int.from_bytes(source[:8], "little"))  # the data address
        return real_filter(source, *arguments)

    monkeypatch.setattr(libs, "velimage_filter_nd", recorded_filter)
    a, b = views(np.arange(240, dtype=np.int32))
    want = vbf.uniform_filter(a.copy(), 3, mode="nearest", output=np.empty_like(b))
    vbf.uniform_filter(a, 3, mode="nearest", output=b)
    np.testing.assert_array_equal(b, want)
    copied = sources[-1] != a.__array_interface__["data"][0]
    assert copied == np.shares_memory(a, b)
