"""Per-chunk functions that Dask's workers run.

Each function receives one chunk of the input together with the halo that Dask's overlap has
added around it, filters the whole block with the in-memory package in one call, and cuts the
halo off again. The halo is `left` samples before and `right` samples after the chunk on each
axis, as planned by velboxfilter.dask; a side of a chunk that lies on the image's edge has no
halo (unless the axis wraps), and there the in-memory filter extends the image by its own mode,
exactly as it does for a whole image.

This module is imported by worker processes, so it holds only plain functions of numpy arrays
and picklable arguments.
"""

import numpy as np


def _in_memory():
    """The in-memory package, whose functions filter each block."""
    import velboxfilter
    return velboxfilter


def limit_threads(threads):
    """Limits the threads of the in-memory package's calls in this process (0: the parallel
    runtime's default); run on every worker, e.g. with distributed.Client.run, when several
    worker processes share the machine's cores."""
    _in_memory().set_max_threads(threads)


def _inner(block, halo, block_info):
    """The part of `block` that is its own chunk: `halo` holds (left, right, wraps) per axis."""
    location = block_info[0]["chunk-location"]
    count = block_info[0]["num-chunks"]
    index = []
    for (left, right, wraps), k, n in zip(halo, location, count):
        start = left if (wraps or k > 0) else 0
        stop = right if (wraps or k < n - 1) else 0
        index.append(slice(start, block.shape[len(index)] - stop))
    return tuple(index)


def uniform_filter(block, *, size, out_dtype, mode, cval, origin, halo, block_info=None):
    out = _in_memory().uniform_filter(block, size, output=out_dtype, mode=mode, cval=cval,
                                      origin=origin)
    return out[_inner(block, halo, block_info)]


def box_sum(block, *, size, out_dtype, mode, cval, origin, halo, block_info=None):
    """Box sums. Integer sources: from the block's summed-area table, padded by the mode as far
    as the boxes of the block's edge samples reach, exact while the block's sums stay below
    2**53. Real sources: the box means times the box area, so that non-finite samples stay
    local as in uniform_filter (a table would carry them into every later sum of the block)."""
    sizes, origins = size[-2:], origin[-2:]
    if block.dtype.kind == "f":
        means = _in_memory().uniform_filter(block, size, output=np.float64, mode=mode,
                                            cval=cval, origin=origin)
        out = _convert(means * float(sizes[0] * sizes[1]), out_dtype)
    else:
        pad = [(s // 2 + o, s - 1 - s // 2 - o) for s, o in zip(sizes, origins)]
        table = _in_memory().integral_image(block, mode=mode, pad=pad, cval=cval)
        out = table.box_filter(sizes, origin=origins, scale=1.0, dtype=out_dtype)
    return out[_inner(block, halo, block_info)]


def _convert(values, dtype):
    """float64 values as `dtype` by the library's rules: integers rounded half away from zero
    and saturated, NaN as 0; float32 by IEEE rounding."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return values.astype(dtype)
    info = np.iinfo(dtype)
    with np.errstate(invalid="ignore"):
        rounded = np.trunc(values + np.copysign(0.5, values))
        rounded = np.clip(rounded, info.min, info.max)
    return np.where(np.isnan(rounded), 0, rounded).astype(dtype)


def local_mean_std(block, *, size, mode, halo, block_info=None):
    """Local means and standard deviations, stacked on a new leading axis."""
    mean, std = _in_memory().local_mean_std(block, size, mode=mode)
    inner = _inner(block, halo, block_info)
    return np.stack([mean[inner], std[inner]])


def threshold_sauvola(block, *, window_size, k, r, halo, block_info=None):
    out = _in_memory().threshold_sauvola(block, window_size, k, r)
    return out[_inner(block, halo, block_info)]
