"""The command line python3 -m velboxfilter.dask: its results against the in-memory filter, and
for each failure the exit status, the message, and that no output (complete-looking or partial)
is left behind."""

import errno
import io
import os
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path
from unittest import mock

try:
    import numpy as np
    import zarr
    import dask  # noqa: F401  (the command line needs it)
except ImportError as error:
    print(f"SKIPPED: {error.name} is not installed (Debian: python3-numpy, python3-zarr, "
          f"python3-dask)")
    sys.exit(77)

import velboxfilter as IN_MEMORY
from velboxfilter.dask import __main__ as cli


class Done:
    """The outcome of one run of the command line: returncode, stdout, stderr."""

    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


def run_cli(*args, cwd):
    """The command line's main() in this process, from directory `cwd` (starting an interpreter
    and importing Dask for every case would take most of the test's time)."""
    out, err = io.StringIO(), io.StringIO()
    here = os.getcwd()
    os.chdir(cwd)
    try:
        with redirect_stdout(out), redirect_stderr(err):
            try:
                status = cli.main([str(a) for a in args])
            except SystemExit as exit:  # argparse's errors
                status = exit.code
    finally:
        os.chdir(here)
    return Done(status, out.getvalue(), err.getvalue())


def run_process(*args, cwd):
    """The command line as users start it: python3 -m velboxfilter.dask."""
    return subprocess.run([sys.executable, "-m", "velboxfilter.dask", *map(str, args)],
                          cwd=cwd, capture_output=True, text=True, timeout=120)


def box_sums(image, size, origin, mode, dtype):
    """Box sums by the in-memory package, from one summed-area table of the whole image."""
    pad = [(s // 2 + o, s - 1 - s // 2 - o) for s, o in zip(size, origin)]
    table = IN_MEMORY.integral_image(image, mode=mode, pad=pad)
    return table.box_filter(size, origin=origin, scale=1.0, dtype=dtype)


def leftovers(directory, name):
    """Temporary stores of the output `name` left in `directory`."""
    return sorted(p.name for p in Path(directory).iterdir() if p.name.startswith(f".{name}."))


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velboxfilter-dask-cli-")
        cls.dir = Path(cls.tmp.name)
        rng = np.random.default_rng(3)
        cls.image = rng.integers(0, 256, size=(70, 45), dtype=np.uint8)
        z = zarr.open_array(str(cls.dir / "in.zarr"), mode="w", shape=cls.image.shape,
                            chunks=(16, 20), dtype=np.uint8)
        z[:] = cls.image
        z.attrs["units"] = "counts"
        cls.stack = rng.integers(-1000, 1000, size=(3, 30, 20), dtype=np.int16)
        group = zarr.open_group(str(cls.dir / "group.zarr"), mode="w")
        group.create_dataset("scans/raw", data=cls.stack, chunks=(1, 9, 20))
        zarr.open_array(str(cls.dir / "line.zarr"), mode="w", shape=(50,), chunks=(10,),
                        dtype=np.uint8)
        z = zarr.open_array(str(cls.dir / "thin.zarr"), mode="w", shape=cls.image.shape,
                            chunks=(4, 45), dtype=np.uint8)
        z[:] = cls.image

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assert_output(self, name, want):
        out = zarr.open_array(str(self.dir / name), mode="r")
        np.testing.assert_array_equal(out[:], want)
        self.assertEqual(out.dtype, want.dtype)
        self.assertEqual(leftovers(self.dir, name), [])
        return out

    def test_results(self):
        image, stack = self.image, self.stack
        # (arguments, output name, expected array)
        cases = [
            (["in.zarr", "means.zarr", "--size", "15"], "means.zarr",
             IN_MEMORY.uniform_filter(image, (15, 15), mode="reflect")),
            (["in.zarr", "sums.zarr", "--size", "4,7", "--filter", "sum", "--mode", "wrap",
              "--origin", "1,-2"], "sums.zarr",
             box_sums(image, (4, 7), (1, -2), "wrap", np.uint16)),
            (["group.zarr", "stack.zarr", "--component", "scans/raw", "--size", "5",
              "--mode", "constant", "--cval", "-7", "--dtype", "float32"], "stack.zarr",
             IN_MEMORY.uniform_filter(stack, (1, 5, 5), output=np.float32, mode="constant",
                                      cval=-7)),
            # Chunks shorter than the halo: each output chunk reads its window from several.
            (["thin.zarr", "rechunked.zarr", "--size", "15", "--mode", "mirror"],
             "rechunked.zarr", IN_MEMORY.uniform_filter(image, (15, 15), mode="mirror")),
        ]
        for args, name, want in cases:
            with self.subTest(args=" ".join(args)):
                done = run_cli(*args, cwd=self.dir)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("100% Completed", done.stdout)
                if want.dtype.kind == "f":
                    out = zarr.open_array(str(self.dir / name), mode="r")
                    np.testing.assert_allclose(out[:], want, rtol=1e-6, atol=1e-3)
                else:
                    out = self.assert_output(name, want)
                source = zarr.open(str(self.dir / args[0]), mode="r", path=None if
                                   "--component" not in args else "scans/raw")
                self.assertEqual(out.chunks, source.chunks)

    def test_overwrite_replaces_only_with_a_complete_store(self):
        name = "replaced.zarr"
        for size in (3, 9):
            done = run_cli("in.zarr", name, "--size", size, "--overwrite", cwd=self.dir)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assert_output(name, IN_MEMORY.uniform_filter(self.image, (size, size)))
        self.assertEqual(leftovers(self.dir, name), [])

    def test_failures(self):
        (self.dir / "existing.zarr").mkdir(exist_ok=True)
        (self.dir / "existing.zarr" / "keep").write_text("old")
        (self.dir / "a-file").write_text("not a directory")
        # (arguments, exit status, words of the message, output that must not exist)
        cases = [
            (["missing.zarr", "o.zarr", "--size", "3"], 1, "missing.zarr: no such Zarr store",
             "o.zarr"),
            (["line.zarr", "o.zarr", "--size", "3"], 1, "1-D with shape (50,)", "o.zarr"),
            (["group.zarr", "o.zarr", "--size", "3"], 1, "--component (arrays: scans/raw)",
             "o.zarr"),
            (["group.zarr", "o.zarr", "--size", "3", "--component", "scans/cooked"], 1,
             "not a Zarr array", "o.zarr"),
            (["in.zarr", "existing.zarr", "--size", "3"], 1,
             "existing.zarr: already exists (--overwrite", None),
            (["in.zarr", "a-file/o.zarr", "--size", "3"], 1, "cannot create the output",
             "a-file/o.zarr"),
            (["in.zarr", "o.zarr", "--size", "3", "--origin", "2"], 1, "origin 2", "o.zarr"),
            (["in.zarr", "o.zarr", "--size", "3", "--mode", "edge"], 2, "invalid choice",
             "o.zarr"),
            (["in.zarr", "o.zarr"], 2, "--size", "o.zarr"),
            (["in.zarr", "o.zarr", "--size", "3", "--workers", "2", "--scheduler", "x:1"], 2,
             "not allowed with", "o.zarr"),
        ]
        for args, status, words, absent in cases:
            with self.subTest(args=" ".join(args)):
                done = run_cli(*args, cwd=self.dir)
                self.assertEqual(done.returncode, status, done.stderr)
                # One line (after argparse's usage, for bad arguments).
                lines = done.stderr.strip().splitlines()
                self.assertTrue(lines[-1].startswith("python3 -m velboxfilter.dask: error: "))
                self.assertIn(words, lines[-1])
                if status == 1:
                    self.assertEqual(len(lines), 1, done.stderr)
                if absent:
                    self.assertFalse((self.dir / absent).exists())
                    self.assertEqual(leftovers(self.dir, Path(absent).name), [])
        self.assertEqual((self.dir / "existing.zarr" / "keep").read_text(), "old")

    def test_entry_point(self):
        # Success, a failure and a bad argument through python3 -m velboxfilter.dask itself.
        done = run_process("in.zarr", "entry.zarr", "--size", "7", cwd=self.dir)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("100% Completed", done.stdout)
        self.assert_output("entry.zarr", IN_MEMORY.uniform_filter(self.image, 7))
        for args, status, words in [(["missing.zarr", "o.zarr", "--size", "3"], 1,
                                     "no such Zarr store"),
                                    (["in.zarr", "o.zarr", "--size", "x"], 2, "--size")]:
            done = run_process(*args, cwd=self.dir)
            self.assertEqual(done.returncode, status, done.stderr)
            self.assertIn(words, done.stderr.strip().splitlines()[-1])
        self.assertFalse((self.dir / "o.zarr").exists())

    def test_write_failure_leaves_no_output(self):
        # The disk fills up after a few chunks have been written: in this process, so that
        # the store's writes can be made to fail.
        real_setitem = zarr.storage.DirectoryStore.__setitem__
        written = []

        def fill_up(store, key, value):
            if not key.endswith((".zarray", ".zattrs")):
                written.append(key)
                if len(written) > 3:
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            real_setitem(store, key, value)

        for extra in ([], ["--overwrite"]):
            with self.subTest(extra=extra):
                written.clear()
                target = self.dir / ("full.zarr" if not extra else "replaced-full.zarr")
                if extra:
                    self.assertEqual(run_cli("in.zarr", target.name, "--size", 3,
                                             cwd=self.dir).returncode, 0)
                err = io.StringIO()
                with mock.patch.object(zarr.storage.DirectoryStore, "__setitem__", fill_up), \
                        redirect_stdout(io.StringIO()), redirect_stderr(err):
                    status = cli.main([str(self.dir / "in.zarr"), str(target), "--size", "5",
                                       *extra])
                self.assertEqual(status, 1)
                self.assertIn("No space left on device", err.getvalue())
                self.assertIn("no output written", err.getvalue())
                self.assertGreater(len(written), 3)
                self.assertEqual(leftovers(self.dir, target.name), [])
                if extra:  # the previous output is still there, unchanged
                    self.assert_output(target.name, IN_MEMORY.uniform_filter(self.image, (3, 3)))
                else:
                    self.assertFalse(target.exists())


if __name__ == "__main__":
    unittest.main()
