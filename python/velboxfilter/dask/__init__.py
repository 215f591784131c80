"""Box filters over Dask arrays.

The functions take a 2-D dask array, or a stack of 2-D planes (3-D, planes on axis 0), and return
lazy dask arrays with the input's chunks. Every chunk is filtered by the in-memory package in one
call, on a block made of the chunk and the halo its boxes reach into; the results are those of
the in-memory functions on the whole image, under any chunking and any Dask scheduler (threads,
processes, or a dask.distributed cluster).

Halos come from the neighbouring chunks through dask.array.overlap. At the image's edges the
in-memory filter extends the image by the mode itself, as it does for a whole image, so every
mode has the in-memory definitions there, borders wider than the image included; only 'wrap',
which needs the far side of the image, takes its border from Dask ('periodic').
"""

import numbers

import numpy as np
import dask.array as da
from dask.base import tokenize

from . import chunk

__all__ = ["uniform_filter", "box_sum", "local_mean_std", "threshold_sauvola", "sum_dtype",
           "halo", "HaloError"]

MODES = ("reflect", "constant", "nearest", "mirror", "wrap")
DTYPES = tuple(np.dtype(t) for t in ("uint8", "int8", "uint16", "int16", "uint32", "int32",
                                     "float32", "float64"))


class HaloError(ValueError):
    """A chunking whose chunks are smaller than the halo the filter needs (and may not be
    rechunked)."""


def _as_dask(x):
    if not isinstance(x, da.Array):
        x = da.asarray(x)
    if x.ndim not in (2, 3):
        raise ValueError(f"expected a 2-D array or a 3-D stack of 2-D planes (planes on axis 0), "
                         f"got {x.ndim}-D with shape {x.shape}")
    if any(np.isnan(c) for chunks in x.chunks for c in chunks):
        raise ValueError("the input's chunk sizes are unknown; call compute_chunk_sizes() first")
    if 0 in x.shape:
        raise ValueError(f"the input is empty (shape {x.shape})")
    return x


def _per_plane_axis(value, name, ndim, plane_value):
    """`value` (a number or one per plane axis, or one per axis for 3-D) as one per axis of an
    ndim-dimensional array, `plane_value` on the plane axis of a stack."""
    if isinstance(value, numbers.Integral):
        values = [int(value)] * 2
    else:
        values = [int(v) for v in value]
        if ndim == 3 and len(values) == 3:
            if values[0] != plane_value:
                raise ValueError(f"{name} on axis 0 of a stack of planes must be {plane_value}, "
                                 f"got {values[0]}")
            values = values[1:]
        if len(values) != 2:
            raise ValueError(f"{name} must be a number or one per plane axis (2), got {value!r}")
    return tuple([plane_value] * (ndim - 2) + values)


def _box(x, size, origin):
    sizes = _per_plane_axis(size, "size", x.ndim, 1)
    origins = _per_plane_axis(origin, "origin", x.ndim, 0)
    for s, o in zip(sizes, origins):
        if s < 1:
            raise ValueError(f"size must be at least 1, got {size!r}")
        if not -(s // 2) <= o <= (s - 1) // 2:
            raise ValueError(f"origin {o} is out of range for a box of {s}: it must lie in "
                             f"[{-(s // 2)}, {(s - 1) // 2}]")
    return sizes, origins


def _check_mode(mode):
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(MODES)}; got {mode!r}")


def _output_dtype(output_dtype, default):
    dtype = np.dtype(default if output_dtype is None else output_dtype)
    if dtype not in DTYPES:
        raise TypeError(f"output dtype must be one of {', '.join(d.name for d in DTYPES)}; "
                        f"got {dtype.name}")
    return dtype


def halo(size, origin=0):
    """Samples a box of `size` with `origin` (scipy.ndimage's meaning) reaches before and after
    its output sample on one axis."""
    before = size // 2 + origin
    return before, size - 1 - before


def _plan(x, sizes, origins, mode, allow_rechunk):
    """Chunks able to hold the halo, the depth for dask.array.overlap and the halo of each
    block, per axis.

    An axis of one chunk needs no overlap: the in-memory filter sees the whole axis. Otherwise
    every chunk must be at least as long as the halo, since a block takes its halo from its
    immediate neighbours only; under 'mirror' one sample longer, since the mirrored border of
    an edge block reaches one sample further into the image than the border itself (c b | a b
    c). A last chunk that is shorter (the remainder of the axis) is merged with the one before
    it. Shorter chunks elsewhere are merged with their neighbours when allow_rechunk is true,
    and refused otherwise.
    """
    chunks, depth, boundary, halos = [], {}, {}, []
    for axis, (s, o, c) in enumerate(zip(sizes, origins, x.chunks)):
        before, after = halo(s, o)
        need = max(before, after)
        if need > 0 and mode == "mirror":
            need += 1
        if len(c) > 1 and need > 0 and c[-1] < need:
            c = c[:-2] + (c[-2] + c[-1],)
        if len(c) > 1 and need > 0 and min(c) < need:
            if not allow_rechunk:
                raise HaloError(
                    f"axis {axis} has chunks of {min(c)} samples, shorter than the {need} "
                    f"samples each chunk needs for a box of {s} under mode {mode!r}; rechunk "
                    f"to at least {need} samples per chunk, or allow rechunking")
            c = (sum(c),) if need >= sum(c) else da.overlap.ensure_minimum_chunksize(need, c)
        chunks.append(c)
        wraps = mode == "wrap" and len(c) > 1 and need > 0
        if len(c) == 1 or need == 0:
            depth[axis], boundary[axis] = 0, "none"
            halos.append((0, 0, False))
        elif wraps:
            # Dask's periodic border takes the same depth on both sides.
            depth[axis], boundary[axis] = need, "periodic"
            halos.append((need, need, True))
        else:
            depth[axis], boundary[axis] = (before, after), "none"
            halos.append((before, after, False))
    return tuple(chunks), depth, boundary, tuple(halos)


def _map_overlapped(function, name, x, sizes, origins, mode, allow_rechunk, dtype, kwargs,
                    leading=None):
    """Applies the per-chunk `function` to every block of `x` with its halo, and returns the
    result with the input's chunks (after `leading`, a new axis of that many elements)."""
    chunks, depth, boundary, halos = _plan(x, sizes, origins, mode, allow_rechunk)
    y = x.rechunk(chunks)
    overlapped = da.overlap.overlap(y, depth=depth, boundary=boundary, allow_rechunk=False)
    out_chunks = chunks if leading is None else ((leading,),) + chunks
    token = tokenize(x, sizes, origins, mode, dtype, kwargs)
    result = da.map_blocks(function, overlapped, halo=halos, chunks=out_chunks, dtype=dtype,
                           meta=np.empty((0,) * len(out_chunks), dtype),
                           new_axis=None if leading is None else 0,
                           name=f"velboxfilter-{name}-{token}", **kwargs)
    if chunks != x.chunks:
        result = result.rechunk(x.chunks if leading is None else ((leading,),) + x.chunks)
    return result


def uniform_filter(x, size, output_dtype=None, mode="reflect", cval=0.0, origin=0, *,
                   allow_rechunk=True):
    """Box means of a 2-D dask array, or of each plane of a 3-D stack (planes on axis 0).

    The meaning of velboxfilter.uniform_filter (and of scipy.ndimage.uniform_filter) with the
    box spanning only the plane axes: `size` and `origin` are numbers or one per plane axis,
    `mode` is one of 'reflect' (d c b a | a b c d), 'constant' (cval beyond the edges),
    'nearest', 'mirror' (d c b | a b c d) and 'wrap'. Integer outputs are rounded half away from
    zero and saturated. `output_dtype` (default: the input's) is one of the eight element types.

    Returns a lazy dask array with the input's shape and chunks. A chunking with chunks shorter
    than the halo is rechunked for the computation, or refused with HaloError when
    allow_rechunk is false.
    """
    x = _as_dask(x)
    sizes, origins = _box(x, size, origin)
    _check_mode(mode)
    dtype = _output_dtype(output_dtype, x.dtype)
    return _map_overlapped(chunk.uniform_filter, "uniform_filter", x, sizes, origins, mode,
                           allow_rechunk, dtype,
                           dict(size=sizes, out_dtype=dtype, mode=mode, cval=float(cval),
                                origin=origins))


def sum_dtype(dtype, sizes):
    """The smallest of the eight types that holds every box sum of `dtype` samples over boxes of
    `sizes` exactly: an integer type wide enough, else float64 (exact up to 2**53)."""
    dtype = np.dtype(dtype)
    if dtype.kind not in "uib":
        return np.dtype(np.float64)
    info = np.iinfo(dtype) if dtype.kind != "b" else np.iinfo(np.uint8)
    area = int(np.prod(sizes))
    low, high = min(info.min, 0) * area, info.max * area
    for candidate in DTYPES[:6]:
        limits = np.iinfo(candidate)
        if limits.min <= low and high <= limits.max:
            return candidate
    return np.dtype(np.float64)


def box_sum(x, size, output_dtype=None, mode="reflect", cval=0.0, origin=0, *,
            allow_rechunk=True):
    """Box sums, with the arguments of uniform_filter. The default output type holds every sum
    exactly (see sum_dtype: uint16 for uint8 samples and boxes of up to 257 samples, ...); an
    explicit integer output_dtype saturates."""
    x = _as_dask(x)
    sizes, origins = _box(x, size, origin)
    _check_mode(mode)
    dtype = _output_dtype(output_dtype, sum_dtype(x.dtype, sizes))
    return _map_overlapped(chunk.box_sum, "box_sum", x, sizes, origins, mode, allow_rechunk,
                           dtype, dict(size=sizes, out_dtype=dtype, mode=mode, cval=float(cval),
                                       origin=origins))


def local_mean_std(x, size, *, mode="reflect", allow_rechunk=True):
    """Local means and standard deviations over boxes of `size` centred on each sample, as
    velboxfilter.local_mean_std: two lazy float64 dask arrays with the input's chunks."""
    x = _as_dask(x)
    sizes, origins = _box(x, size, 0)
    _check_mode(mode)
    both = _map_overlapped(chunk.local_mean_std, "local_mean_std", x, sizes, origins, mode,
                           allow_rechunk, np.dtype(np.float64), dict(size=sizes[-2:], mode=mode),
                           leading=2)
    return both[0], both[1]


def threshold_sauvola(x, window_size=15, k=0.2, r=None, *, allow_rechunk=True):
    """Sauvola's local threshold, as velboxfilter.threshold_sauvola: m * (1 + k * (s / r - 1))
    with m and s the local mean and standard deviation over an odd `window_size` (one number or
    one per plane axis), the image extended by 'mirror'; `r` defaults to half the range of the
    input's type (1 for real types). A lazy float64 dask array with the input's chunks."""
    x = _as_dask(x)
    sizes, origins = _box(x, window_size, 0)
    if any(s % 2 == 0 for s in sizes):
        raise ValueError(f"window_size must be odd, got {window_size!r}")
    return _map_overlapped(chunk.threshold_sauvola, "threshold_sauvola", x, sizes, origins,
                           "mirror", allow_rechunk, np.dtype(np.float64),
                           dict(window_size=sizes[-2:], k=float(k),
                                r=None if r is None else float(r)))
