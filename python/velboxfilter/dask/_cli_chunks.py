"""A command-line task's input window read from the stored chunks, and its output written chunk
by chunk, through buffers that each worker thread keeps from one task to the next.

Zarr's own reading decodes every chunk into a new array and its writing copies every chunk into
a new one; with the chunks a task reads for its halo, that is several times the task's samples
in fresh memory, which the operating system hands out page by page. In a dask.distributed
worker that is most of a task's time: the nanny starts workers with MALLOC_TRIM_THRESHOLD_ set,
which turns off the C library's reuse of large blocks, so every one of those arrays is mapped
and faulted in anew (measured: the same task serially, 2048^2 uint8 chunks, 21 ms per output
chunk in a plain process, 48 ms under that setting). Here each thread decodes into, assembles
and encodes from its own buffers, grown to the largest task it has run (about twice a task's
window) and kept for the next one; the command line drops them all at the end of the run
(release_scratch, on every worker of a cluster).

Where a Blosc chunk contributes only a band of its rows (the halo above and below a task's box,
the corners included), only the Blosc blocks holding that band are decoded.

These readers take the layouts of the arrays this command creates and of most stores: C order,
no filters, a fill value, a codec with numcodecs' decode(buffer, out); for any other array
`read_window` and `write_chunks` return False and the caller uses Zarr's own indexing.

This module is imported by worker processes: it holds plain functions.
"""

import itertools
import threading

import numpy as np

# The buffers that scratch() keeps: (thread, name) -> a uint8 array.
_buffers = {}
_buffers_lock = threading.Lock()


def scratch(name, shape, dtype):
    """A C-contiguous array of `shape` and `dtype` over the buffer that the calling thread keeps
    under `name` (grown when too small, kept for the thread's next task until release_scratch).
    Its contents are left from earlier use, and it is valid until this thread's next call with
    the same name."""
    dtype = np.dtype(dtype)
    nbytes = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    key = (threading.get_ident(), name)
    with _buffers_lock:
        buffer = _buffers.get(key)
        if buffer is None or buffer.nbytes < nbytes:
            _buffers.pop(key, None)  # the old buffer goes before the new one is made
            buffer = _buffers[key] = np.empty(max(nbytes, 64), np.uint8)
    return buffer[:nbytes].view(dtype).reshape(shape)


def release_scratch():
    """Drops the buffers that scratch() keeps for every thread of this process (an array still
    in use keeps its own alive)."""
    with _buffers_lock:
        _buffers.clear()



def plain_layout(array):
    """Whether `array` (a Zarr array) stores its chunks in a layout these readers and writers
    take."""
    compressor = array.compressor
    return (array.order == "C" and not array.filters and array.fill_value is not None
            and array.dtype.kind in "biufc" and not array.dtype.hasobject
            and (compressor is None or hasattr(compressor, "decode")))


def _chunk_parts(shape, chunks, index):
    """For each chunk that `index` (slices) overlaps: its grid position, where its part lands
    in the selection, and which part of the chunk it is."""
    per_axis = []
    for part, c, n in zip(index, chunks, shape):
        entries = []
        for k in range(part.start // c, (part.stop - 1) // c + 1):
            low, high = max(part.start, k * c), min(part.stop, (k + 1) * c)
            entries.append((k, slice(low - part.start, high - part.start),
                            slice(low - k * c, high - k * c)))
        per_axis.append(entries)
    for combination in itertools.product(*per_axis):
        yield (tuple(e[0] for e in combination), tuple(e[1] for e in combination),
               tuple(e[2] for e in combination))


def _decode(compressor, data, chunk, taken, chunks, item):
    """Decodes the stored `data` into `chunk` (the chunk's buffer); returns the decoded part
    `taken` of it. Of a Blosc chunk whose part is a band of its rows (the halo above or below
    a task's box, its corners included), only the Blosc blocks holding that band are
    decoded."""
    if compressor is None:
        return np.frombuffer(data, chunk.dtype).reshape(chunks)[taken]
    rows = (taken[0].start, taken[0].stop)
    if compressor.codec_id == "blosc" and rows != (0, chunks[0]):
        from numcodecs import blosc
        typesize = blosc.cbuffer_metainfo(data)[0]
        row_bytes = int(np.prod(chunks[1:], dtype=np.int64)) * item
        start, stop = rows[0] * row_bytes, rows[1] * row_bytes
        if typesize > 0 and start % typesize == 0 and stop % typesize == 0:
            flat = chunk.reshape(-1).view(np.uint8)[:stop - start]
            compressor.decode_partial(data, start // typesize, (stop - start) // typesize,
                                      out=flat)
            band = flat.view(chunk.dtype).reshape((rows[1] - rows[0],) + tuple(chunks[1:]))
            return band[(slice(None),) + tuple(taken[1:])]
    decoded = compressor.decode(data, out=chunk)
    if decoded is not chunk:
        np.copyto(chunk.reshape(-1).view(np.uint8),
                  np.frombuffer(decoded, np.uint8) if not isinstance(decoded, np.ndarray)
                  else decoded.reshape(-1).view(np.uint8))
    return chunk[taken]


def read_window(source, store, index, separator, window):
    """Fills `window` with `source` (a Zarr array opened on `store`, a
    velboxfilter.dask._cli_tasks.ReadStore) over `index` (slices), decoding each chunk once.
    Returns False, touching nothing, when the array's layout is not a plain one."""
    from ._cli_tasks import ChunkError, OutputGone

    if not plain_layout(source):
        return False
    chunks, dtype = source.chunks, source.dtype
    chunk = scratch("chunk", chunks, dtype)
    fill = np.array(source.fill_value, dtype)
    for grid, target, taken in _chunk_parts(source.shape, chunks, index):
        key = separator.join(map(str, grid))
        data = store.read_into(key, lambda n: scratch("stored", (n,), np.uint8))
        if data is None:  # absent from the start: the fill value
            window[target] = fill
            continue
        try:
            part = _decode(source.compressor, data, chunk, taken, chunks, dtype.itemsize)
        except (ChunkError, OutputGone):
            raise
        except Exception as error:
            detail = f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
            raise ChunkError(f"{store.shown}: chunk {key} cannot be decoded ({detail})") \
                from None
        window[target] = part
    return True


def write_chunks(target, store, region, values, separator):
    """Writes `values`, the outputs over `region` ((start, stop) per axis, whole chunks of
    `target`, a Zarr array opened on `store`), chunk by chunk with the array's codec. Returns
    False, writing nothing, when the array's layout is not a plain one or `values` is not of
    its type."""
    if not plain_layout(target) or values.dtype != target.dtype:
        return False
    chunks, shape, compressor = target.chunks, target.shape, target.compressor
    ranges = [range(a // c, -(-b // c)) for (a, b), c in zip(region, chunks)]
    for grid in itertools.product(*ranges):
        lows = [k * c for k, c in zip(grid, chunks)]
        highs = [min(n, low + c) for low, c, n in zip(lows, chunks, shape)]
        part = values[tuple(slice(low - a, high - a)
                            for low, high, (a, _) in zip(lows, highs, region))]
        if part.shape == tuple(chunks) and part.flags.c_contiguous:
            whole = part
        else:
            whole = scratch("output chunk", chunks, target.dtype)
            if part.shape != tuple(chunks):  # an edge chunk is stored padded, as Zarr does
                whole[...] = np.array(target.fill_value, target.dtype)
            whole[tuple(slice(0, n) for n in part.shape)] = part
        store[separator.join(map(str, grid))] = \
            whole if compressor is None else compressor.encode(whole)
    return True
