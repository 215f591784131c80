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
    return _scipy_stand_in


class _scipy_stand_in:
    """scipy.ndimage in place of the in-memory package, with its conversion rules."""

    @staticmethod
    def _convert(values, dtype):
        dtype = np.dtype(dtype)
        if dtype.kind == "f":
            return values.astype(dtype)
        info = np.iinfo(dtype)
        rounded = np.trunc(values + np.copysign(0.5, values))
        return np.nan_to_num(np.clip(rounded, info.min, info.max), nan=0).astype(dtype)

    @staticmethod
    def uniform_filter(input, size=3, output=None, mode="reflect", cval=0.0, origin=0):
        import scipy.ndimage
        if input.dtype.kind in "ui":
            # Exact sums times the reciprocal of the area, as the library computes them.
            sums = _scipy_stand_in.box_sum(input, size, np.float64, mode, cval, origin)
            means = sums * (1.0 / np.prod(size))
        else:
            means = scipy.ndimage.uniform_filter(input.astype(np.float64), size, mode=mode,
                                                 cval=cval, origin=origin)
        return _scipy_stand_in._convert(means, input.dtype if output is None else output)

    @staticmethod
    def box_sum(input, size=3, output=None, mode="reflect", cval=0.0, origin=0):
        import scipy.ndimage
        sums = scipy.ndimage.correlate(input.astype(np.float64), np.ones(size), mode=mode,
                                       cval=cval, origin=origin)
        return _scipy_stand_in._convert(sums, output)

    @staticmethod
    def local_mean_std(input, size, *, mode="reflect"):
        import scipy.ndimage
        x = input.astype(np.float64)
        mean = scipy.ndimage.uniform_filter(x, size, mode=mode)
        square = scipy.ndimage.uniform_filter(x * x, size, mode=mode)
        return mean, np.sqrt(np.maximum(square - mean * mean, 0))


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
    out = _in_memory().box_sum(block, size, output=out_dtype, mode=mode, cval=cval, origin=origin)
    return out[_inner(block, halo, block_info)]


def local_mean_std(block, *, size, mode, halo, block_info=None):
    """Local means and standard deviations, stacked on a new leading axis."""
    mean, std = _in_memory().local_mean_std(block, size, mode=mode)
    inner = _inner(block, halo, block_info)
    return np.stack([mean[inner], std[inner]])
