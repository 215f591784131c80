"""The command line's tasks, run by Dask's workers (threads, processes, or the worker processes
of a dask.distributed cluster).

Each task owns a box of output chunks. It reads the input samples those chunks' boxes reach
straight from the input array's directory (the chunks' own samples plus the halo), filters that
block in memory with one call of the in-memory package, cuts the halo off and writes the output
chunks with the output's codec. No task depends on another, so a task lost with its worker is
simply run again, and nothing but the task's own arguments travels between processes.

Every file a task reads is checked against the listing of the input taken when the run started:
a chunk listed then and missing now (which Zarr would silently read as the fill value), a chunk
that appeared, changed size, modification time or inode, or cannot be decoded, fails the task
with an error naming the chunk. Outputs are written through a descriptor of the output's
temporary directory, so that a task still running after the run was stopped and its directory
removed cannot create it again.

This module is imported by worker processes: it holds plain functions and picklable classes.
"""

import itertools
import os
import re
import uuid
from collections.abc import MutableMapping

import numpy as np

METADATA = (".zarray", ".zattrs", ".zgroup", ".zmetadata")
TEMPORARY = re.compile(r"^\..+\.write-[0-9a-f]{32}$")


class ChunkError(Exception):
    """An input chunk that vanished, changed or cannot be decoded during the run."""


class OutputGone(Exception):
    """The output's temporary directory has been removed: the run was stopped."""


def filter_block(block, kind, sizes, modes, origins, cval, dtype):
    """The box filter of one whole block in memory: box means ('mean') or box sums ('sum') over
    `sizes` (one per axis) with the border `modes` and `origins` of each axis, as `dtype`. This
    is the command line's only call of the in-memory package."""
    import velboxfilter

    if kind == "mean":
        return velboxfilter.uniform_filter(block, size=list(sizes), output=dtype,
                                           mode=list(modes), cval=cval, origin=list(origins))
    dtype = np.dtype(dtype)
    filtered = [a for a, s in enumerate(sizes) if s > 1]
    area = float(np.prod(sizes))
    if block.dtype.kind == "f" or not filtered:
        # Real sources: the means times the box area, so that non-finite samples stay local
        # (a summed-area table would carry them into every later sum).
        means = velboxfilter.uniform_filter(block, size=list(sizes), output=np.float64,
                                            mode=list(modes), cval=cval, origin=list(origins))
        return convert(means * area, dtype)
    if len(filtered) > 2:
        raise ValueError(f"box sums filter at most two axes, not {len(filtered)} (axes "
                         f"{', '.join(map(str, filtered))})")
    if len({modes[a] for a in filtered}) > 1:
        raise ValueError(f"box sums take one mode on the filtered axes, not "
                         f"{[modes[a] for a in filtered]}")
    axes = filtered + [a for a in range(block.ndim) if a not in filtered][:2 - len(filtered)]
    if len(axes) < 2:
        raise ValueError("box sums need an array of at least two dimensions")
    pad = [(sizes[a] // 2 + origins[a], sizes[a] - 1 - sizes[a] // 2 - origins[a]) for a in axes]
    table = velboxfilter.integral_image(block, mode=modes[filtered[0]], pad=pad, cval=cval,
                                        axes=axes)
    return table.box_filter([sizes[a] for a in axes], origin=[origins[a] for a in axes],
                            scale=1.0, dtype=dtype)


def convert(values, dtype):
    """float64 values as `dtype` by the library's rules: integers rounded half away from zero
    and saturated, NaN as 0; real types by IEEE rounding."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return values.astype(dtype)
    info = np.iinfo(dtype)
    with np.errstate(invalid="ignore"):
        rounded = np.trunc(values + np.copysign(0.5, values))
        rounded = np.clip(rounded, info.min, info.max)
    return np.where(np.isnan(rounded), 0, rounded).astype(dtype)


def read_index(length, start, stop, size, origin, mode):
    """What a task reads along one axis of `length` samples for the outputs [start, stop): the
    input index (a slice, or the sample numbers when the border wraps around) and the outputs'
    place in the filtered block (a slice).

    A box of `size` with `origin` reaches `before` samples before its output and `after` after.
    Inside the image the block holds that halo. At the image's edges the in-memory filter
    extends the block by the mode itself, as it does for the whole image; the block then goes
    one sample further than the halo into the image (so that a mirrored or reflected border,
    which reaches back into the image, finds its samples), and holds the whole axis when the
    border is wider than it. A wrapping border takes its samples from the far side of the
    image.
    """
    before = size // 2 + origin
    after = size - 1 - before
    if size == 1:
        return slice(start, stop), slice(0, stop - start)
    if mode == "wrap":
        low, high = start - before, stop + after
        if 0 <= low and high <= length:
            return slice(low, high), slice(before, before + stop - start)
        if high - low >= length:
            return slice(0, length), slice(start, stop)
        return np.arange(low, high) % length, slice(before, before + stop - start)
    reach = max(before, after) + 1
    low, high = max(0, start - reach), min(length, stop + reach)
    return slice(low, high), slice(start - low, stop - low)


def chunk_keys(index, chunks, separator):
    """The keys of the input chunks that the index (one slice or sample array per axis) reads."""
    per_axis = []
    for ix, c in zip(index, chunks):
        if isinstance(ix, slice):
            per_axis.append(range(ix.start // c, (ix.stop - 1) // c + 1))
        else:
            per_axis.append(np.unique(ix // c).tolist())
    return [separator.join(map(str, k)) for k in itertools.product(*per_axis)]


class ReadStore(MutableMapping):
    """A read-only view of an input array's directory that checks every file it reads against
    `expected` (key -> the listing's (size, mtime, ctime, inode), or None for a key that was
    absent when the run started). It remembers the last key read, so that a decoding error can
    name its chunk."""

    def __init__(self, directory, expected, shown, check=None):
        self.directory, self.expected, self.shown = directory, expected, shown
        self.check = check
        self.last_key = None

    def __getitem__(self, key):
        self.last_key = key
        what = key if key in METADATA else f"chunk {key}"
        want = self.expected.get(key, "unknown")
        path = os.path.join(self.directory, key)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except (FileNotFoundError, NotADirectoryError):
            if want not in (None, "unknown"):
                raise ChunkError(f"{self.shown}: {what} vanished during the run") from None
            raise KeyError(key) from None
        with open(fd, "rb", closefd=True) as f:
            st = os.fstat(fd)
            data = f.read()
        if want == "unknown" and key in METADATA:
            return data
        now = (st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino)
        if want in (None, "unknown"):
            raise ChunkError(f"{self.shown}: {what} appeared during the run")
        if now != tuple(want) or len(data) != st.st_size:
            raise ChunkError(f"{self.shown}: {what} changed during the run")
        if self.check is not None and key not in METADATA:
            problem = self.check(data)
            if problem:
                raise ChunkError(f"{self.shown}: {what} is damaged ({problem})")
        return data

    def __contains__(self, key):
        try:
            self[key]
        except KeyError:
            return False
        return True

    def __setitem__(self, key, value):
        raise PermissionError(f"{self.shown}: the input is read only")

    __delitem__ = __setitem__

    def __iter__(self):
        return iter(self.expected)

    def __len__(self):
        return len(self.expected)


class WriteStore(MutableMapping):
    """The output array's temporary directory. Each file is written under a temporary name and
    renamed into place, all through a descriptor of the directory opened for that write: once
    the directory is removed, writes fail (OutputGone) instead of creating it again."""

    def __init__(self, directory):
        self.directory = directory

    def _open_dir(self, parts, create):
        try:
            fd = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except FileNotFoundError:
            raise OutputGone(f"{self.directory} has been removed") from None
        try:
            for part in parts:
                if create:
                    try:
                        os.mkdir(part, dir_fd=fd)
                    except FileExistsError:
                        pass
                sub = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=fd)
                os.close(fd)
                fd = sub
        except BaseException:
            os.close(fd)
            raise
        return fd

    def __setitem__(self, key, value):
        *parts, name = key.split("/")
        data = memoryview(np.ascontiguousarray(np.frombuffer(value, dtype=np.uint8)
                                               if not isinstance(value, np.ndarray)
                                               else value.reshape(-1).view(np.uint8)))
        fd = self._open_dir(parts, create=True)
        try:
            temporary = f".{name}.write-{uuid.uuid4().hex}"
            out = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666,
                          dir_fd=fd)
            try:
                with open(out, "wb", closefd=True) as f:
                    f.write(data)
                os.rename(temporary, name, src_dir_fd=fd, dst_dir_fd=fd)
            except BaseException:
                try:
                    os.unlink(temporary, dir_fd=fd)
                except OSError:
                    pass
                raise
        finally:
            os.close(fd)

    def __getitem__(self, key):
        *parts, name = key.split("/")
        try:
            fd = self._open_dir(parts, create=False)
        except (FileNotFoundError, NotADirectoryError):
            raise KeyError(key) from None
        try:
            f = os.open(name, os.O_RDONLY | os.O_CLOEXEC, dir_fd=fd)
        except (FileNotFoundError, NotADirectoryError):
            raise KeyError(key) from None
        finally:
            os.close(fd)
        with open(f, "rb", closefd=True) as file:
            return file.read()

    def __delitem__(self, key):
        *parts, name = key.split("/")
        fd = self._open_dir(parts, create=False)
        try:
            os.unlink(name, dir_fd=fd)
        except FileNotFoundError:
            raise KeyError(key) from None
        finally:
            os.close(fd)

    def __iter__(self):
        for here, _, files in os.walk(self.directory):
            rel = os.path.relpath(here, self.directory)
            for f in files:
                yield f if rel == "." else f"{rel}/{f}"

    def __len__(self):
        return sum(1 for _ in self)


def remove_temporaries(directory):
    """Removes the temporary files of writes that never finished (a worker killed while
    writing) from a complete output directory."""
    for here, _, files in os.walk(directory):
        for f in files:
            if TEMPORARY.match(f):
                os.unlink(os.path.join(here, f))


def frame_check(array):
    """A check of a stored chunk's frame where its codec would not notice damage: Blosc
    decodes a truncated or padded buffer without an error (reading the length its header
    states), and an uncompressed chunk is just its bytes. Returns None when it has none."""
    nbytes = int(np.prod(array.chunks)) * array.dtype.itemsize
    if array.filters:
        return None
    if array.compressor is None:
        return lambda data: (None if len(data) == nbytes
                             else f"{len(data)} bytes stored for a chunk of {nbytes}")
    if array.compressor.codec_id == "blosc":
        from numcodecs import blosc

        def check(data):
            if len(data) < 16:
                return f"{len(data)} bytes, shorter than a Blosc header"
            size, stored, _ = blosc.cbuffer_sizes(data)
            if stored != len(data) or size != nbytes:
                return (f"its Blosc header gives {stored} bytes holding {size}; the file has "
                        f"{len(data)} bytes and the chunk {nbytes}")
            return None
        return check
    return None


class Job:
    """What every task of one run shares: the input array's directory and its shape, chunks
    and key separator, the output's temporary array directory, and the filter."""

    def __init__(self, source_dir, shown, shape, chunks, separator, output_dir, kind, sizes,
                 modes, origins, cval, dtype):
        self.source_dir, self.shown = source_dir, shown
        self.shape, self.chunks, self.separator = tuple(shape), tuple(chunks), separator
        self.output_dir = output_dir
        self.kind, self.sizes, self.modes = kind, tuple(sizes), tuple(modes)
        self.origins, self.cval, self.dtype = tuple(origins), float(cval), np.dtype(dtype)

    def plan(self, region):
        """The input index and the outputs' place in the block, per axis, for the outputs in
        `region` ((start, stop) per axis)."""
        index, inner = [], []
        for n, (start, stop), s, o, m in zip(self.shape, region, self.sizes, self.origins,
                                             self.modes):
            ix, keep = read_index(n, start, stop, s, o, m)
            index.append(ix)
            inner.append(keep)
        return tuple(index), tuple(inner)

    def keys(self, region):
        return chunk_keys(self.plan(region)[0], self.chunks, self.separator)


def run_task(job, region, expected):
    """Filters and writes the output chunks in `region`; `expected` holds the listing's entries
    of the input files the task reads. Returns the number of output samples written."""
    import zarr

    index, inner = job.plan(region)
    store = ReadStore(job.source_dir, expected, job.shown)
    source = zarr.open_array(store=store, mode="r")
    store.check = frame_check(source)
    try:
        if all(isinstance(ix, slice) for ix in index):
            block = source[index]
        else:
            block = source.oindex[index]
    except (ChunkError, OutputGone):
        raise
    except Exception as error:
        detail = f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
        raise ChunkError(f"{job.shown}: chunk {store.last_key} cannot be decoded ({detail})") \
            from None
    if not block.dtype.isnative:
        block = block.astype(block.dtype.newbyteorder("="))
    out = filter_block(block, job.kind, job.sizes, job.modes, job.origins, job.cval,
                       job.dtype.newbyteorder("="))
    result = out[inner]
    target = zarr.open_array(store=WriteStore(job.output_dir), mode="r+")
    target[tuple(slice(a, b) for a, b in region)] = result
    return int(result.size)
