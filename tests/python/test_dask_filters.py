"""velboxfilter.dask on the threaded scheduler against the in-memory package on the whole image:
every chunking (chunks shorter and longer than the box, uneven last chunks, irregular chunks)
under every mode gives the in-memory result, bit for bit for integer sources, and for real
sources within a few rounding errors of the in-memory result and of scipy.ndimage."""

import sys
import unittest

try:
    import numpy as np
    import scipy.ndimage
    import dask
    import dask.array as da
except ImportError as error:
    print(f"SKIPPED: {error.name} is not installed (Debian: python3-numpy, python3-scipy, "
          f"python3-dask)")
    sys.exit(77)

import velboxfilter as IN_MEMORY
import velboxfilter.dask as vdask
MODES = ("reflect", "constant", "nearest", "mirror", "wrap")

# (chunks of a 37 x 29 plane, what the case exercises)
CHUNKINGS = [
    ((37, 29), "one chunk"),
    ((16, 11), "uneven last chunks"),
    ((10, 3), "column chunks shorter than most halos"),
    ((6, 4), "every chunk shorter than most halos"),
    (((1, 20, 3, 13), (9, 1, 19)), "irregular chunks, a one-sample chunk"),
]
# (size, origin): odd and even boxes, asymmetric halos, a box longer than the image
BOXES = [(3, 0), (4, 0), (5, (1, -2)), ((6, 1), (2, 0)), ((1, 6), (0, -3)), (15, 0), (40, 0)]


def image(dtype, shape, seed=7):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind in "ui":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)
    return rng.normal(0, 100, size=shape).astype(dtype)


def pad_args(x, size, origin):
    """size and origin for every axis of x, as the in-memory functions take them."""
    sizes = (size, size) if np.isscalar(size) else tuple(size)
    origins = (origin, origin) if np.isscalar(origin) else tuple(origin)
    return (1,) * (x.ndim - 2) + sizes, (0,) * (x.ndim - 2) + origins


def float_tolerance(dtype, source):
    """32 rounding errors of `dtype` at the source's magnitude: the sums are formed in another
    order in each block (and by scipy), so only rounding may differ."""
    return 32 * np.finfo(dtype).eps * float(np.max(np.abs(source)))


class Chunkings(unittest.TestCase):
    def check(self, source, chunks, size, origin, mode, out_dtype, scheduler="threads"):
        x = da.from_array(source, chunks=chunks)
        result = vdask.uniform_filter(x, size, out_dtype, mode=mode, cval=-3.5, origin=origin)
        self.assertEqual(result.chunks, x.chunks)
        self.assertEqual(result.dtype, np.dtype(out_dtype))
        got = result.compute(scheduler=scheduler)
        sizes, origins = pad_args(source, size, origin)
        want = IN_MEMORY.uniform_filter(source, sizes, output=out_dtype, mode=mode, cval=-3.5,
                                        origin=origins)
        if np.dtype(out_dtype).kind in "ui" and source.dtype.kind in "ui":
            np.testing.assert_array_equal(got, want)
        elif np.dtype(out_dtype).kind in "ui":
            # Real sums may round differently in another block; the result is the nearest
            # integer either way, so it differs by at most one.
            np.testing.assert_allclose(got, want, rtol=0, atol=1)
        else:
            tolerance = float_tolerance(out_dtype, source)
            np.testing.assert_allclose(got, want, rtol=0, atol=tolerance)
            scipy_means = scipy.ndimage.uniform_filter(source.astype(np.float64), sizes,
                                                       mode=mode, cval=-3.5, origin=origins)
            np.testing.assert_allclose(got, scipy_means, rtol=0, atol=tolerance)

    def test_integer_planes_bit_for_bit(self):
        # Dask's single-threaded scheduler: the same graph, less overhead for many small cases.
        source = image(np.uint8, (37, 29))
        for chunks, what in CHUNKINGS:
            for mode in MODES:
                for size, origin in BOXES:
                    with self.subTest(chunks=what, mode=mode, size=size, origin=origin):
                        self.check(source, chunks, size, origin, mode, np.uint8, "sync")

    def test_output_types(self):
        # (source type, output type): narrowing with saturation, widening, integers to reals
        # and back; the conversion happens per chunk and must not depend on the chunk's place.
        for in_dtype, out_dtype in [(np.int16, np.int8), (np.uint16, np.int32),
                                    (np.int32, np.uint16), (np.uint8, np.float32),
                                    (np.float64, np.int16)]:
            source = image(in_dtype, (37, 29))
            if np.dtype(in_dtype).kind == "f":
                source *= 1000
            for mode in MODES:
                with self.subTest(in_dtype=np.dtype(in_dtype).name,
                                  out_dtype=np.dtype(out_dtype).name, mode=mode):
                    self.check(source, (16, 11), 4, (0, 1), mode, out_dtype)

    def test_real_planes_within_rounding(self):
        for in_dtype, chunkings in [(np.float32, CHUNKINGS[1:]), (np.float64, CHUNKINGS[1:2])]:
            source = image(in_dtype, (37, 29))
            for chunks, what in chunkings:
                for mode in MODES:
                    for size, origin in BOXES[::2]:
                        with self.subTest(in_dtype=np.dtype(in_dtype).name, chunks=what,
                                          mode=mode, size=size, origin=origin):
                            self.check(source, chunks, size, origin, mode, in_dtype, "sync")

    def test_stack_of_planes(self):
        # Planes are filtered one by one, whatever the chunking along axis 0.
        source = image(np.int32, (5, 23, 17))
        for chunks in [(2, 8, 5), (5, 23, 17), ((1, 4), (20, 3), (2, 15))]:
            for mode in MODES:
                with self.subTest(chunks=chunks, mode=mode):
                    self.check(source, chunks, (7, 4), (0, 1), mode, np.int32)

    def test_numpy_input_is_accepted(self):
        source = image(np.uint8, (12, 9))
        got = vdask.uniform_filter(source, 3).compute()
        np.testing.assert_array_equal(got, IN_MEMORY.uniform_filter(source, (3, 3)))


def exact_box_sums(source, size, mode, cval=0.0):
    """Box sums in exact integer arithmetic (Python ints through object arrays), from the
    source padded by numpy with the mode of the same name."""
    sizes = (1,) * (source.ndim - 2) + ((size, size) if np.isscalar(size) else tuple(size))
    numpy_mode = {"reflect": "symmetric", "mirror": "reflect", "nearest": "edge",
                  "wrap": "wrap", "constant": "constant"}[mode]
    widths = [(s // 2, s - 1 - s // 2) for s in sizes]
    extra = {"constant_values": cval} if mode == "constant" else {}
    padded = np.pad(source.astype(object), widths, mode=numpy_mode, **extra)
    table = padded
    for axis in range(source.ndim):
        table = np.cumsum(table, axis=axis)
        table = np.concatenate([np.zeros_like(np.take(table, [0], axis=axis)), table], axis=axis)
    sums = 0
    for corner in np.ndindex(*(2,) * source.ndim):
        index = tuple(slice(s, s + n) if c else slice(0, n)
                      for c, s, n in zip(corner, sizes, source.shape))
        sign = (-1) ** (source.ndim - sum(corner))
        sums = sums + sign * table[index]
    return sums


class BoxSums(unittest.TestCase):
    def test_default_type_holds_every_sum(self):
        # (source type, size, default output type): the extremes of the source type fill the
        # box, so a narrower output would saturate or wrap.
        for in_dtype, size, out_dtype in [(np.uint8, 15, np.uint16), (np.uint8, 17, np.uint32),
                                          (np.int8, 15, np.int16), (np.uint16, 3, np.uint32),
                                          (np.int32, 3, np.float64),
                                          (np.float32, 3, np.float64)]:
            with self.subTest(in_dtype=np.dtype(in_dtype).name, size=size):
                source = image(in_dtype, (31, 26))
                if np.dtype(in_dtype).kind in "ui":
                    source[:16, :16] = np.iinfo(in_dtype).max
                    source[16:, 10:] = np.iinfo(in_dtype).min
                result = vdask.box_sum(da.from_array(source, chunks=(9, 10)), size, mode="wrap")
                self.assertEqual(result.dtype, np.dtype(out_dtype))
                got = result.compute(scheduler="threads")
                want = exact_box_sums(source, size, "wrap").astype(np.float64)
                if source.dtype.kind == "f":  # means times the area: within rounding
                    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * 100 * size**2)
                else:
                    np.testing.assert_array_equal(got.astype(np.float64), want)

    def test_every_mode_exact(self):
        source = image(np.int16, (2, 19, 23))
        for mode in MODES:
            for chunks in [(1, 6, 7), (2, 19, 23), (1, 3, 4)]:
                with self.subTest(mode=mode, chunks=chunks):
                    got = vdask.box_sum(da.from_array(source, chunks=chunks), (5, 8),
                                        mode=mode, cval=11).compute(scheduler="threads")
                    np.testing.assert_array_equal(
                        got, exact_box_sums(source, (5, 8), mode, 11).astype(np.int64))

    def test_real_sources_keep_non_finite_samples_local(self):
        source = image(np.float64, (30, 24))
        source[12, 5], source[20, 20] = np.nan, np.inf
        finite = np.where(np.isfinite(source), source, 0)
        want = exact_box_sums(finite, (5, 3), "nearest").astype(np.float64)
        spoiled = np.zeros(source.shape, bool)
        spoiled[10:15, 4:7] = True   # the boxes over the NaN
        spoiled[18:23, 19:22] = True  # over the infinity
        for out_dtype, tolerance in [(np.float64, 1e-10), (np.float32, 1e-3), (np.int16, 1)]:
            with self.subTest(out_dtype=np.dtype(out_dtype).name):
                got = vdask.box_sum(da.from_array(source, chunks=(7, 8)), (5, 3), out_dtype,
                                    mode="nearest").compute()
                np.testing.assert_allclose(got[~spoiled], want[~spoiled].astype(out_dtype),
                                           rtol=1e-6 if out_dtype == np.float32 else 0,
                                           atol=tolerance)
                if out_dtype == np.int16:  # NaN and overflow by the conversion rules
                    self.assertTrue((got[10:15, 4:7] == 0).all())
                    self.assertTrue((got[18:23, 19:22] == 32767).all())
                else:
                    self.assertTrue(np.isnan(got[10:15, 4:7]).all())
                    self.assertTrue(np.isposinf(got[18:23, 19:22]).all())

    def test_explicit_integer_type_saturates(self):
        source = np.full((10, 10), 200, np.uint8)
        got = vdask.box_sum(da.from_array(source, chunks=4), 3, np.uint8).compute()
        np.testing.assert_array_equal(got, np.full((10, 10), 255, np.uint8))


class LocalStatistics(unittest.TestCase):
    def test_mean_std_and_sauvola_match_in_memory(self):
        source = image(np.uint8, (45, 38))
        for chunks in [(12, 10), (45, 38), (5, 7)]:
            with self.subTest(chunks=chunks):
                x = da.from_array(source, chunks=chunks)
                for mode in ("reflect", "wrap"):
                    mean, std = vdask.local_mean_std(x, 11, mode=mode)
                    self.assertEqual((mean.chunks, std.chunks), (x.chunks, x.chunks))
                    mean, std = dask.compute(mean, std, scheduler="threads")
                    want_mean, want_std = IN_MEMORY.local_mean_std(source, 11, mode=mode)
                    np.testing.assert_allclose(mean, want_mean, rtol=0, atol=1e-10)
                    np.testing.assert_allclose(std, want_std, rtol=0, atol=1e-6)
                threshold = vdask.threshold_sauvola(x, 11, k=0.3).compute(scheduler="threads")
                np.testing.assert_allclose(
                    threshold, IN_MEMORY.threshold_sauvola(source, 11, k=0.3), rtol=0,
                    atol=1e-6)

    def test_stack_of_float_planes(self):
        source = image(np.float32, (3, 30, 26)) / 100
        x = da.from_array(source, chunks=(2, 9, 13))
        threshold = vdask.threshold_sauvola(x, (7, 5), r=0.5).compute(scheduler="threads")
        np.testing.assert_allclose(threshold, IN_MEMORY.threshold_sauvola(source, (7, 5), r=0.5),
                                   rtol=0, atol=1e-6)


class Refusals(unittest.TestCase):
    def test_bad_arguments(self):
        plane = da.zeros((20, 20), dtype=np.uint8, chunks=5)
        # (call, exception, words of the message)
        cases = [
            (lambda: vdask.uniform_filter(da.zeros(20, chunks=5), 3), ValueError, "1-D"),
            (lambda: vdask.uniform_filter(da.zeros((2, 2, 2, 2), chunks=1), 3), ValueError,
             "4-D"),
            (lambda: vdask.uniform_filter(da.zeros((0, 4), chunks=2), 3), ValueError, "empty"),
            (lambda: vdask.uniform_filter(plane[plane[:, 0] > 0], 3), ValueError, "unknown"),
            (lambda: vdask.uniform_filter(plane, 0), ValueError, "at least 1"),
            (lambda: vdask.uniform_filter(plane, (3, 3, 3)), ValueError, "size"),
            (lambda: vdask.uniform_filter(plane, 4, origin=2), ValueError, "origin 2"),
            (lambda: vdask.uniform_filter(plane, 4, origin=-3), ValueError, "origin -3"),
            (lambda: vdask.uniform_filter(plane, 3, mode="edge"), ValueError, "mode"),
            (lambda: vdask.uniform_filter(plane, 3, np.int64), TypeError, "int64"),
            (lambda: vdask.uniform_filter(da.zeros((3, 9, 9), chunks=3), (2, 3, 3)),
             ValueError, "axis 0"),
            (lambda: vdask.uniform_filter(plane, 13, allow_rechunk=False), vdask.HaloError,
             "chunks of 5 samples"),
            (lambda: vdask.uniform_filter(plane, 10, mode="mirror", allow_rechunk=False),
             vdask.HaloError, "6 samples"),
        ]
        for index, (call, exception, words) in enumerate(cases):
            with self.subTest(case=index, words=words):
                with self.assertRaises(exception) as caught:
                    call()
                self.assertIn(words, str(caught.exception))

    def test_halo_that_fits_needs_no_rechunk(self):
        # A 9-box reaches 4 samples each way: chunks of 4 hold it (5 under mirror). A last
        # chunk shorter than that, the remainder of the axis, is merged with its neighbour for
        # the computation without being asked; the result keeps the input's chunks.
        source = image(np.uint8, (22, 21))
        for chunks, mode in [(4, "reflect"), (5, "mirror"), (((4, 4, 4, 4, 4, 2), 7), "wrap"),
                             (((5, 5, 5, 5, 2), (5, 16)), "mirror")]:
            with self.subTest(chunks=chunks, mode=mode):
                plane = da.from_array(source, chunks=chunks)
                result = vdask.uniform_filter(plane, 9, mode=mode, allow_rechunk=False)
                self.assertEqual(result.chunks, plane.chunks)
                np.testing.assert_array_equal(
                    result.compute(), IN_MEMORY.uniform_filter(source, (9, 9), mode=mode))


if __name__ == "__main__":
    unittest.main()
