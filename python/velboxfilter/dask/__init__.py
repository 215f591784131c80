"""Box filters over Dask arrays, with dask-image's interface (dask_image.ndfilters).

    import velboxfilter.dask as vdask
    means = vdask.uniform_filter(volume, (5, 5, 1), mode="nearest")   # lazy, the input's chunks

Every function takes a dask array (or anything dask.array.asarray takes) of any number of
dimensions and chunking, and returns a lazy dask array with the input's shape and chunks, whose
values are those of the in-memory function of the same name on the whole array (bit for bit
for integer sources) under any scheduler.

The graph has one task per output chunk. Each reads the input chunks that its window (the chunk
and the halo its boxes reach) overlaps, straight from their keys, joins them (no copy when the
window is one chunk) and filters that window in one library call; there is no overlap graph of
slices and concatenations, and chunks may be of any size, shorter than the halo included. See
velboxfilter.dask.chunk for the window of a block, which callers that read their own input
(from a Zarr store, say) use directly.

Argument rules: the in-memory ones (velboxfilter._args), plus dask-image's stricter ones: every
size and origin must be an integer (TypeError) and every origin must lie within its box, filtered
axis or not (ValueError). ``output`` is the result's element type (an array cannot be written
lazily: TypeError).
"""

import itertools
import operator

import numpy as np
import dask.array as da
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from .. import _args, _nd
from . import chunk

__all__ = ["uniform_filter", "uniform_filter1d", "box_sum", "local_mean_std",
           "threshold_sauvola", "threshold_niblack", "threshold_local", "sum_dtype", "halo"]

halo = _args.halo


def _as_dask(image):
    x = image if isinstance(image, da.Array) else da.asarray(image)
    if any(np.isnan(c) for chunks in x.chunks for c in chunks):
        raise ValueError("the input's chunk sizes are unknown; call compute_chunk_sizes() first")
    _args.check_dtype(x.dtype, "image")
    return x


def _output_type(output, dtype):
    if isinstance(output, np.ndarray):
        raise TypeError("output must be an element type for a dask array (the result is a new "
                        "lazy array), not an array")
    return _args.output_type(output, dtype)


def _blockwise(x, name, boxes, task, dtype, cval, leading=None):
    """The lazy array of `task` over `x`: one task per output chunk (see the module's
    docstring). `leading` is a new first axis of that many elements (local_mean_std's pair)."""
    shape, chunks = x.shape, x.chunks
    starts = [np.concatenate([[0], np.cumsum(c)]).astype(int) for c in chunks]
    token = tokenize(x, boxes, task, cval)
    out_name = f"velboxfilter-{name}-{token}"
    halo_name = f"velboxfilter-{name}-halo-{token}"
    graph, strips = {}, {}
    for index in itertools.product(*[range(len(c)) for c in chunks]):
        block = tuple(slice(int(s[i]), int(s[i + 1])) for s, i in zip(starts, index))
        key = (out_name,) + ((0,) if leading else ()) + index
        block_shape = tuple(b.stop - b.start for b in block)
        if 0 in block_shape:  # an empty chunk has no window
            graph[key] = (chunk.empty_block, ((leading,) if leading else ()) + block_shape,
                          np.dtype(dtype).str)
            continue
        win = chunk.window(shape, block, boxes)
        # The input chunks the window overlaps (from the one holding its first sample to the
        # last one starting before its end), and where each lands in it.
        ranges = []
        for s, part in zip(starts, win.source):
            first = int(np.searchsorted(s, part.start, side="right")) - 1
            last = int(np.searchsorted(s, part.stop, side="left"))
            ranges.append(range(first, last))
        parts, places = [], []
        for j in itertools.product(*ranges):
            target, taken = [], []
            for s, part, k in zip(starts, win.source, j):
                low, high = max(part.start, int(s[k])), min(part.stop, int(s[k + 1]))
                target.append(slice(low - part.start, high - part.start))
                taken.append(slice(low - int(s[k]), high - int(s[k])))
            source_key, taken = (x.name,) + j, tuple(taken)
            if any(t.stop - t.start < int(s[k + 1] - s[k])
                   for t, s, k in zip(taken, starts, j)):
                # A strip of a neighbouring chunk: cut where that chunk is (one task per chunk
                # cuts every strip its neighbours read), so that only the strips travel to
                # another worker; the window takes strip number `taken` of that task's list.
                wanted = strips.setdefault(j, [])
                wanted.append(taken)
                source_key, taken = (halo_name,) + j, len(wanted) - 1
            parts.append(source_key)
            places.append((tuple(target), taken))
        window_shape = tuple(p.stop - p.start for p in win.source)
        graph[key] = (chunk.filter_parts, parts, places, window_shape, x.dtype, win, boxes,
                      task, cval)
    for j, wanted in strips.items():
        graph[(halo_name,) + j] = (chunk.cut_strips, (x.name,) + j, wanted)
    out_chunks = (((leading,),) if leading else ()) + chunks
    layer = HighLevelGraph.from_collections(out_name, graph, dependencies=[x])
    return da.Array(layer, out_name, out_chunks, dtype=dtype,
                    meta=np.empty((0,) * len(out_chunks), dtype))


def _real_cval(x, cval, checked=True):
    """cval for the chunks: complex for complex arrays, else a float (checked as in memory:
    only when some axis is filtered)."""
    if x.dtype.kind == "c":
        return complex(cval)
    return _args.real_cval(cval) if checked else 0.0


def uniform_filter(image, size=3, mode="reflect", cval=0.0, origin=0, *, axes=None,
                   output=None):
    """Box means, as velboxfilter.uniform_filter and dask_image.ndfilters.uniform_filter:
    ``size``, ``origin`` and ``mode`` one value or one per axis (of ``axes``, default every
    axis), the result of type ``output`` (default the input's). Integer results are rounded
    half away from zero and saturated."""
    x = _as_dask(image)
    boxes = _args.boxes(x.ndim, size, origin, mode, axes, strict=True)
    dtype = _output_type(output, x.dtype)
    return _blockwise(x, "uniform_filter", boxes, chunk.mean_task(dtype), dtype,
                      _real_cval(x, cval, bool(boxes)))


def uniform_filter1d(image, size, axis=-1, output=None, mode="reflect", cval=0.0, origin=0):
    """Box means along one axis, as velboxfilter.uniform_filter1d."""
    x = _as_dask(image)
    axis = _args.axis_index(axis, x.ndim)
    size = _args.integer_size(size)
    origin = _args.origin_value(origin, size)
    dtype = _output_type(output, x.dtype)
    boxes = [_args.Box(axis, size, origin, _args.mode_name(mode))] if size > 1 else []
    return _blockwise(x, "uniform_filter1d", boxes, chunk.mean_task(dtype), dtype,
                      _real_cval(x, cval))


def sum_dtype(dtype, sizes):
    """The smallest integer type that holds every box sum of `dtype` samples over boxes of
    `sizes` exactly (int64 or uint64 at most), float64 for real samples and for sums past
    64 bits."""
    dtype = _args.native(dtype)
    if dtype.kind not in "uib":
        return np.dtype(np.float64)
    info = np.iinfo(np.uint8 if dtype.kind == "b" else dtype)
    area = int(np.prod([int(s) for s in sizes], dtype=object))
    low, high = min(info.min, 0) * area, info.max * area
    for candidate in ("uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64"):
        limits = np.iinfo(candidate)
        if limits.min <= low and high <= limits.max:
            return np.dtype(candidate)
    return np.dtype(np.float64)


def box_sum(image, size=3, mode="reflect", cval=0.0, origin=0, *, axes=None, output=None):
    """Box sums, with the arguments of uniform_filter. The default type holds every sum exactly
    (see sum_dtype: uint16 for uint8 samples and boxes of up to 257 samples, ...); an explicit
    integer type saturates. Real sources: the double sums."""
    x = _as_dask(image)
    if x.dtype.kind == "c":
        raise TypeError("box_sum takes real arrays")
    boxes = _args.boxes(x.ndim, size, origin, mode, axes, strict=True)
    default = sum_dtype(x.dtype, [b.size for b in boxes])
    dtype = _output_type(default if output is None else output, x.dtype)
    return _blockwise(x, "box_sum", boxes, chunk.sum_task(dtype), dtype,
                      _real_cval(x, cval, bool(boxes)))


def local_mean_std(image, size, *, mode="reflect", cval=0.0, axes=None):
    """Local means and standard deviations, as velboxfilter.local_mean_std: two lazy float64
    arrays with the input's chunks (one task per chunk computes both)."""
    x = _as_dask(image)
    if x.dtype.kind == "c":
        raise ValueError("complex valued input is not supported")
    boxes = _args.boxes(x.ndim, size, 0, mode, axes, strict=True)
    both = _blockwise(x, "local_mean_std", boxes, chunk.mean_std_task(), np.dtype(np.float64),
                      _args.real_cval(cval), leading=2)
    return both[0], both[1]


def _threshold(x, name, window_size, k, r):
    x = _as_dask(x)
    from .._local_stats import _dtype_range, _window
    sizes = _window(x, window_size)
    boxes = _args.boxes(x.ndim, sizes, 0, "mirror", None, strict=True)
    dtype = _args.float_type(x.dtype)
    if name == "sauvola" and r is None:
        low, high = _dtype_range(x.dtype)
        r = 0.5 * (high - low)
    return _blockwise(x, "threshold_" + name, boxes, chunk.threshold_task(name, k, r, dtype),
                      dtype, 0.0)


def threshold_sauvola(image, window_size=15, k=0.2, r=None):
    """Sauvola's local threshold, as velboxfilter.threshold_sauvola (scikit-image's window over
    every axis, mirrored edges, result float32 for float16/float32 images, else float64)."""
    return _threshold(image, "sauvola", window_size, k, r)


def threshold_niblack(image, window_size=15, k=0.2):
    """Niblack's local threshold, as velboxfilter.threshold_niblack."""
    return _threshold(image, "niblack", window_size, k, None)


def threshold_local(image, block_size=3, method="mean", offset=0, mode="reflect", param=None,
                    cval=0):
    """The local mean threshold, as velboxfilter.threshold_local (method 'mean' only)."""
    from .._local_stats import _check_local
    x = _as_dask(image)
    block_size = _check_local(x.ndim, block_size, method, param)
    dtype = _args.float_type(x.dtype)
    boxes = _args.boxes(x.ndim, block_size, 0, mode, None, strict=True)
    means = _blockwise(x, "threshold_local", boxes, chunk.mean_task(dtype), dtype,
                       _args.real_cval(cval))
    return means - offset
