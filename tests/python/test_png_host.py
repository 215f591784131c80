"""The PNG host examples/boxfilter_png: its output against an independent computation, and its
refusals. Run with VELBOXFILTER_PNG_HOST naming the built host. The refusals need no numpy; the
value checks are skipped, with a message, where numpy is absent."""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

import png_files
from png_files import GREY, GREY_ALPHA, PALETTE, RGB, RGBA

try:
    import numpy as np
    from reference import box_sums, convert
except ImportError:
    np = None

HOST = os.path.abspath(os.environ["VELBOXFILTER_PNG_HOST"])
needs_numpy = unittest.skipIf(np is None, "numpy is not installed (apt-get install python3-numpy)")


def run(args, cwd):
    return subprocess.run([HOST, *args], cwd=cwd, capture_output=True, text=True, timeout=120)


class Refusals(unittest.TestCase):
    """Every error exits non-zero with a message naming the problem and leaves no file."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = Path(self.dir.name)
        rows = [[(r * 6 + c) * 9 for c in range(6)] for r in range(4)]  # 4 rows x 6 columns
        png_files.write_png(self.path / "small.png", rows)
        (self.path / "notes.png").write_text("not an image\n")
        whole = png_files.png_bytes(rows)
        (self.path / "cut.png").write_bytes(whole[:len(whole) - 20])  # IDAT cut short
        png_files.write_png(self.path / "deep.png", [[1000, 2000], [3000, 4000]], bit_depth=16)

    def tearDown(self):
        self.dir.cleanup()

    CASES = [
        # (arguments, exit status, message)
        (["missing.png"], 1, r"cannot open .*missing\.png: No such file"),
        (["notes.png"], 1, r"notes\.png is not a PNG file"),
        (["cut.png"], 1, r"cut\.png: damaged PNG file"),
        (["deep.png"], 1, r"deep\.png has 16 bits per sample"),
        (["small.png", "--box", "5"], 1, r"the 5x5 box is larger than the image \(4 rows x 6"),
        (["small.png", "--box", "2,7"], 1, r"the 2x7 box is larger than the image"),
        (["small.png", "--box", "5,2", "--same"], 1, r"the 5x2 box is larger than the image"),
        (["small.png", "--box", "2", "--start", "4,1"], 1, r"start 4,1 leaves no room"),
        (["small.png", "--box", "0"], 2, r"bad box size '0'"),
        (["small.png", "--box", "3x3"], 2, r"bad box size '3x3'"),
        (["small.png", "--box", "3,"], 2, r"bad box size '3,'"),
        (["small.png", "--start", "0,1"], 2, r"bad start index '0,1'"),
        (["small.png", "--start", "2"], 2, r"bad start index '2'"),
        (["small.png", "--scale", "half"], 2, r"bad scale 'half'"),
        (["small.png", "--scale", "inf"], 2, r"bad scale 'inf'"),
        (["small.png", "--type", "float16"], 2, r"unknown output type 'float16'"),
        (["small.png", "--frobnicate"], 2, r"unknown option '--frobnicate'"),
        (["small.png", "--box"], 2, r"option '--box' needs a value"),
        (["small.png", "other.png"], 2, r"unexpected argument 'other\.png'"),
        (["small.png", "-b", "2", "-o", "no/such/dir/out.png"], 1, r"cannot write no/such/dir/out\.png"),
        (["small.png", "-b", "2", "-o", "small.png"], 1, r"the outputs must not overwrite the input"),
        (["small.png", "-b", "2", "--raw", "small.png"], 1, r"the outputs must not overwrite the input"),
        (["small.png", "-b", "2", "--raw", "no/dir/v.bin"], 1, r"cannot write no/dir/v\.bin"),
    ]

    def test_refusals(self):
        before = sorted(p.name for p in self.path.iterdir())
        small = (self.path / "small.png").read_bytes()
        for args, status, message in self.CASES:
            with self.subTest(args=" ".join(args)):
                result = run(args, self.path)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertRegex(result.stderr, r"^boxfilter_png: " + message)
                self.assertEqual(result.stdout, "")
                self.assertEqual(sorted(p.name for p in self.path.iterdir()), before)
                self.assertEqual((self.path / "small.png").read_bytes(), small)

    def test_help_describes_the_options(self):
        result = run(["--help"], self.path)
        self.assertEqual(result.returncode, 0)
        for option in ("--box", "--start", "--scale", "--type", "--same", "--output", "--raw"):
            self.assertIn(option, result.stdout)
        self.assertEqual(sorted(p.name for p in self.path.iterdir()),
                         ["cut.png", "deep.png", "notes.png", "small.png"])


def decode(path):
    rows, cols, channels, samples = png_files.read_png(path)
    return np.frombuffer(samples, dtype=np.uint8).reshape(rows, cols, channels)


def read_raw(path, dtype, rows, cols, channels):
    """The --raw file: column-major planes, one per channel."""
    return np.fromfile(path, dtype=dtype).reshape((rows, cols, channels), order="F")


@needs_numpy
class Results(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = Path(self.dir.name)
        self.rng = np.random.default_rng(42)

    def tearDown(self):
        self.dir.cleanup()

    def host(self, *args):
        result = run(list(args), self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def means(self, pixels, box, start=(1, 1), same=False, scale=None):
        """The reference: box sums of the samples (edge-extended for --same) times the scale."""
        pixels = pixels.astype(np.float64)
        if same:
            pixels = np.pad(pixels, [(b // 2, b - 1 - b // 2) for b in box] + [(0, 0)],
                            mode="edge")
        scale = 1.0 / (box[0] * box[1]) if scale is None else scale
        return box_sums(pixels, box, start) * scale

    def test_colour_types(self):
        """Every kind of 8-bit input, as the samples it decodes to, filtered channel by channel."""
        rows, cols = 13, 17
        grey = self.rng.integers(0, 256, size=(rows, cols, 1))
        rgba = self.rng.integers(0, 256, size=(rows, cols, 4))
        palette = [tuple(int(v) for v in self.rng.integers(0, 256, 3)) for _ in range(16)]
        index = self.rng.integers(0, 16, size=(rows, cols))
        alpha = [int(v) for v in self.rng.integers(0, 256, 16)]
        two_bit = self.rng.integers(0, 4, size=(rows, cols, 1))
        cases = {
            # name: (write_png arguments, the samples the host should see)
            "grey": (dict(rows=grey[:, :, 0].tolist(), color_type=GREY), grey),
            "grey+alpha": (dict(rows=rgba[:, :, :2].tolist(), color_type=GREY_ALPHA),
                           rgba[:, :, :2]),
            "RGB": (dict(rows=rgba[:, :, :3].tolist(), color_type=RGB), rgba[:, :, :3]),
            "RGBA": (dict(rows=rgba.tolist(), color_type=RGBA), rgba),
            "palette": (dict(rows=index.tolist(), color_type=PALETTE, palette=palette),
                        np.array(palette)[index]),
            "palette+tRNS": (dict(rows=index.tolist(), color_type=PALETTE, palette=palette,
                                  trns=alpha),
                             np.dstack([np.array(palette)[index], np.array(alpha)[index]])),
            "2-bit grey": (dict(rows=two_bit[:, :, 0].tolist(), color_type=GREY, bit_depth=2),
                           two_bit * 85),
        }
        for name, (kwargs, samples) in cases.items():
            with self.subTest(input=name):
                png_files.write_png(self.path / "in.png", **kwargs)
                want = self.means(samples, (3, 4))
                self.host("in.png", "--box", "3,4", "--type", "real64", "--raw", "v.bin")
                np.testing.assert_array_equal(
                    read_raw(self.path / "v.bin", np.float64, rows - 2, cols - 3,
                             samples.shape[2]), want)
                self.host("in.png", "--box", "3,4", "-o", "out.png")
                np.testing.assert_array_equal(decode(self.path / "out.png"),
                                              convert(want, np.uint8))

    def test_options(self):
        pixels = self.rng.integers(0, 256, size=(21, 30, 3))
        png_files.write_png(self.path / "in.png", pixels.tolist(), color_type=RGB)
        cases = [
            # (arguments, box, start, same, scale, type)
            ([], (9, 9), (1, 1), False, None, np.uint8),
            (["-b", "4,7"], (4, 7), (1, 1), False, None, np.uint8),
            (["-b", "5", "--same"], (5, 5), (1, 1), True, None, np.uint8),
            (["-b", "4,6", "--same", "-t", "real32"], (4, 6), (1, 1), True, None, np.float32),
            (["-b", "3", "-s", "4,2"], (3, 3), (4, 2), False, None, np.uint8),
            (["-b", "2", "-k", "1", "-t", "uint16"], (2, 2), (1, 1), False, 1.0, np.uint16),
            (["-b", "2", "-k", "0.5"], (2, 2), (1, 1), False, 0.5, np.uint8),  # halves, 255s
            (["-b", "3,2", "-k", "-0.125", "-t", "int8"], (3, 2), (1, 1), False, -0.125, np.int8),
            (["-b", "6", "-k", "1e6", "-t", "int32"], (6, 6), (1, 1), False, 1e6, np.int32),
            (["-b", "2", "-k", "-1", "-t", "uint32"], (2, 2), (1, 1), False, -1.0, np.uint32),
            (["-b", "7,1", "-t", "int16", "--same", "-s", "2,3"], (7, 1), (2, 3), True, None,
             np.int16),
        ]
        for args, box, start, same, scale, dtype in cases:
            with self.subTest(args=" ".join(args)):
                want = convert(self.means(pixels, box, start, same, scale), dtype)
                out = self.host("in.png", *args, "--raw", "v.bin", "-o", "out.png")
                got = read_raw(self.path / "v.bin", dtype, *want.shape)
                np.testing.assert_array_equal(got, want)
                view = decode(self.path / "out.png")
                self.assertEqual(view.shape, want.shape)
                if dtype == np.uint8:
                    np.testing.assert_array_equal(view, want)
                else:
                    # scaled for viewing: a monotone map of the values onto 0..255
                    shown = re.search(r"values (\S+)\.\.(\S+) shown as 0\.\.255", out)
                    self.assertIsNotNone(shown, out)
                    self.assertEqual((float(shown[1]), float(shown[2])),
                                     (want.min(), want.max()))
                    order = np.argsort(got, axis=None, kind="stable")
                    self.assertTrue(np.all(np.diff(view.ravel()[order].astype(int)) >= 0))
                    if want.max() > want.min():
                        self.assertEqual((view.min(), view.max()), (0, 255))

    def test_default_output_names_sit_beside_the_input(self):
        pixels = self.rng.integers(0, 256, size=(12, 12, 1))
        (self.path / "sub").mkdir()
        png_files.write_png(self.path / "sub" / "in.png", pixels[:, :, 0].tolist())
        for args, name in [([], "in-box9.png"), (["-b", "3,5"], "in-box3x5.png"),
                           (["-b", "2", "--same", "-t", "int16"], "in-box2-same-int16.png")]:
            with self.subTest(args=" ".join(args)):
                out = self.host("sub/in.png", *args)
                self.assertTrue((self.path / "sub" / name).is_file())
                self.assertIn(str((self.path / "sub" / name).resolve()), out)

    def test_without_input_filters_the_generated_pattern(self):
        out = self.host()
        pattern, blurred = self.path / "pattern.png", self.path / "pattern-box9.png"
        self.assertIn(f"input   {pattern.resolve()} (generated test pattern)", out)
        self.assertIn(f"output  {blurred.resolve()}", out)
        source = decode(pattern)
        self.assertGreater(source.shape[0], 100)
        # fine detail: neighbouring pixels differ strongly somewhere
        self.assertGreater(np.abs(np.diff(source.astype(int), axis=1)).max(), 200)
        np.testing.assert_array_equal(decode(blurred),
                                      convert(self.means(source, (9, 9)), np.uint8))
        self.assertEqual(sorted(p.name for p in self.path.iterdir()),
                         ["pattern-box9.png", "pattern.png"])


if __name__ == "__main__":
    unittest.main()
