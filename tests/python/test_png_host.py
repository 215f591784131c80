"""The PNG host examples/boxfilter_png: its output against an independent computation, its
refusals, and what signals, the file size limit and full disks leave behind. Run by pytest with
VELBOXFILTER_PNG_HOST naming the built host. The refusals need no numpy; the value checks are
skipped, with a message, where numpy is absent."""

import errno
import os
import re
import signal
import stat
import struct
import subprocess
import time
import zlib
from pathlib import Path

import pytest

import png_files
from png_files import GREY, GREY_ALPHA, PALETTE, RGB, RGBA

try:
    import numpy as np
    from reference import box_sums, convert
except ImportError:
    np = None
try:
    from scipy import ndimage
except ImportError:
    ndimage = None

HOST = os.path.abspath(os.environ["VELBOXFILTER_PNG_HOST"])
# A library that, preloaded, makes the host's renames onto $FAIL_RENAME_TO fail.
FAILING_RENAME = os.environ.get("VELBOXFILTER_FAILING_RENAME")
needs_numpy = pytest.mark.skipif(np is None,
                                 reason="numpy is not installed (apt-get install python3-numpy)")
needs_failing_rename = pytest.mark.skipif(FAILING_RENAME is None,
                                          reason="VELBOXFILTER_FAILING_RENAME is not set")


def run(args, cwd, **kwargs):
    return subprocess.run([HOST, *args], cwd=cwd, capture_output=True, text=True, timeout=120,
                          **kwargs)


def snapshot(directory):
    """Every entry below `directory`: a file's bytes, a link's target, or the kind of entry."""
    entries = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = Path(root) / name
            mode = path.lstat().st_mode
            if stat.S_ISLNK(mode):
                entries[str(path)] = ("link", os.readlink(path))
            elif stat.S_ISREG(mode):
                entries[str(path)] = ("file", path.read_bytes())
            else:
                entries[str(path)] = ("kind", stat.S_IFMT(mode))
    return entries


def names(directory):
    return sorted(p.name for p in directory.iterdir())


def declared_png(width, height, color_type):
    """A PNG whose header declares width x height 8-bit samples, followed by a few rows of data:
    enough to read the header, far too little to decode."""
    header = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    data = zlib.compress(bytes(1 + width * png_files.CHANNELS[color_type]))
    return (b"\x89PNG\r\n\x1a\n" + png_files.chunk(b"IHDR", header)
            + png_files.chunk(b"IDAT", data) + png_files.chunk(b"IEND", b""))


def joined(cases):
    """pytest ids for cases whose first member is a list of arguments."""
    return [" ".join(case[0]) or "(none)" for case in cases]


# ------------------------------------------------------------------------------------------
# Every error exits non-zero with a message naming the problem and leaves no file.

@pytest.fixture
def refusal_dir(tmp_path):
    rows = [[(r * 6 + c) * 9 for c in range(6)] for r in range(4)]  # 4 rows x 6 columns
    png_files.write_png(tmp_path / "small.png", rows)
    (tmp_path / "notes.png").write_text("not an image\n")
    whole = png_files.png_bytes(rows)
    (tmp_path / "cut.png").write_bytes(whole[:len(whole) - 20])  # IDAT cut short
    png_files.write_png(tmp_path / "deep.png", [[1000, 2000], [3000, 4000]], bit_depth=16)
    return tmp_path


REFUSALS = [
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
    (["small.png", "--scale", "half"], 2, r"bad scale 'half': expected a number"),
    (["small.png", "--scale", "inf"], 2, r"bad scale 'inf': expected a finite number"),
    (["small.png", "--scale", "1e-400"], 2,
     r"bad scale '1e-400': out of range: not zero, but nearer zero than the smallest"),
    (["small.png", "--scale", "-2e400"], 2,
     r"bad scale '-2e400': out of range: beyond the largest finite double"),
    (["small.png", "--scale", "0x1p-1080"], 2, r"bad scale '0x1p-1080': out of range"),
    (["small.png", "--type", "float16"], 2, r"unknown output type 'float16'"),
    (["small.png", "--frobnicate"], 2, r"unknown option '--frobnicate'"),
    (["small.png", "--box"], 2, r"option '--box' needs a value"),
    (["small.png", "other.png"], 2, r"unexpected argument 'other\.png'"),
    (["small.png", "--mode", "reflect"], 2, r"--mode applies only with --same"),
    (["small.png", "--same", "--mode", "edge"], 2, r"unknown mode 'edge'"),
    (["small.png", "--same", "-m", "symmetric"], 2, r"unknown mode 'symmetric'"),
    (["small.png", "--same", "--cval", "3"], 2,
     r"--cval applies only with --same --mode constant"),
    (["small.png", "--same", "-m", "wrap", "--cval", "3"], 2, r"--cval applies only with"),
    (["small.png", "--same", "-m", "constant", "--cval", "nan"], 2,
     r"bad constant value 'nan'"),
    (["small.png", "--same", "-m", "constant", "--cval", "1x"], 2,
     r"bad constant value '1x': expected a number"),
    (["small.png", "--same", "-m", "constant", "--cval", "1e999"], 2,
     r"bad constant value '1e999': out of range: beyond the largest finite double"),
    (["small.png", "--same", "--mode"], 2, r"option '--mode' needs a value"),
    (["small.png", "-b", "2", "-o", "no/such/dir/out.png"], 1, r"cannot write no/such/dir/out\.png"),
    (["small.png", "-b", "2", "-o", "small.png"], 1, r"the output small\.png is the input file"),
    (["small.png", "-b", "2", "--raw", "small.png"], 1,
     r"the raw output small\.png is the input file"),
    (["small.png", "-b", "2", "--raw", "no/dir/v.bin"], 1, r"cannot write no/dir/v\.bin"),
]


@pytest.mark.parametrize("args, status, message", REFUSALS, ids=joined(REFUSALS))
def test_refusals(refusal_dir, args, status, message):
    before = names(refusal_dir)
    small = (refusal_dir / "small.png").read_bytes()
    result = run(args, refusal_dir)
    assert result.returncode == status, result.stderr
    assert re.search(r"^boxfilter_png: " + message, result.stderr), result.stderr
    assert result.stdout == ""
    assert names(refusal_dir) == before
    assert (refusal_dir / "small.png").read_bytes() == small


def test_help_describes_the_options(refusal_dir):
    result = run(["--help"], refusal_dir)
    assert result.returncode == 0
    for option in ("--box", "--start", "--scale", "--type", "--same", "--mode", "--cval",
                   "--output", "--raw", "--pattern", "--max-memory"):
        assert option in result.stdout
    assert names(refusal_dir) == ["cut.png", "deep.png", "notes.png", "small.png"]


# ------------------------------------------------------------------------------------------
# No run replaces its input, writes one output over the other, replaces something that is not
# a regular file, or leaves a half-written or half-committed result.

@pytest.fixture
def safety_dir(tmp_path):
    rows = [[(r * 7 + c * 3) % 256 for c in range(8)] for r in range(6)]
    png_files.write_png(tmp_path / "in.png", rows)
    (tmp_path / "sub").mkdir()
    (tmp_path / "outdir").mkdir()
    (tmp_path / "old.bin").write_bytes(b"raw values kept from before\n")
    (tmp_path / "old.png").write_bytes(b"an older output\n")
    (tmp_path / "link.png").symlink_to("in.png")
    (tmp_path / "old-link.png").symlink_to("old.png")
    os.link(tmp_path / "in.png", tmp_path / "hard.png")
    os.mkfifo(tmp_path / "fifo")
    # A device node of our own (a copy of /dev/null's numbers) where we may create one: a
    # faulty host then replaces only this copy, never the system's.
    try:
        os.mknod(tmp_path / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pass
    return tmp_path


def refused(directory, args, message, cwd=None):
    before = snapshot(directory)
    result = run(["-b", "2", *args], cwd or directory)
    assert result.returncode == 1, result.stderr
    assert re.search(r"^boxfilter_png: " + message, result.stderr), result.stderr
    assert result.stdout == ""
    assert snapshot(directory) == before


SAME_AS_INPUT = r"the output .* is the input file"
SAME_FILES = [
    # (arguments, message)
    (["in.png", "-o", "./in.png"], SAME_AS_INPUT),
    (["in.png", "-o", "{dir}/in.png"], SAME_AS_INPUT),
    (["in.png", "-o", "sub/../in.png"], SAME_AS_INPUT),
    (["link.png", "-o", "in.png"], SAME_AS_INPUT),
    (["in.png", "-o", "hard.png"], SAME_AS_INPUT),
    (["in.png", "--raw", "./in.png"], r"the raw output .* is the input file"),
    (["in.png", "-o", "out.png", "--raw", "./out.png"],
     r"the raw output \./out\.png is the same file as the output"),
    (["in.png", "-o", "sub/../new.png", "--raw", "{dir}/new.png"],
     r"the raw output .* is the same file as the output"),
    (["in.png", "-o", "old.png", "--raw", "./old.png"], r"the raw output .* same file"),
]


@pytest.mark.parametrize("args, message", SAME_FILES, ids=joined(SAME_FILES))
def test_outputs_that_are_the_input_or_each_other(safety_dir, args, message):
    refused(safety_dir, [a.format(dir=safety_dir) for a in args], message)


NOT_REGULAR = [
    (["-o", "outdir"], r"outdir is a directory"),
    (["-o", "fifo"], r"fifo is not a regular file"),
    (["-o", "null"], r"null is not a regular file"),
    (["--raw", "null"], r"null is not a regular file"),
    (["-o", "old-link.png"], r"old-link\.png is a symbolic link"),
    (["--raw", "old-link.png"], r"old-link\.png is a symbolic link"),
    (["-o", "outdir", "--raw", "old.bin"], r"outdir is a directory"),
    (["-o", "sub/"], r"sub/ is a directory"),
    (["-o", "missing/"], r"cannot write missing/"),
]


@pytest.mark.parametrize("args, message", NOT_REGULAR, ids=joined(NOT_REGULAR))
def test_outputs_that_are_not_regular_files(safety_dir, args, message):
    if "null" in args and not (safety_dir / "null").exists():
        pytest.skip("creating a device node needs privileges")
    refused(safety_dir, ["in.png", *args], message)


def test_inputs_that_are_not_files(safety_dir):
    refused(safety_dir, ["sub"], r"sub is a directory")


def test_existing_outputs_are_replaced_together(safety_dir):
    result = run(["in.png", "-b", "2", "-o", "old.png", "--raw", "old.bin"], safety_dir)
    assert result.returncode == 0, result.stderr
    assert png_files.read_png(safety_dir / "old.png")[:3] == (5, 7, 1)
    assert (safety_dir / "old.bin").stat().st_size == 5 * 7
    # only the two outputs changed, and no temporary file is left behind
    assert names(safety_dir) == sorted(
        ["fifo", "hard.png", "in.png", "link.png", "old-link.png", "old.bin", "old.png",
         "outdir", "sub"] + (["null"] if (safety_dir / "null").exists() else []))


def rename_preloaded(**variables):
    """The environment of a host run with the failing-rename library preloaded."""
    return dict(os.environ, LD_PRELOAD=FAILING_RENAME,
                # the sanitizer runtime of a sanitized host need not come first
                ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0", **variables)


# renameat2 as the kernel offers it, and as on a file system without its flags (the host then
# moves replaced files aside with rename and creates new ones with link)
RENAMEAT2 = [pytest.param({}, id="renameat2"), pytest.param({"NO_RENAMEAT2": "1"},
                                                            id="no renameat2")]


@needs_failing_rename
@pytest.mark.parametrize("system", RENAMEAT2)
@pytest.mark.parametrize("png, raw, failing", [
    # (output, raw, the name whose rename fails)
    ("old.png", "old.bin", "old.png"),
    ("new.png", "new.bin", "new.png"),
    ("new.png", "old.bin", "new.png"),
    ("old.png", "new.bin", "old.png"),
    ("old.png", "old.bin", "old.bin"),
])
def test_a_failed_output_takes_the_other_back(safety_dir, system, png, raw, failing):
    """The raw file lands first; when the PNG then cannot, the raw file is taken back and
    whatever it replaced is restored."""
    before = snapshot(safety_dir)
    result = run(["in.png", "-b", "2", "-o", png, "--raw", raw], safety_dir,
                 env=rename_preloaded(FAIL_RENAME_TO=failing, **system))
    assert result.returncode == 1, result.stderr
    assert re.search(rf"^boxfilter_png: cannot write {failing}: Input/output error",
                     result.stderr), result.stderr
    assert result.stdout == ""
    assert snapshot(safety_dir) == before


@needs_failing_rename
def test_without_renameat2(safety_dir):
    """Outputs and the pattern land as with renameat2: replaced files and new ones, nothing
    left beside them, and an existing file never replaced by the pattern."""
    env = rename_preloaded(NO_RENAMEAT2="1")
    result = run(["in.png", "-b", "2", "-o", "old.png", "--raw", "new.bin"], safety_dir, env=env)
    assert result.returncode == 0, result.stderr
    assert png_files.read_png(safety_dir / "old.png")[:3] == (5, 7, 1)
    assert (safety_dir / "new.bin").stat().st_size == 5 * 7
    result = run(["--pattern", "sub/p.png"], safety_dir, env=env)
    assert result.returncode == 0, result.stderr
    assert names(safety_dir / "sub") == ["p-box9.png", "p.png"]
    before = snapshot(safety_dir)
    result = run(["--pattern", "old.bin"], safety_dir, env=env)
    assert (result.returncode, snapshot(safety_dir)) == (1, before), result.stderr
    assert ".boxfilter-" not in " ".join(before)


@needs_numpy
def test_interrupted_while_writing(safety_dir):
    """A signal sent from outside while the host writes its outputs removes their temporary
    files; the files they were to replace stay as they were."""
    rng = np.random.default_rng(7)
    rows, cols = 3000, 4000  # noisy RGB: encoding the output takes a while
    pixels = rng.integers(0, 256, size=(rows, cols * 3), dtype=np.uint8)
    raw = np.hstack([np.zeros((rows, 1), np.uint8), pixels]).tobytes()
    header = struct.pack(">IIBBBBB", cols, rows, 8, RGB, 0, 0, 0)
    (safety_dir / "big.png").write_bytes(
        b"\x89PNG\r\n\x1a\n" + png_files.chunk(b"IHDR", header)
        + png_files.chunk(b"IDAT", zlib.compress(raw, 1)) + png_files.chunk(b"IEND", b""))
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        before = snapshot(safety_dir)
        host = subprocess.Popen([HOST, "big.png", "-b", "3", "-t", "uint16", "-o", "old.png",
                                 "--raw", "old.bin"], cwd=safety_dir,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while (not any(p.name.startswith(".boxfilter-") for p in safety_dir.iterdir())
               and host.poll() is None and time.monotonic() < deadline):
            time.sleep(0.001)
        host.send_signal(sig)
        assert host.wait(timeout=60) == -sig, sig.name
        assert snapshot(safety_dir) == before, sig.name


@pytest.mark.parametrize("length", [240, 250, 255])
def test_long_output_names(safety_dir, length):
    name = "n" * (length - 4) + ".png"
    result = run(["in.png", "-b", "2", "-o", name, "--raw", name[:-4] + ".bin"], safety_dir)
    assert result.returncode == 0, result.stderr
    assert png_files.read_png(safety_dir / name)[:3] == (5, 7, 1)
    assert (safety_dir / (name[:-4] + ".bin")).stat().st_size == 5 * 7


def test_the_pattern_never_replaces_a_file(safety_dir):
    (safety_dir / "sub" / "pattern.png").write_bytes(b"someone's own pattern.png\n")
    refused(safety_dir, [], r"pattern\.png already exists", cwd=safety_dir / "sub")
    refused(safety_dir, ["--pattern", "old.png"], r"old\.png already exists")
    result = run(["--pattern", "sub/fresh.png"], safety_dir)
    assert result.returncode == 0, result.stderr
    assert (safety_dir / "sub" / "fresh.png").is_file()
    assert (safety_dir / "sub" / "fresh-box9.png").is_file()
    # with an input, --pattern names no file
    result = run(["in.png", "-b", "2", "--pattern", "unused.png"], safety_dir)
    assert result.returncode == 0, result.stderr
    assert not (safety_dir / "unused.png").exists()


@pytest.mark.parametrize("args, message", [
    (["rgba25k.png"], r"rgba25k\.png \(25000 rows x 25000 columns, RGBA\) needs "
                      r"[0-9.]+ GiB of memory, more than the limit of 2 GiB \(--max-memory\)"),
    (["grey20k.png", "--max-memory", "1G"],
     r"grey20k\.png \(20000 rows x 20000 columns, grey\) needs [0-9.]+ GiB .* limit of 1 GiB"),
    (["in.png", "--max-memory", "100"],
     r"in\.png \(6 rows x 8 columns, grey\) needs .* limit of 100 B"),
], ids=["RGBA 25k, default limit", "grey 20k, 1G", "small, 100 bytes"])
def test_declared_size_is_checked_before_decoding(safety_dir, args, message):
    (safety_dir / "grey20k.png").write_bytes(declared_png(20000, 20000, GREY))
    (safety_dir / "rgba25k.png").write_bytes(declared_png(25000, 25000, RGBA))
    started = time.monotonic()
    refused(safety_dir, args, message)
    assert time.monotonic() - started < 5


def test_a_memory_limit_that_suffices(safety_dir):
    result = run(["in.png", "-b", "2", "--max-memory", "1M", "-o", "small.png"], safety_dir)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("value", ["0", "-1", "1X", "G", "1.5G", "99999999999T", ""])
def test_bad_memory_limits(safety_dir, value):
    result = run(["in.png", "--max-memory", value], safety_dir)
    assert result.returncode == 2, result.stderr
    assert f"bad memory limit '{value}'" in result.stderr


def test_no_finite_values(safety_dir):
    png_files.write_png(safety_dir / "bright.png", [[200] * 4] * 4)
    result = run(["bright.png", "-b", "2", "-t", "real32", "-k", "1e300"], safety_dir)
    assert result.returncode == 0, result.stderr
    assert "inf.." not in result.stdout
    assert "no finite values" in result.stdout
    assert set(png_files.read_png(safety_dir / "bright-box2-real32.png")[3]) == {255}


@pytest.mark.parametrize("args", [["in.png", "-b", "2"], ["--help"]], ids=["a run", "--help"])
def test_standard_output_errors(safety_dir, args):
    with open("/dev/full", "w") as full:
        result = subprocess.run([HOST, *args], cwd=safety_dir, stdout=full,
                                stderr=subprocess.PIPE, text=True, timeout=120)
    assert result.returncode == 1
    assert re.search(r"^boxfilter_png: error writing standard output: No space", result.stderr)


# ------------------------------------------------------------------------------------------
# Results against numpy.

# the host's names of numpy's types
TYPE_NAMES = {"uint8": "uint8", "int8": "int8", "uint16": "uint16", "int16": "int16",
              "uint32": "uint32", "int32": "int32", "float32": "real32", "float64": "real64"}

# scipy.ndimage's extension modes as numpy.pad names them
NUMPY_MODES = {"constant": "constant", "nearest": "edge", "reflect": "symmetric",
               "mirror": "reflect", "wrap": "wrap"}


def decode(path):
    rows, cols, channels, samples = png_files.read_png(path)
    return np.frombuffer(samples, dtype=np.uint8).reshape(rows, cols, channels)


def read_raw(path, dtype, rows, cols, channels):
    """The --raw file: column-major planes, one per channel."""
    return np.fromfile(path, dtype=dtype).reshape((rows, cols, channels), order="F")


def host(directory, *args):
    result = run(list(args), directory)
    assert result.returncode == 0, result.stderr
    return result.stdout


def means(pixels, box, start=(1, 1), same=False, scale=None, mode="nearest", cval=0.0):
    """The reference: box sums of the samples (extended past the edges by `mode` for --same:
    box // 2 before, box - 1 - box // 2 after) times the scale."""
    pixels = pixels.astype(np.float64)
    if same:
        extra = dict(constant_values=cval) if mode == "constant" else {}
        pixels = np.pad(pixels, [(b // 2, b - 1 - b // 2) for b in box] + [(0, 0)],
                        mode=NUMPY_MODES[mode], **extra)
    scale = 1.0 / (box[0] * box[1]) if scale is None else scale
    return box_sums(pixels, box, start) * scale


def colour_cases():
    """name: (write_png arguments, the samples the host should see), 13 rows x 17 columns."""
    rng = np.random.default_rng(42)
    rows, cols = 13, 17
    grey = rng.integers(0, 256, size=(rows, cols, 1))
    rgba = rng.integers(0, 256, size=(rows, cols, 4))
    palette = [tuple(int(v) for v in rng.integers(0, 256, 3)) for _ in range(16)]
    index = rng.integers(0, 16, size=(rows, cols))
    alpha = [int(v) for v in rng.integers(0, 256, 16)]
    two_bit = rng.integers(0, 4, size=(rows, cols, 1))
    return {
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


@needs_numpy
@pytest.mark.parametrize("name", ["grey", "grey+alpha", "RGB", "RGBA", "palette",
                                  "palette+tRNS", "2-bit grey"])
def test_colour_types(tmp_path, name):
    """Every kind of 8-bit input, as the samples it decodes to, filtered channel by channel."""
    kwargs, samples = colour_cases()[name]
    png_files.write_png(tmp_path / "in.png", **kwargs)
    want = means(samples, (3, 4))
    host(tmp_path, "in.png", "--box", "3,4", "--type", "real64", "--raw", "v.bin")
    np.testing.assert_array_equal(read_raw(tmp_path / "v.bin", np.float64, 13 - 2, 17 - 3,
                                           samples.shape[2]), want)
    host(tmp_path, "in.png", "--box", "3,4", "-o", "out.png")
    np.testing.assert_array_equal(decode(tmp_path / "out.png"), convert(want, np.uint8))


OPTIONS = [
    # (arguments, box, start, same, scale, type name)
    ([], (9, 9), (1, 1), False, None, "uint8"),
    (["-b", "4,7"], (4, 7), (1, 1), False, None, "uint8"),
    (["-b", "5", "--same"], (5, 5), (1, 1), True, None, "uint8"),
    (["-b", "4,6", "--same", "-t", "real32"], (4, 6), (1, 1), True, None, "float32"),
    (["-b", "3", "-s", "4,2"], (3, 3), (4, 2), False, None, "uint8"),
    (["-b", "2", "-k", "1", "-t", "uint16"], (2, 2), (1, 1), False, 1.0, "uint16"),
    (["-b", "2", "-k", "0.5"], (2, 2), (1, 1), False, 0.5, "uint8"),  # halves, 255s
    (["-b", "3,2", "-k", "-0.125", "-t", "int8"], (3, 2), (1, 1), False, -0.125, "int8"),
    (["-b", "6", "-k", "1e6", "-t", "int32"], (6, 6), (1, 1), False, 1e6, "int32"),
    (["-b", "2", "-k", "-1", "-t", "uint32"], (2, 2), (1, 1), False, -1.0, "uint32"),
    # subnormal scales are numbers like any other: used, not refused
    (["-b", "2", "-k", "1e-320", "-t", "real64"], (2, 2), (1, 1), False, 1e-320, "float64"),
    (["-b", "3", "-k", "-4.9e-324", "-t", "real64"], (3, 3), (1, 1), False, -5e-324,
     "float64"),
    (["-b", "7,1", "-t", "int16", "--same", "-s", "2,3"], (7, 1), (2, 3), True, None, "int16"),
]


@needs_numpy
@pytest.mark.parametrize("args, box, start, same, scale, dtype", OPTIONS, ids=joined(OPTIONS))
def test_options(tmp_path, args, box, start, same, scale, dtype):
    pixels = np.random.default_rng(42).integers(0, 256, size=(21, 30, 3))
    png_files.write_png(tmp_path / "in.png", pixels.tolist(), color_type=RGB)
    want = convert(means(pixels, box, start, same, scale), dtype)
    out = host(tmp_path, "in.png", *args, "--raw", "v.bin", "-o", "out.png")
    got = read_raw(tmp_path / "v.bin", dtype, *want.shape)
    np.testing.assert_array_equal(got, want)
    view = decode(tmp_path / "out.png")
    assert view.shape == want.shape
    if dtype == "uint8":
        np.testing.assert_array_equal(view, want)
    else:
        # scaled for viewing: a monotone map of the values onto 0..255
        shown = re.search(r"values (\S+)\.\.(\S+) shown as 0\.\.255", out)
        assert shown is not None, out
        assert (float(shown[1]), float(shown[2])) == (want.min(), want.max())
        order = np.argsort(got, axis=None, kind="stable")
        assert np.all(np.diff(view.ravel()[order].astype(int)) >= 0)
        if want.max() > want.min():
            assert (view.min(), view.max()) == (0, 255)


MODES = [
    # (mode, cval, box, start, scale, type name)
    ("nearest", 0.0, (5, 4), (1, 1), None, "float64"),
    ("reflect", 0.0, (5, 4), (1, 1), None, "float64"),
    ("mirror", 0.0, (5, 4), (1, 1), None, "float64"),
    ("wrap", 0.0, (5, 4), (1, 1), None, "float64"),
    ("constant", 0.0, (5, 4), (1, 1), None, "float64"),
    ("constant", 300.0, (3, 6), (1, 1), 1.0, "uint16"),
    ("constant", 2.5, (4, 4), (1, 1), 1.0, "float64"),
    ("constant", -1000.0, (3, 3), (1, 1), None, "int16"),
    ("reflect", 0.0, (11, 14), (1, 1), 1.0, "uint32"),
    ("mirror", 0.0, (11, 14), (1, 1), 1.0, "uint32"),
    ("wrap", 0.0, (11, 14), (1, 1), 1.0, "uint32"),
    ("nearest", 0.0, (10, 13), (1, 1), 1.0, "uint32"),
    ("mirror", 0.0, (2, 1), (1, 1), None, "uint8"),  # halves
    ("wrap", 0.0, (4, 5), (3, 2), None, "uint8"),
    ("reflect", 0.0, (6, 3), (7, 12), None, "float32"),
    ("constant", 7.0, (5, 5), (2, 4), 1.0, "int32"),
]


@needs_numpy
@pytest.mark.parametrize("mode, cval, box, start, scale, dtype", MODES)
def test_modes(tmp_path, mode, cval, box, start, scale, dtype):
    """--same with every mode, against numpy's padding; boxes as wide as the image, so that
    the extension reaches half its size, even and odd boxes, start indices, sums."""
    pixels = np.random.default_rng(42).integers(0, 256, size=(11, 14, 2))
    png_files.write_png(tmp_path / "in.png", pixels.tolist(), color_type=GREY_ALPHA)
    args = ["--same", "-m", mode, "-b", f"{box[0]},{box[1]}", "-s", f"{start[0]},{start[1]}",
            "-t", TYPE_NAMES[dtype]]
    args += ["--cval", repr(cval)] if mode == "constant" else []
    args += ["-k", repr(scale)] if scale is not None else []
    want = convert(means(pixels, box, start, True, scale, mode, cval), dtype)
    out = host(tmp_path, "in.png", *args, "--raw", "v.bin", "-o", "out.png")
    assert want.shape == (12 - start[0], 15 - start[1], 2)
    np.testing.assert_array_equal(read_raw(tmp_path / "v.bin", dtype, *want.shape), want)
    assert decode(tmp_path / "out.png").shape == want.shape
    assert ("beyond the edges" if mode == "constant" else f"edges extended by {mode}") in out


@needs_numpy
@pytest.mark.skipif(ndimage is None, reason="scipy is not installed (apt-get install python3-scipy)")
@pytest.mark.parametrize("box", [(3, 3), (4, 5), (9, 12)])
@pytest.mark.parametrize("mode", list(NUMPY_MODES))
def test_reference_modes_are_scipys(mode, box):
    """The reference's numpy padding gives scipy.ndimage.uniform_filter's box means."""
    pixels = np.random.default_rng(42).integers(0, 256, size=(9, 12, 1)).astype(np.float64)
    ours = means(pixels, box, same=True, mode=mode, cval=17.0)
    theirs = ndimage.uniform_filter(pixels[:, :, 0], size=box, mode=mode, cval=17.0)
    np.testing.assert_allclose(ours[:, :, 0], theirs, rtol=0, atol=1e-9)


DEFAULT_NAMES = [([], "in-box9.png"), (["-b", "3,5"], "in-box3x5.png"),
                 (["-b", "2", "--same", "-t", "int16"], "in-box2-same-int16.png"),
                 (["-b", "2", "--same", "-m", "nearest"], "in-box2-same.png"),
                 (["-b", "3", "--same", "-m", "wrap", "-t", "real32"],
                  "in-box3-same-wrap-real32.png")]


@needs_numpy
@pytest.mark.parametrize("args, name", DEFAULT_NAMES, ids=joined(DEFAULT_NAMES))
def test_default_output_names_sit_beside_the_input(tmp_path, args, name):
    pixels = np.random.default_rng(42).integers(0, 256, size=(12, 12, 1))
    (tmp_path / "sub").mkdir()
    png_files.write_png(tmp_path / "sub" / "in.png", pixels[:, :, 0].tolist())
    out = host(tmp_path, "sub/in.png", *args)
    assert (tmp_path / "sub" / name).is_file()
    assert str((tmp_path / "sub" / name).resolve()) in out


@needs_numpy
def test_without_input_filters_the_generated_pattern(tmp_path):
    out = host(tmp_path)
    pattern, blurred = tmp_path / "pattern.png", tmp_path / "pattern-box9.png"
    assert f"input   {pattern.resolve()} (generated test pattern)" in out
    assert f"output  {blurred.resolve()}" in out
    source = decode(pattern)
    assert source.shape[0] > 100
    # fine detail: neighbouring pixels differ strongly somewhere
    assert np.abs(np.diff(source.astype(int), axis=1)).max() > 200
    np.testing.assert_array_equal(decode(blurred), convert(means(source, (9, 9)), np.uint8))
    assert names(tmp_path) == ["pattern-box9.png", "pattern.png"]


# ------------------------------------------------------------------------------------------
# Signals, the file size limit and full disks while the host writes its outputs.

# A library that, preloaded, sends the host a signal at a chosen write or at its first rename,
# or makes its writes into one temporary file fail with a chosen errno.
SIGNAL_PRELOAD = os.environ.get("VELBOXFILTER_SIGNAL_PRELOAD")
needs_signal_preload = pytest.mark.skipif(SIGNAL_PRELOAD is None,
                                          reason="VELBOXFILTER_SIGNAL_PRELOAD is not set")

# Every signal whose default action ends the host and that comes from outside it.
ENDING_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                  signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE, signal.SIGALRM,
                  signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGIO,
                  signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGRTMIN + 5,
                  signal.SIGRTMAX]

# (what is being written, "FILE,WRITE": the WRITE-th fwrite into the FILE-th temporary file)
WRITE_MOMENTS = [("the PNG's first bytes", "1,1"), ("the middle of the PNG", "1,12"),
                 ("the raw file, with the PNG complete beside it", "2,1")]


def signal_name(sig):
    try:
        return signal.Signals(sig).name
    except ValueError:
        return f"SIGRTMIN+{sig - signal.SIGRTMIN}"


def no_core_files():
    """In the host before it starts: a signal that dumps core (SIGQUIT, SIGXCPU) leaves no core
    file in the directory the test compares."""
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.fixture
def outputs_dir(tmp_path):
    """A noisy 90 x 120 RGB input (a PNG of about 32 KiB, many writes) and the outputs a run
    replaces."""
    rng = np.random.default_rng(11) if np is not None else None
    if rng is None:
        pytest.skip("numpy is not installed (apt-get install python3-numpy)")
    pixels = rng.integers(0, 256, size=(90, 120, 3))
    png_files.write_png(tmp_path / "in.png", pixels.tolist(), color_type=RGB)
    (tmp_path / "old.png").write_bytes(b"an older output\n")
    (tmp_path / "old.bin").write_bytes(b"older raw values\n")
    return tmp_path


def preloaded(**variables):
    return dict(os.environ, LD_PRELOAD=SIGNAL_PRELOAD,
                ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0", **variables)


@needs_signal_preload
@pytest.mark.parametrize("moment", [m[1] for m in WRITE_MOMENTS],
                         ids=[m[0] for m in WRITE_MOMENTS])
@pytest.mark.parametrize("sig", ENDING_SIGNALS, ids=signal_name)
def test_a_signal_while_writing_leaves_the_directory_as_it_was(outputs_dir, sig, moment):
    """The temporary files go, the files they were to replace stay, and the host dies of the
    signal itself, so that its parent sees what happened."""
    before = snapshot(outputs_dir)
    result = run(["in.png", "-b", "3", "-t", "uint16", "-o", "old.png", "--raw", "old.bin"],
                 outputs_dir, env=preloaded(SIGNAL_DURING_WRITE=f"{int(sig)},{moment}"),
                 preexec_fn=no_core_files)
    assert result.returncode == -sig, result.stderr
    assert snapshot(outputs_dir) == before


@needs_signal_preload
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGUSR1, signal.SIGPIPE],
                         ids=signal_name)
def test_a_signal_while_outputs_land_waits_until_both_have(outputs_dir, sig):
    result = run(["in.png", "-b", "3", "-o", "old.png", "--raw", "old.bin"], outputs_dir,
                 env=preloaded(SIGNAL_AT_RENAME=str(int(sig))), preexec_fn=no_core_files)
    assert result.returncode == -sig, result.stderr
    assert png_files.read_png(outputs_dir / "old.png")[:3] == (88, 118, 3)
    assert (outputs_dir / "old.bin").stat().st_size == 88 * 118 * 3
    assert sorted(p.name for p in outputs_dir.iterdir()) == ["in.png", "old.bin", "old.png"]


@needs_signal_preload
@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGPIPE, signal.SIGUSR1],
                         ids=signal_name)
def test_a_signal_ignored_at_start_stays_ignored(outputs_dir, sig):
    """As under nohup: the host started with the signal ignored finishes its work."""
    def ignore():
        no_core_files()
        signal.signal(sig, signal.SIG_IGN)

    result = run(["in.png", "-b", "3", "-o", "old.png"], outputs_dir,
                 env=preloaded(SIGNAL_DURING_WRITE=f"{int(sig)},1,1"), preexec_fn=ignore)
    assert result.returncode == 0, result.stderr
    assert png_files.read_png(outputs_dir / "old.png")[:3] == (88, 118, 3)


TOO_LARGE = "file too large"


@pytest.mark.parametrize("args, limit, message", [
    (["in.png", "-b", "3", "-o", "old.png"], 8192, r"cannot write old\.png: " + TOO_LARGE),
    (["in.png", "-b", "3", "-o", "new.png", "--raw", "old.bin", "-t", "real64"], 100_000,
     r"cannot write old\.bin: " + TOO_LARGE),
    (["--pattern", "pattern.png"], 8192, r"cannot write pattern\.png: " + TOO_LARGE),
], ids=["PNG", "raw file", "test pattern"])
def test_the_file_size_limit(outputs_dir, args, limit, message):
    """Under ulimit -f the host is not killed by SIGXFSZ: it says which file is too large,
    exits 1 and leaves the directory as it was."""
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    before = snapshot(outputs_dir)
    result = run(args, outputs_dir, preexec_fn=limited)
    assert (result.returncode, result.stdout) == (1, ""), result.stderr
    assert re.match(r"^boxfilter_png: " + message + r" \(beyond the file size limit",
                    result.stderr), result.stderr
    assert snapshot(outputs_dir) == before


@needs_signal_preload
@pytest.mark.parametrize("failing, args, message", [
    (f"{errno.ENOSPC},1", ["-o", "old.png", "--raw", "old.bin"],
     r"cannot write old\.png: disk full"),
    (f"{errno.ENOSPC},2", ["-o", "old.png", "--raw", "old.bin"],
     r"cannot write old\.bin: disk full"),
    (f"{errno.EDQUOT},1", ["-o", "new.png"], r"cannot write new\.png: disk quota exceeded"),
    (f"{errno.EIO},2", ["-o", "new.png", "--raw", "new.bin"],
     r"cannot write new\.bin: Input/output error"),
], ids=["ENOSPC in the PNG", "ENOSPC in the raw file", "EDQUOT", "EIO"])
def test_write_errors_name_the_file_and_the_reason(outputs_dir, failing, args, message):
    before = snapshot(outputs_dir)
    result = run(["in.png", "-b", "3", *args], outputs_dir,
                 env=preloaded(FAIL_WRITES_WITH=failing))
    assert (result.returncode, result.stdout) == (1, ""), result.stderr
    assert re.match(r"^boxfilter_png: " + message, result.stderr), result.stderr
    assert snapshot(outputs_dir) == before


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 16 KiB tmpfs mounted inside the test's directory (as root), unmounted afterwards."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    if os.geteuid() != 0:
        pytest.skip("a full disk needs a small tmpfs, which only root may mount")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0755", "tmpfs",
                              str(mount_point)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


@pytest.mark.parametrize("args, name", [
    (["-o", "small/out.png"], "small/out.png"),
    (["-o", "out.png", "--raw", "small/out.bin", "-t", "real64"], "small/out.bin"),
], ids=["PNG", "raw file"])
def test_a_full_disk(outputs_dir, small_tmpfs, args, name):
    (small_tmpfs / "kept").write_bytes(b"already there\n")
    before = snapshot(outputs_dir)
    result = run(["in.png", "-b", "3", *args], outputs_dir)
    assert (result.returncode, result.stdout) == (1, ""), result.stderr
    assert re.match(rf"^boxfilter_png: cannot write {re.escape(name)}: disk full",
                    result.stderr), result.stderr
    assert snapshot(outputs_dir) == before
