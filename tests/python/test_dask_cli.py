"""The command line python3 -m velboxfilter.dask: its results against the in-memory filter; for
each failure the exit status, the message, and that no output (complete-looking or temporary)
is left behind and the input is intact; the input and output compared as files; the input's
chunks changing, vanishing or damaged during a run; the ending signals at several moments."""

import errno
import io
import os
import shutil
import signal
import subprocess
import sys
from contextlib import redirect_stderr, redirect_stdout
from pathlib import Path
from unittest import mock

import pytest

np = pytest.importorskip("numpy")
zarr = pytest.importorskip("zarr")
pytest.importorskip("dask")

import velboxfilter as IN_MEMORY  # noqa: E402
from velboxfilter.dask import __main__ as cli  # noqa: E402
from velboxfilter.dask import _cli_chunks, _cli_output, _cli_tasks  # noqa: E402

PREFIX = "python3 -m velboxfilter.dask: "
DRIVER = Path(__file__).with_name("dask_cli_driver.py")


class Done:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


@pytest.fixture(autouse=True)
def restore_signal_handlers():
    """main() installs handlers for the ending signals; each test gets the previous ones
    back."""
    saved = {s: signal.getsignal(s) for s in _cli_output.ENDING_SIGNALS}
    yield
    for s, handler in saved.items():
        signal.signal(s, handler)


def run_cli(*args, cwd):
    """The command line's main() in this process, from directory `cwd` (an interpreter and
    Dask's import per case would take most of the test's time)."""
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


def run_process(command, cwd, timeout=60):
    return subprocess.run([sys.executable, *map(str, command)], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


def box_sums(image, size, origin, mode, dtype):
    """Box sums by the in-memory package, from one summed-area table of the whole image."""
    pad = [(s // 2 + o, s - 1 - s // 2 - o) for s, o in zip(size, origin)]
    table = IN_MEMORY.integral_image(image, mode=mode, pad=pad)
    return table.box_filter(size, origin=origin, scale=1.0, dtype=dtype)


def leftovers(directory):
    """Temporary directories or files of outputs left anywhere below `directory`."""
    found = []
    for here, dirs, files in os.walk(directory):
        found += [os.path.join(here, n) for n in dirs + files
                  if ".partial-" in n or ".old-" in n or ".write-" in n]
    return found


def snapshot(path):
    """Every file below `path` with its bytes: the input is intact when this is unchanged."""
    path = Path(path)
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*"))
            if p.is_file()}


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    d = tmp_path_factory.mktemp("dask-cli")
    rng = np.random.default_rng(3)
    image = rng.integers(0, 256, size=(70, 45), dtype=np.uint8)
    z = zarr.open_array(str(d / "in.zarr"), mode="w", shape=image.shape, chunks=(16, 20),
                        dtype=np.uint8)
    z[:] = image
    z.attrs["units"] = "counts"
    stack = rng.integers(-1000, 1000, size=(3, 30, 20), dtype=np.int16)
    group = zarr.open_group(str(d / "group.zarr"), mode="w")
    group.create_dataset("scans/raw", data=stack, chunks=(1, 9, 20))
    group.create_dataset("scans/other", data=stack[:1], chunks=(1, 9, 20))
    volume = rng.random((9, 23, 17))
    zarr.open_array(str(d / "volume.zarr"), mode="w", shape=volume.shape, chunks=(4, 6, 5),
                    dtype=np.float64)[:] = volume
    zarr.open_array(str(d / "thin.zarr"), mode="w", shape=image.shape, chunks=(4, 45),
                    dtype=np.uint8)[:] = image
    # Chunks as nested directories (keys 0/1), as Zarr's dimension_separator '/' stores them.
    zarr.open_array(str(d / "nested.zarr"), mode="w", shape=image.shape, chunks=(9, 8),
                    dtype=np.uint8, dimension_separator="/")[:] = image
    big = (rng.random((40, 33)) * 1000).astype(">f8")
    zarr.open_array(str(d / "big-endian.zarr"), mode="w", shape=big.shape, chunks=(13, 11),
                    dtype=">f8")[:] = big
    # A sparse store: chunk 1.1 was never written (Zarr reads it as the fill value).
    sparse = zarr.open_array(str(d / "sparse.zarr"), mode="w", shape=(20, 20), chunks=(10, 10),
                             dtype=np.uint8, fill_value=7)
    sparse[:10, :] = 200
    sparse[10:, :10] = 100
    zarr.open_array(str(d / "complex.zarr"), mode="w", shape=(8, 8), chunks=(4, 4),
                    dtype=np.complex128)[:] = rng.random((8, 8)) + 1j * rng.random((8, 8))
    zarr.open_array(str(d / "dates.zarr"), mode="w", shape=(8, 8), chunks=(4, 4),
                    dtype="M8[s]")
    wide = rng.integers(-2**62, 2**62, size=(12, 10), dtype=np.int64).astype(">i8")
    zarr.open_array(str(d / "wide.zarr"), mode="w", shape=wide.shape, chunks=(5, 4),
                    dtype=">i8")[:] = wide
    zarr.open_array(str(d / "line.zarr"), mode="w", shape=(0,), chunks=(10,), dtype=np.uint8)
    return d, image, stack, volume, big


def test_results(data):
    d, image, stack, volume, big = data
    sparse = zarr.open_array(str(d / "sparse.zarr"), mode="r")[:]
    # (arguments, output array path, expected array, expected chunks or None for the input's)
    cases = [
        (["in.zarr", "means.zarr", "--size", "15"], "means.zarr",
         IN_MEMORY.uniform_filter(image, 15), None),
        (["in.zarr", "sums.zarr", "--size", "4,7", "--filter", "sum", "--mode", "wrap",
          "--origin", "1,-2"], "sums.zarr", box_sums(image, (4, 7), (1, -2), "wrap", np.uint16),
         None),
        # An array inside a group, named by its path; a stack filtered plane by plane.
        (["group.zarr/scans/raw", "stack.zarr", "--size", "1,5,5", "--mode", "constant",
          "--cval", "-7", "--dtype", "int32"], "stack.zarr",
         IN_MEMORY.uniform_filter(stack, (1, 5, 5), output=np.int32, mode="constant", cval=-7),
         None),
        # A 3-D volume with a size and a mode per axis; new output chunks, no compressor, and
        # a component of a new store (created with its groups).
        (["volume.zarr", "new.zarr/smooth/volume", "--size", "1,5,4", "--mode",
          "wrap,mirror,mirror", "--origin", "0,1,-1", "--chunks", "9,7,3", "--compressor",
          "none"], "new.zarr/smooth/volume",
         IN_MEMORY.uniform_filter(volume, (1, 5, 4), mode="mirror", origin=(0, 1, -1)),
         (9, 7, 3)),
        # --axes; into an existing group, beside the input.
        (["group.zarr/scans/raw", "group.zarr/scans/smooth", "--axes", "2,1", "--size",
          "3,6", "--mode", "nearest", "--compressor", "zstd:level=1"], "group.zarr/scans/smooth",
         IN_MEMORY.uniform_filter(stack, (1, 6, 3), mode="nearest"), None),
        # Chunks far shorter than the box's halo.
        (["thin.zarr", "thin-out.zarr", "--size", "15", "--mode", "mirror"], "thin-out.zarr",
         IN_MEMORY.uniform_filter(image, 15, mode="mirror"), None),
        # Big-endian inputs (FITS files are), int64 and complex samples.
        (["big-endian.zarr", "native.zarr", "--size", "5,3"], "native.zarr",
         IN_MEMORY.uniform_filter(big.astype("<f8"), (5, 3)), None),
        (["wide.zarr", "wide-out.zarr", "--size", "3", "--mode", "nearest"], "wide-out.zarr",
         IN_MEMORY.uniform_filter(zarr.open_array(str(d / "wide.zarr"))[:].astype("<i8"), 3,
                                  mode="nearest"), None),
        (["complex.zarr", "complex-out.zarr", "--size", "3"], "complex-out.zarr",
         IN_MEMORY.uniform_filter(zarr.open_array(str(d / "complex.zarr"))[:], 3), None),
        (["nested.zarr", "nested-out.zarr", "--size", "3,4", "--chunks", "20,20"],
         "nested-out.zarr", IN_MEMORY.uniform_filter(image, (3, 4)), (20, 20)),
        # A pool of processes of this command.
        (["in.zarr", "processes.zarr", "--size", "6,5", "--scheduler", "processes",
          "--workers", "2"], "processes.zarr", IN_MEMORY.uniform_filter(image, (6, 5)), None),
        # A chunk absent from the start is the fill value, as Zarr reads it.
        (["sparse.zarr", "sparse-out.zarr", "--size", "3"], "sparse-out.zarr",
         IN_MEMORY.uniform_filter(sparse, 3), None),
    ]
    for args, name, want, chunks in cases:
        done = run_cli(*args, cwd=d)
        assert done.returncode == 0, (args, done.stderr)
        assert done.stderr == ""
        assert "100% Completed" in done.stdout
        out = zarr.open_array(str(d / name), mode="r")
        assert out.dtype.newbyteorder("=") == want.dtype.newbyteorder("=")
        if want.dtype.kind == "f":
            np.testing.assert_allclose(out[:], want, rtol=1e-12, atol=1e-9)
        else:
            np.testing.assert_array_equal(out[:], want)
        source = zarr.open_array(str(d / args[0]), mode="r")
        assert out.chunks == (chunks or source.chunks), args
    # The buffers the tasks' threads kept are dropped with the run.
    assert _cli_chunks._buffers == {}
    assert zarr.open_array(str(d / "means.zarr"), mode="r").attrs["units"] == "counts"
    # A new output directory has the permissions of any new directory (not mkdtemp's 0700).
    mask = os.umask(0)
    os.umask(mask)
    for name in ("means.zarr", "new.zarr", "group.zarr/scans/smooth"):
        assert (d / name).stat().st_mode & 0o777 == 0o777 & ~mask, name
    assert zarr.open_array(str(d / "new.zarr/smooth/volume")).compressor is None
    assert zarr.open_array(str(d / "group.zarr/scans/smooth")).compressor.codec_id == "zstd"
    assert sorted(zarr.open_group(str(d / "group.zarr/scans")).array_keys()) == [
        "other", "raw", "smooth"]
    assert zarr.open_group(str(d / "new.zarr"), mode="r")["smooth"]["volume"].shape == \
        volume.shape
    assert leftovers(d) == []


def test_tasks_cover_every_output_chunk_once():
    # (shape, chunks, bytes per task, parallelism): single chunks, grouped small chunks, uneven
    # last chunks, one task per worker at most.
    cases = [((70, 45), (16, 20), 1 << 20, 2), ((100, 100, 7), (3, 5, 7), 4096, 1),
             ((1000, 999), (10, 10), 1 << 30, 8), ((5,), (2,), 1, 4), ((64, 64), (64, 64), 1, 1)]
    for shape, chunks, target, parallelism in cases:
        regions = cli.task_regions(shape, chunks, target, 1, parallelism)
        count = np.zeros(shape, np.int32)
        for region in regions:
            index = tuple(slice(a, b) for a, b in region)
            count[index] += 1
            for (a, b), c, n in zip(region, chunks, shape):
                assert a % c == 0 and (b % c == 0 or b == n), (shape, region)
        assert (count == 1).all(), (shape, chunks)
        # Small chunks are grouped, but never into fewer than three tasks per worker.
        chunk_count = int(np.prod([-(-n // c) for n, c in zip(shape, chunks)]))
        assert len(regions) >= min(chunk_count, 3 * parallelism), (shape, len(regions))


def test_chunks_read_and_written_as_zarr_does(tmp_path):
    # The command line's own chunk reader and writer against Zarr's indexing: every codec
    # path (Blosc with each shuffle, whose halo rows alone are decoded; another codec; none),
    # multi-byte and big-endian samples, a missing chunk (the fill value), edge chunks; and
    # arrays in layouts it leaves to Zarr.
    import numcodecs
    from velboxfilter.dask import _store
    source = np.random.default_rng(5).integers(-2**31, 2**31, (45, 38)).astype(">i4")
    cases = [  # (compressor, dtype, order, whether the reader takes it)
        (numcodecs.Blosc("lz4", 5, numcodecs.Blosc.NOSHUFFLE), "u1", "C", True),
        (numcodecs.Blosc("zstd", 3, numcodecs.Blosc.SHUFFLE), ">i4", "C", True),
        (numcodecs.Blosc("lz4", 5, numcodecs.Blosc.BITSHUFFLE), "<f8", "C", True),
        (numcodecs.Zlib(1), "<u2", "C", True),
        (None, ">i4", "C", True),
        (numcodecs.Blosc(), "<u2", "F", False),
    ]
    windows = [(slice(0, 45), slice(0, 38)), (slice(7, 12), slice(0, 38)),
               (slice(9, 33), slice(5, 38)), (slice(40, 45), slice(10, 20))]
    for n, (compressor, dtype, order, taken) in enumerate(cases):
        path = str(tmp_path / f"in{n}.zarr")
        z = zarr.open_array(path, mode="w", shape=source.shape, chunks=(10, 12), dtype=dtype,
                            compressor=compressor, order=order, fill_value=-3 if
                            np.dtype(dtype).kind in "if" else 7)
        z[:] = source.astype(dtype)
        del z.store["1.2"]  # absent: the fill value
        store = _cli_tasks.ReadStore(path, _store.listing(path), f"in{n}")
        array = zarr.open_array(store=store, mode="r")
        store.check = _cli_tasks.frame_check(array)
        for index in windows:
            window = np.full([s.stop - s.start for s in index], 99, array.dtype)
            assert _cli_chunks.read_window(array, store, index, ".", window) == taken
            if taken:
                np.testing.assert_array_equal(window, array[index], err_msg=str((n, index)))
        # Written back chunk by chunk over a band of whole chunks and the edge: as Zarr reads.
        out_path = str(tmp_path / f"out{n}.zarr")
        zarr.create(shape=source.shape, chunks=(10, 12), dtype=dtype, compressor=compressor,
                    order=order, store=out_path, write_empty_chunks=True)
        output = _cli_tasks.WriteStore(out_path)
        target = zarr.open_array(store=output, mode="r+")
        values = array[:]
        for region in (((0, 20), (0, 38)), ((20, 45), (0, 38))):
            part = values[tuple(slice(a, b) for a, b in region)]
            assert _cli_chunks.write_chunks(target, output, region, part, ".") == taken
            if not taken:
                target[tuple(slice(a, b) for a, b in region)] = part
        np.testing.assert_array_equal(zarr.open_array(out_path, mode="r")[:], values)
        # A value of another type is left to Zarr's indexing, which converts it.
        assert not _cli_chunks.write_chunks(target, output, ((0, 10), (0, 12)),
                                            values[:10, :12].astype("<f4"), ".")


def test_axes_are_printed_before_the_run(data):
    d = data[0]
    done = run_cli("group.zarr/scans/raw", "axes.zarr", "--size", "1,5,3", cwd=d)
    assert done.returncode == 0, done.stderr
    first = done.stdout.split("[")[0]
    assert "box means over axes 1, 2 (axis 1: size 5, mode reflect; axis 2: size 3" in first
    assert "not filtered: axis 0" in first


def test_overwrite_replaces_only_with_a_complete_store(data):
    d, image = data[0], data[1]
    exchange = _cli_output.renameat2

    def no_exchange(source, target, flags):
        if flags == 2:
            raise OSError(errno.EINVAL, "no RENAME_EXCHANGE here")
        return exchange(source, target, flags)

    # The swap in one call, then the fallback (aside, then into place) of file systems
    # without it.
    for size, patch in ((3, None), (9, no_exchange), (5, None)):
        with mock.patch.object(_cli_output, "renameat2", patch or exchange):
            done = run_cli("in.zarr", "replaced.zarr", "--size", size, "--overwrite", cwd=d)
        assert done.returncode == 0, done.stderr
        if size == 3:  # the replaced output's permissions are kept
            (d / "replaced.zarr").chmod(0o750)
        else:
            assert (d / "replaced.zarr").stat().st_mode & 0o777 == 0o750
        np.testing.assert_array_equal(zarr.open_array(str(d / "replaced.zarr"))[:],
                                      IN_MEMORY.uniform_filter(image, size))
        assert leftovers(d) == []


def test_fallback_replacement_rolls_back(data):
    # Without RENAME_EXCHANGE the old output is renamed aside first; when the new one then
    # cannot be renamed into place, the old one comes back.
    d = data[0]
    assert run_cli("in.zarr", "kept.zarr", "--size", 3, cwd=d).returncode == 0
    before = snapshot(d / "kept.zarr")
    real_rename = os.rename

    def failing(source, target, *a, **k):
        if ".partial-" in str(source):
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return real_rename(source, target, *a, **k)

    def no_exchange(source, target, flags):
        raise OSError(errno.ENOSYS, "no renameat2")

    with mock.patch.object(_cli_output, "renameat2", no_exchange), \
            mock.patch.object(_cli_output.os, "rename", failing):
        done = run_cli("in.zarr", "kept.zarr", "--size", 7, "--overwrite", cwd=d)
    assert done.returncode == 1
    assert "no output written" in done.stderr
    assert snapshot(d / "kept.zarr") == before
    assert leftovers(d) == []


def test_failures(data):
    d = data[0]
    (d / "plain-dir").mkdir(exist_ok=True)
    (d / "plain-dir" / "keep").write_text("old")
    (d / "a-file").write_text("not a directory")
    if not (d / "link.zarr").exists():
        (d / "link.zarr").symlink_to("elsewhere.zarr")
    zarr.open_array(str(d / "existing.zarr"), mode="w", shape=(2, 2), chunks=(2, 2))
    protected = {p: snapshot(d / p) for p in ("plain-dir", "group.zarr", "existing.zarr")}
    # (arguments, exit status, words of the message, output that must not exist)
    cases = [
        (["missing.zarr", "o.zarr", "--size", "3"], 1, "missing.zarr: no such Zarr store",
         "o.zarr"),
        (["line.zarr", "o.zarr", "--size", "3"], 1, "the array is empty", "o.zarr"),
        (["group.zarr", "o.zarr", "--size", "3"], 1, "(arrays: scans/other, scans/raw",
         "o.zarr"),
        (["group.zarr/scans/cooked", "o.zarr", "--size", "3"], 1, "no such Zarr store",
         "o.zarr"),
        (["group.zarr", "o.zarr", "--size", "3", "--component", "scans/cooked"], 1,
         "not a Zarr array", "o.zarr"),
        (["in.zarr", "existing.zarr", "--size", "3"], 1,
         "existing.zarr: already exists (--overwrite", None),
        (["in.zarr", "group.zarr", "--size", "3", "--overwrite"], 1,
         "is a Zarr group; only an existing Zarr array is replaced", None),
        (["in.zarr", "plain-dir", "--size", "3", "--overwrite"], 1,
         "a directory that is no Zarr array", None),
        (["in.zarr", "link.zarr", "--size", "3"], 1, "is a symbolic link", None),
        (["in.zarr", "existing.zarr/sub", "--size", "3"], 1,
         "is a Zarr array, not a group to write into", None),
        (["in.zarr", "a-file/o.zarr", "--size", "3"], 1, "a-file is not a directory", None),
        (["in.zarr", "o.zarr", "--size", "3", "--origin", "2"], 1,
         "in.zarr (2-D, uint8): invalid origin: origin 2 is outside a box of 3", "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "2", "--origin", "0,1"], 1,
         "origin 1 is outside a box of 2", "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "3,3,3"], 1,
         "size: sequence argument must have length equal to input rank (2 axes), not 3",
         "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "3", "--axes", "2"], 1,
         "axis 2 is out of bounds for array of dimension 2", "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "3", "--axes", "1,-1"], 1, "axes must be unique",
         "o.zarr"),
        (["dates.zarr", "o.zarr", "--size", "3"], 1, "dates.zarr (2-D, datetime64[s]):",
         "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "3", "--dtype", "complex64"], 1,
         "array type complex64 not supported for a real input", "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "3", "--chunks", "4,4,4"], 1,
         "--chunks takes one value or one per axis (2), got 3", "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "3.5"], 2, "expected integers", "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "3", "--mode", "edge"], 2, "invalid choice",
         "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "3", "--compressor", "snappy"], 2,
         "unknown compressor 'snappy'", "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "3", "--compressor", "zstd:level"], 2,
         "KEY=VALUE", "o.zarr"),
        (["in.zarr", "o.zarr"], 2, "--size", "o.zarr"),
        (["in.zarr", "o.zarr", "--size", "3", "--workers", "2", "--scheduler", "tcp://x:1"],
         2, "not allowed with --scheduler ADDRESS", "o.zarr"),
    ]
    for args, status, words, absent in cases:
        done = run_cli(*args, cwd=d)
        assert done.returncode == status, (args, done.stderr)
        lines = done.stderr.strip().splitlines()
        assert lines[-1].startswith(PREFIX + "error: "), args
        assert words in lines[-1], (args, lines[-1])
        if status == 1:
            assert len(lines) == 1, done.stderr
        if absent:
            assert not (d / absent).exists()
    for path, files in protected.items():
        assert snapshot(d / path) == files, path
    assert not os.path.lexists(d / "elsewhere.zarr")
    assert leftovers(d) == []


def test_input_and_output_compared_as_files(tmp_path):
    # Each way of naming the input (or a directory holding it, or one inside it) as the
    # output is refused, and everything is left as it was.
    rng = np.random.default_rng(9)
    group = zarr.open_group(str(tmp_path / "grp.zarr"), mode="w")
    group.create_dataset("img", data=rng.integers(0, 256, (20, 20), dtype=np.uint8),
                         chunks=(10, 10))
    group.create_dataset("sibling", data=np.ones((4, 4), np.uint8))
    zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=(20, 20), chunks=(10, 10),
                    dtype=np.uint8)[:] = 5
    (tmp_path / "here").symlink_to(".")
    (tmp_path / "alias.zarr").symlink_to("in.zarr")
    before = snapshot(tmp_path)
    cases = [  # (arguments before --size, words)
        (["in.zarr", "here/in.zarr"], "is the input"),
        (["in.zarr", "./in.zarr/"], "is the input"),
        (["alias.zarr", "in.zarr"], "is the input"),
        (["grp.zarr/img", "grp.zarr"], "contains the input"),
        (["grp.zarr", "here/grp.zarr", "--component", "img"], "contains the input"),
        (["grp.zarr/img", "here/grp.zarr/img"], "is the input"),
        (["in.zarr", "in.zarr/inner"], "lies inside the input"),
        (["here/grp.zarr/img", "grp.zarr/img/deeper/out"], "lies inside the input"),
    ]
    for args, words in cases:
        done = run_cli(*args, "--size", "3", "--overwrite", cwd=tmp_path)
        assert done.returncode == 1, (args, done.stderr)
        assert words in done.stderr, (args, done.stderr)
        assert snapshot(tmp_path) == before, args
    # A sibling in the same group is another array: allowed.
    done = run_cli("grp.zarr/img", "grp.zarr/smooth", "--size", "3", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert leftovers(tmp_path) == []


def run_with_change(d, change, *args):
    """main() with `change(d)` done when the first task starts (the tasks run on threads of
    this process)."""
    real = _cli_tasks.run_task
    changed = []

    def first_task_changes(job, region, expected):
        if not changed:
            changed.append(True)
            change(d)
        return real(job, region, expected)

    with mock.patch.object(_cli_tasks, "run_task", first_task_changes):
        return run_cli(*args, "--scheduler", "threads", "--workers", "1", cwd=d)


def test_input_changed_during_the_run(tmp_path):
    image = np.arange(40 * 40, dtype=np.uint16).reshape(40, 40)

    def fresh():
        shutil.rmtree(tmp_path / "in.zarr", ignore_errors=True)
        zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=image.shape,
                        chunks=(10, 10), dtype=np.uint16)[:] = image

    def overwrite_bytes(name):
        def change(d):
            with open(d / "in.zarr" / name, "r+b") as f:
                f.seek(40)
                f.write(b"\xff" * 20)
        return change

    def remove(name):
        return lambda d: os.unlink(d / "in.zarr" / name)

    def truncate(name):
        return lambda d: os.truncate(d / "in.zarr" / name, 30)

    def add_file(d):
        (d / "in.zarr" / "9.9").write_bytes(b"")

    # (change when the first task starts, words of the message). The first task reads the
    # chunks 0.0 to 1.1 (its own chunk and its halo), the last one 3.3.
    cases = [
        (remove("0.0"), "chunk 0.0 vanished during the run"),
        (truncate("1.1"), "chunk 1.1 changed during the run"),
        (remove("3.3"), "chunk 3.3 vanished during the run"),
        (overwrite_bytes("3.3"), "chunk 3.3 changed during the run"),
        (add_file, "in.zarr changed during the run (added: 9.9)"),
        (lambda d: shutil.rmtree(d / "in.zarr"), "vanished during the run"),
    ]
    for change, words in cases:
        fresh()
        done = run_with_change(tmp_path, change, "in.zarr", "out.zarr", "--size", "3")
        assert done.returncode == 1, (words, done.stdout, done.stderr)
        assert words in done.stderr, done.stderr
        assert "no output written" in done.stderr
        assert not (tmp_path / "out.zarr").exists()
        assert leftovers(tmp_path) == []


def test_rewritten_after_its_read_is_found_at_the_end(tmp_path):
    # A chunk rewritten after every task has read it: the listing at the end finds it.
    image = np.arange(40 * 40, dtype=np.uint16).reshape(40, 40)
    zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=image.shape, chunks=(10, 10),
                    dtype=np.uint16)[:] = image
    def late_change(self, replace):
        raise AssertionError("the output must not be put in place")

    from velboxfilter.dask import _cli_compute
    real_threads = _cli_compute.run_threads

    def then_rewrite(*a, **k):
        real_threads(*a, **k)
        z = zarr.open_array(str(tmp_path / "in.zarr"), mode="r+")
        z[0, 0] = 1

    with mock.patch.object(_cli_compute, "run_threads", then_rewrite), \
            mock.patch.object(_cli_output.Partial, "put_in_place", late_change):
        done = run_cli("in.zarr", "out.zarr", "--size", "3", cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert "in.zarr changed during the run (rewritten: 0.0); no output written" in done.stderr
    assert not (tmp_path / "out.zarr").exists() and leftovers(tmp_path) == []


def test_damaged_chunk_is_named(tmp_path):
    # Damage done before the run (the listing matches): each codec's way of failing, named.
    image = np.random.default_rng(1).random((30, 30)).astype(np.float32)

    def truncate(path):
        os.truncate(path, 25)

    def garbage(path):
        path.write_bytes(b"\x28\xb5\x2f\xfd" + bytes(range(60)))

    def pad(path):
        path.write_bytes(path.read_bytes() + b"\0" * 8)

    cases = [  # (compressor, damage, words)
        (None, truncate, "chunk 2.1 is damaged (25 bytes stored for a chunk of 400)"),
        ("blosc", truncate, "chunk 2.1 is damaged (its Blosc header gives"),
        ("blosc", pad, "chunk 2.1 is damaged (its Blosc header gives"),
        ("zstd", garbage, "chunk 2.1 cannot be decoded"),
        ("zlib", truncate, "chunk 2.1 cannot be decoded"),
    ]
    import numcodecs
    for compressor, damage, words in cases:
        shutil.rmtree(tmp_path / "in.zarr", ignore_errors=True)
        codec = None if compressor is None else numcodecs.get_codec({"id": compressor})
        zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=image.shape,
                        chunks=(10, 10), dtype=np.float32, compressor=codec)[:] = image
        damage(tmp_path / "in.zarr" / "2.1")
        done = run_cli("in.zarr", "out.zarr", "--size", "3", cwd=tmp_path)
        assert done.returncode == 1, (compressor, done.stderr)
        assert "in.zarr: " + words in done.stderr, (compressor, done.stderr)
        assert not (tmp_path / "out.zarr").exists() and leftovers(tmp_path) == []


def test_late_writes_cannot_recreate_a_removed_output(tmp_path):
    # A task still running when the run was stopped writes after its output directory was
    # removed: the write fails instead of creating the directory again.
    directory = tmp_path / ".out.zarr.partial-x"
    directory.mkdir()
    store = _cli_tasks.WriteStore(str(directory))
    store["0.0"] = b"chunk"
    store["0/1"] = b"nested"
    assert store["0.0"] == b"chunk" and store["0/1"] == b"nested"
    assert sorted(store) == ["0.0", "0/1"]
    shutil.rmtree(directory)
    for key in ("1.0", "1/0"):
        with pytest.raises(_cli_tasks.OutputGone):
            store[key] = b"late"
    assert not directory.exists()


def test_write_failure_leaves_no_output(data):
    # The disk fills up after a few chunks have been written.
    d = data[0]
    real_setitem = _cli_tasks.WriteStore.__setitem__
    written = []

    def fill_up(store, key, value):
        written.append(key)
        if len(written) > 3:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        real_setitem(store, key, value)

    for extra in ([], ["--overwrite"]):
        written.clear()
        target = "full.zarr" if not extra else "replaced-full.zarr"
        if extra:
            assert run_cli("in.zarr", target, "--size", 3, cwd=d).returncode == 0
            before = snapshot(d / target)
        with mock.patch.object(_cli_tasks.WriteStore, "__setitem__", fill_up):
            done = run_cli("in.zarr", target, "--size", "5", "--scheduler", "threads",
                           "--workers", "1", *extra, cwd=d)
        assert done.returncode == 1
        assert "No space left on device" in done.stderr
        assert "no output written" in done.stderr
        assert len(written) > 3
        assert leftovers(d) == []
        if extra:
            assert snapshot(d / target) == before
        else:
            assert not (d / target).exists()


def test_entry_point(data):
    # Success, a failure and a bad argument through python3 -m velboxfilter.dask itself.
    d, image = data[0], data[1]
    done = run_process(["-m", "velboxfilter.dask", "in.zarr", "entry.zarr", "--size", "7"], d)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    np.testing.assert_array_equal(zarr.open_array(str(d / "entry.zarr"))[:],
                                  IN_MEMORY.uniform_filter(image, 7))
    for args, status, words in [(["missing.zarr", "o.zarr", "--size", "3"], 1,
                                 "no such Zarr store"),
                                (["in.zarr", "o.zarr", "--size", "x"], 2, "--size")]:
        done = run_process(["-m", "velboxfilter.dask", *args], d)
        assert done.returncode == status, done.stderr
        assert words in done.stderr.strip().splitlines()[-1]
    assert not (d / "o.zarr").exists()


@pytest.fixture(scope="module")
def signal_data(tmp_path_factory):
    d = tmp_path_factory.mktemp("dask-cli-signals")
    image = np.random.default_rng(4).integers(0, 256, size=(64, 64), dtype=np.uint8)
    zarr.open_array(str(d / "in.zarr"), mode="w", shape=image.shape, chunks=(16, 16),
                    dtype=np.uint8)[:] = image
    return d, image


def test_ending_signals(signal_data):
    """SIGINT, SIGTERM and SIGHUP during the run, once every task is done, just before the
    output is put in place, inside the swap just before and just after the rename: either the
    previous output or the new, complete one, nothing else, and a message that says which."""
    d, image = signal_data
    old, new = IN_MEMORY.uniform_filter(image, 3), IN_MEMORY.uniform_filter(image, 5)
    # (moment, --overwrite, whether the new output ends up in place)
    moments = [("slow", True, False), ("slow", False, False), ("computed", True, False),
               ("commit", False, True), ("swap", True, True), ("after", True, True)]
    for signame in ("SIGINT", "SIGTERM", "SIGHUP"):
        signum = getattr(signal, signame)
        for moment, overwrite, replaced in moments:
            case = (signame, moment, overwrite)
            target = d / "out.zarr"
            shutil.rmtree(target, ignore_errors=True)
            if overwrite:
                assert run_cli("in.zarr", "out.zarr", "--size", 3, cwd=d).returncode == 0
            command = [DRIVER, moment, signame, "--", "in.zarr", "out.zarr", "--size", "5",
                       "--scheduler", "threads", "--workers", "2"]
            command += ["--overwrite"] if overwrite else []
            if moment == "slow":
                process = subprocess.Popen([sys.executable, *map(str, command)], cwd=d,
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True)
                try:
                    # The driver's line and the command line's three lines printed just
                    # before the tasks start.
                    for _ in range(4):
                        process.stdout.readline()
                    process.send_signal(signum)
                    _, err = process.communicate(timeout=60)
                finally:
                    process.kill()
                status = process.returncode
            else:
                done = run_process(command, d)
                status, err = done.returncode, done.stderr
            assert status == 128 + signum, (case, err)
            assert "Traceback" not in err, (case, err)
            if replaced:
                assert "after the output was complete: out.zarr is the new output" in err, \
                    (case, err)
                np.testing.assert_array_equal(zarr.open_array(str(target))[:], new)
            elif overwrite:
                assert "no output written: out.zarr is the previous output, unchanged" in err, \
                    (case, err)
                np.testing.assert_array_equal(zarr.open_array(str(target))[:], old)
            else:
                assert "no output written" in err, (case, err)
                assert not target.exists(), case
            assert leftovers(d) == [], case


def test_only_reports_of_writes_to_closed_comms_are_dropped(caplog):
    # asyncio reports a task whose exception nobody retrieved when the task is collected; the
    # command line drops that report for writes to connections closed with the cluster, and
    # keeps every other report.
    import asyncio
    import gc
    import logging
    from distributed.comm.core import CommClosedError
    from velboxfilter.dask import _cli_tasks

    _cli_tasks.quiet_closed_comm_reports()
    _cli_tasks.quiet_closed_comm_reports()  # installed once, however often asked

    async def fail(error):
        raise error

    def reports(error):
        caplog.clear()
        loop = asyncio.new_event_loop()
        try:
            task = loop.create_task(fail(error))
            loop.run_until_complete(asyncio.sleep(0.01))
            assert task.done()
        finally:
            loop.close()
        del task
        gc.collect()
        return [r for r in caplog.records if "never retrieved" in r.getMessage()]

    with caplog.at_level("ERROR", logger="asyncio"):
        assert reports(CommClosedError()) == []
        kept = reports(ValueError("a real failure"))
    assert len(kept) == 1 and isinstance(kept[0].exc_info[1], ValueError)
    assert sum(isinstance(f, _cli_tasks._ClosedCommReports)
               for f in logging.getLogger("asyncio").filters) == 1
