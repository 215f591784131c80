"""The command line's tasks, run by Dask's workers (threads, processes, or the worker processes
of a dask.distributed cluster).

Each task owns a box of output chunks. It reads the input window those chunks' outputs depend
on (velboxfilter.dask.chunk.window: the chunks' own samples plus the halo, and near the edges
what the border modes need) straight from the input array's directory, filters it in memory
with one call of the package (velboxfilter.dask.chunk.filter_window) and writes the output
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


def chunk_keys(index, chunks, separator):
    """The keys of the input chunks that the index (one slice per axis) reads."""
    per_axis = [range(ix.start // c, (ix.stop - 1) // c + 1) for ix, c in zip(index, chunks)]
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

    def _checked(self, key, read):
        """`read(file, size)` of the file `key`, checked against the listing."""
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
            data, complete = read(f, st.st_size)
        if want == "unknown" and key in METADATA:
            return data
        now = (st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino)
        if want in (None, "unknown"):
            raise ChunkError(f"{self.shown}: {what} appeared during the run")
        if now != tuple(want) or not complete:
            raise ChunkError(f"{self.shown}: {what} changed during the run")
        if self.check is not None and key not in METADATA:
            problem = self.check(data)
            if problem:
                raise ChunkError(f"{self.shown}: {what} is damaged ({problem})")
        return data

    def __getitem__(self, key):
        def read(f, size):
            data = f.read()
            return data, len(data) == size
        return self._checked(key, read)

    def read_into(self, key, buffer_for):
        """The file `key`, checked as by [key], read into `buffer_for(size)` (a uint8 array):
        a memoryview of its bytes, or None for a chunk absent from the start."""
        def read(f, size):
            buffer = buffer_for(size + 1)
            view = memoryview(buffer)
            got = 0
            while got <= size:  # one byte past the size: a file grown since is found
                n = f.readinto(view[got:])
                if not n:
                    break
                got += n
            return view[:size], got == size
        try:
            return self._checked(key, read)
        except KeyError:
            return None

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
    and key separator, the output's temporary array directory, and the filter (the boxes of
    velboxfilter._args.boxes, what each block computes as a velboxfilter.dask.chunk task, and
    the constant beyond the edges)."""

    def __init__(self, source_dir, shown, shape, chunks, separator, output_dir, boxes, task,
                 cval):
        self.source_dir, self.shown = source_dir, shown
        self.shape, self.chunks, self.separator = tuple(shape), tuple(chunks), separator
        self.output_dir = output_dir
        self.boxes, self.task, self.cval = list(boxes), task, cval

    def window(self, region):
        """The input window of the outputs in `region` ((start, stop) per axis)."""
        from . import chunk
        return chunk.window(self.shape, tuple(slice(a, b) for a, b in region), self.boxes)

    def keys(self, region):
        return chunk_keys(self.window(region).source, self.chunks, self.separator)


class ThreadLimit:
    """A dask.distributed worker plugin: limits the in-memory package's threads in each worker
    process as it joins the cluster, replacements of killed workers included."""

    def __init__(self, threads):
        self.threads = threads

    def setup(self, worker):
        from .chunk import limit_threads
        limit_threads(self.threads)


class _ClosedCommReports:
    """A logging filter that drops asyncio's report of a write task that failed because its
    connection had been closed. When a cluster closes, distributed leaves such writes to closing
    connections unawaited, and asyncio prints each one with a traceback once it is collected,
    after a run that succeeded. A failure that matters reaches the run through its futures."""

    def filter(self, record):
        exc = record.exc_info[1] if record.exc_info else None
        if exc is None or "never retrieved" not in str(record.msg):
            return True
        from distributed.comm.core import CommClosedError
        return not isinstance(exc, CommClosedError)


def quiet_closed_comm_reports():
    """Installs the filter above on asyncio's logger of this process (once)."""
    import logging
    log = logging.getLogger("asyncio")
    if not any(isinstance(f, _ClosedCommReports) for f in log.filters):
        log.addFilter(_ClosedCommReports())


class QuietClosedComms:
    """A dask.distributed worker plugin: quiet_closed_comm_reports() in each worker process."""

    def setup(self, worker):
        quiet_closed_comm_reports()


def run_task(job, region, expected):
    """Filters and writes the output chunks in `region`; `expected` holds the listing's entries
    of the input files the task reads. Returns the number of output samples written."""
    import zarr
    from . import _cli_chunks, chunk

    win = job.window(region)
    store = ReadStore(job.source_dir, expected, job.shown)
    source = zarr.open_array(store=store, mode="r")
    store.check = frame_check(source)
    try:
        block = _cli_chunks.scratch("window", [s.stop - s.start for s in win.source],
                                    source.dtype)
        if not _cli_chunks.read_window(source, store, win.source, job.separator, block):
            block = source[win.source]
    except (ChunkError, OutputGone):
        raise
    except Exception as error:
        detail = f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
        raise ChunkError(f"{job.shown}: chunk {store.last_key} cannot be decoded ({detail})") \
            from None
    result = chunk.filter_window(block, win, job.boxes, job.task, job.cval,
                                 empty=lambda shape, dtype: _cli_chunks.scratch("result", shape,
                                                                                dtype))
    output = WriteStore(job.output_dir)
    target = zarr.open_array(store=output, mode="r+")
    if not _cli_chunks.write_chunks(target, output, region, result, job.separator):
        target[tuple(slice(a, b) for a, b in region)] = result
    return int(result.size)
