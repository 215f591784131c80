"""The ctypes module examples/python/velboxfilter.py against independent computations: exact box
sums with the conversion rules written out in numpy, and scipy.ndimage.uniform_filter for box
means. Run with VELBOXFILTER_LIBRARY naming the library under test."""

import os
import sys
import tempfile
import unittest
from pathlib import Path

try:
    import numpy as np
except ImportError:
    print("SKIPPED: numpy is not installed (Debian: apt-get install python3-numpy)")
    sys.exit(77)

import velboxfilter
from reference import box_sums, convert

LIBRARY = os.environ["VELBOXFILTER_LIBRARY"]
LIB = velboxfilter.Library(LIBRARY)
DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.float32, np.float64]


def random_image(rng, dtype, shape):
    """Random samples of `dtype` over its whole range (integers), or integer and quarter values
    for the float types, so that every box sum is exact in double precision."""
    dtype = np.dtype(dtype)
    if dtype.kind in "ui":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)
    return (rng.integers(-(1 << 22), 1 << 22, size=shape) / 4).astype(dtype)


def expected(image, box, start, out_shape, scale, dtype):
    planes = image if image.ndim == 3 else image[:, :, np.newaxis]
    out = convert(box_sums(planes.astype(np.float64), box, start, out_shape) * scale, dtype)
    return out if image.ndim == 3 else out[:, :, 0]


class EveryElementType(unittest.TestCase):
    # Scales that give box means, exact halves, negative values, saturation at both ends of
    # every type, and infinities in real32.
    SCALES = [None, 0.5, -0.5, 1.0, -3.25, 1e-3, 1e12, -1e12, 1e35]

    def test_random_geometries_match_exact_reference(self):
        rng = np.random.default_rng(20261222)
        for dtype in DTYPES:
            for trial in range(12):
                rows, cols, planes = rng.integers(1, 24, size=3)
                shape = (rows, cols) if trial % 3 == 0 else (rows, cols, planes)
                image = random_image(rng, dtype, shape)
                box = (int(rng.integers(1, rows + 1)), int(rng.integers(1, cols + 1)))
                start = (int(rng.integers(1, rows - box[0] + 2)),
                         int(rng.integers(1, cols - box[1] + 2)))
                room = (rows + 2 - box[0] - start[0], cols + 2 - box[1] - start[1])
                out_shape = None if trial % 2 else tuple(int(rng.integers(0, n + 1)) for n in room)
                scale = self.SCALES[trial % len(self.SCALES)]
                with self.subTest(dtype=np.dtype(dtype).name, shape=shape, box=box, start=start,
                                  out_shape=out_shape, scale=scale):
                    got = LIB.box_filter(image, box, start=start, scale=scale,
                                         out_shape=out_shape)
                    self.assertEqual(got.dtype, np.dtype(dtype))  # the image's type by default
                    want = expected(image, box, start, out_shape,
                                    1.0 / (box[0] * box[1]) if scale is None else scale, dtype)
                    self.assertEqual(got.shape, want.shape)
                    np.testing.assert_array_equal(got, want)

    def test_each_output_type_from_one_image(self):
        rng = np.random.default_rng(7)
        image = rng.integers(0, 256, size=(19, 13, 3)).astype(np.uint8)
        for dtype in DTYPES:
            for scale in (None, 0.5, -2.5, 1e9):
                with self.subTest(dtype=np.dtype(dtype).name, scale=scale):
                    got = LIB.box_filter(image, (4, 3), scale=scale, out_dtype=dtype)
                    want = expected(image, (4, 3), (1, 1), None,
                                    1 / 12 if scale is None else scale, dtype)
                    self.assertEqual(got.dtype, np.dtype(dtype))
                    np.testing.assert_array_equal(got, want)


class BoxMeansAgainstScipy(unittest.TestCase):
    def setUp(self):
        try:
            from scipy.ndimage import uniform_filter
        except ImportError:
            self.fail("scipy.ndimage is needed here (Debian: apt-get install python3-scipy)")
        self.uniform_filter = uniform_filter
        self.rng = np.random.default_rng(1234)

    def valid(self, image, box):
        """uniform_filter keeps the input size; its box for output i starts at i - box // 2,
        so the boxes inside the image are the outputs from box // 2 on."""
        size = box + (1,) * (image.ndim - 2)
        full = self.uniform_filter(image.astype(np.float64), size=size, mode="constant")
        return full[box[0] // 2:box[0] // 2 + image.shape[0] - box[0] + 1,
                    box[1] // 2:box[1] // 2 + image.shape[1] - box[1] + 1]

    def test_real64_means_of_random_data(self):
        for shape in [(40, 31), (33, 50, 3), (9, 64, 4)]:
            for box in [(1, 1), (3, 3), (4, 7), (8, 2), (shape[0], shape[1])]:
                with self.subTest(shape=shape, box=box):
                    image = self.rng.uniform(-1, 1, size=shape)
                    np.testing.assert_allclose(LIB.box_filter(image, box), self.valid(image, box),
                                               rtol=1e-9, atol=1e-12)

    def test_integer_means_round_to_the_nearest(self):
        for dtype in (np.uint8, np.int16, np.int32):
            info = np.iinfo(dtype)
            image = self.rng.integers(info.min, info.max, size=(30, 26, 2), dtype=dtype)
            with self.subTest(dtype=np.dtype(dtype).name):
                got = LIB.box_filter(image, (5, 3))
                self.assertEqual(got.dtype, np.dtype(dtype))
                diff = np.abs(got.astype(np.float64) - self.valid(image, (5, 3)))
                self.assertLessEqual(diff.max(), 0.5 + 1e-6)

    def test_edge_padding_matches_nearest_mode(self):
        """Padding by repeating edge elements (what the PNG host's --same does) gives
        uniform_filter's 'nearest' mode, at the input's size."""
        image = self.rng.uniform(0, 255, size=(23, 37, 3))
        for box in [(5, 5), (4, 6), (1, 9)]:
            with self.subTest(box=box):
                pad = [(b // 2, b - 1 - b // 2) for b in box] + [(0, 0)]
                got = LIB.box_filter(np.pad(image, pad, mode="edge"), box)
                want = self.uniform_filter(image, size=box + (1,), mode="nearest")
                np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-9)


class ArrayHandling(unittest.TestCase):
    def test_memory_layouts_and_views_give_the_same_result(self):
        rng = np.random.default_rng(99)
        base = rng.integers(0, 1000, size=(30, 40, 6)).astype(np.int32)
        views = {
            "C order": np.ascontiguousarray(base[:, :, :3]),
            "Fortran order": np.asfortranarray(base[:, :, :3]),
            "strided": base[::1, ::1, ::2],
            "transposed": np.ascontiguousarray(base[:, :, :3].transpose(1, 0, 2)).transpose(1, 0, 2),
            "reversed": base[::-1, ::-1, :3][::-1, ::-1],
        }
        for name, view in views.items():
            with self.subTest(layout=name):
                image = np.array(view)  # the same values in a fresh C array for the reference
                np.testing.assert_array_equal(
                    LIB.box_filter(view, (3, 5), scale=1),
                    expected(image, (3, 5), (1, 1), None, 1.0, np.int32))

    def test_planes_are_independent(self):
        rng = np.random.default_rng(5)
        image = rng.integers(0, 256, size=(12, 9, 4)).astype(np.uint16)
        both = LIB.box_filter(image, (2, 3), scale=1)
        for k in range(4):
            np.testing.assert_array_equal(both[:, :, k],
                                          LIB.box_filter(image[:, :, k], (2, 3), scale=1))

    def test_other_input_types_give_real64_by_default(self):
        image = np.arange(30, dtype=np.int64).reshape(5, 6)
        got = LIB.box_filter(image, 2)
        self.assertEqual(got.dtype, np.float64)
        np.testing.assert_array_equal(got, expected(image, (2, 2), (1, 1), None, 0.25,
                                                    np.float64))

    def test_rejected_arguments(self):
        image = np.zeros((5, 6))
        cases = [
            (ValueError, dict(box=6)),                       # box taller than the image
            (ValueError, dict(box=(2, 7))),                  # box wider than the image
            (ValueError, dict(box=0)),
            (ValueError, dict(box=(1, 2, 3))),
            (ValueError, dict(box=2, start=(0, 1))),
            (ValueError, dict(box=2, start=(5, 1))),         # no room below the start
            (ValueError, dict(box=2, out_shape=(5, 5))),     # one row too many
            (ValueError, dict(box=2, out_shape=(4, 6))),     # one column too many
            (ValueError, dict(box=2, out_shape=(-1, 2))),
            (TypeError, dict(box=2.5)),
            (TypeError, dict(box=2, out_dtype=np.int64)),
            (TypeError, dict(box=2, out_dtype=np.float16)),
        ]
        for error, kwargs in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                with self.assertRaises(error):
                    LIB.box_filter(image, **kwargs)
        with self.assertRaises(ValueError):
            LIB.box_filter(np.zeros(5), 1)
        with self.assertRaises(TypeError):
            LIB.box_filter(np.zeros((3, 3), dtype=complex), 1)

    def test_largest_and_empty_outputs(self):
        image = np.arange(20.0).reshape(4, 5)
        np.testing.assert_array_equal(LIB.box_filter(image, (4, 5), scale=1), [[image.sum()]])
        self.assertEqual(LIB.box_filter(image, 2, out_shape=(0, 3)).shape, (0, 3))
        self.assertEqual(LIB.box_filter(image, 2, start=(2, 3)).shape, (2, 2))


class FindingTheLibrary(unittest.TestCase):
    def test_explicit_path_and_installation_root(self):
        self.assertEqual(velboxfilter.find_library(LIBRARY), Path(LIBRARY))
        with tempfile.TemporaryDirectory() as root:
            target = Path(root, "bin", "pelkor")
            target.mkdir(parents=True)
            (target / "libvelboxfilter.so").symlink_to(os.path.abspath(LIBRARY))
            lib = velboxfilter.Library(root)
            self.assertEqual(lib.path, target / "libvelboxfilter.so")
            self.assertRegex(lib.version, r"^\d+\.\d+\.\d+\.\d+$")

    def test_environment_variable_of_the_callers_choosing(self):
        os.environ["VBF_TEST_LIBRARY_ELSEWHERE"] = LIBRARY
        try:
            self.assertEqual(velboxfilter.find_library(env="VBF_TEST_LIBRARY_ELSEWHERE"),
                             Path(LIBRARY))
        finally:
            del os.environ["VBF_TEST_LIBRARY_ELSEWHERE"]

    def test_a_missing_library_is_reported_with_where_it_looked(self):
        with self.assertRaisesRegex(FileNotFoundError, "nowhere/libvelboxfilter.so"):
            velboxfilter.Library("/nowhere/libvelboxfilter.so")

    def test_build_tree_is_the_fallback(self):
        source = Path(velboxfilter.__file__).resolve().parents[2]
        built = Path(LIBRARY).resolve()
        if built.parent.parent.parent != source / "build":
            self.skipTest(f"the library under test is not in {source}/build/<preset>")
        found = velboxfilter.find_library(env="VBF_TEST_UNSET_VARIABLE")
        self.assertEqual(found.resolve().parent.parent.parent, source / "build")
        self.assertTrue(found.is_file())

    def test_module_level_function_uses_the_loaded_library(self):
        velboxfilter.load(LIBRARY)
        np.testing.assert_array_equal(velboxfilter.box_filter(np.ones((3, 3)), 2), np.ones((2, 2)))


if __name__ == "__main__":
    unittest.main()
