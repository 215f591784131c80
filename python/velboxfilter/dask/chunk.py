"""Filtering one output block of a large array: the functions Dask's workers run, and the ones
a caller that reads its own input (the command line, from a Zarr store) uses directly.

An output block is a tuple of slices of the whole array, one per axis. Its *window* is the part
of the input the block's outputs depend on: the block grown by each box's halo, clipped to the
array, and near an edge grown far enough that the library's own extension of the window by the
mode gives the samples the whole array would (under 'reflect' and 'mirror' the samples folded
back from the edge; under 'wrap' the far side, hence the whole axis). A block whose window
needs no extension along any filtered axis is filtered with boxes wholly inside the window
(VALID: exactly the block's outputs are computed); any other is filtered over its window by
the mode and the block is cut out. Either way the block's values are those of the in-memory
filter on the whole array: bit for bit for integer sources (exact sums), within rounding for
real ones.

    window = chunk.window(source.shape, block, boxes)
    values = chunk.filter_block(source, block, boxes, task=chunk.mean_task(np.float32))

This module is imported by worker processes, so it holds only plain functions of numpy arrays
and picklable arguments.
"""

from typing import NamedTuple

import numpy as np

from .. import _args, _local_stats, _nd


class Window(NamedTuple):
    """The input a block needs: `source` slices of the whole input, `inner` the block's place
    in the filter's output over the window, `extent` the library's extent (0 SAME, 1 VALID)."""
    source: tuple
    inner: tuple
    extent: int


def window(shape, block, boxes):
    """The Window of output `block` (slices with steps of 1 within `shape`) for `boxes` (a
    list of velboxfilter._args.Box, as velboxfilter._args.boxes returns)."""
    box_of = {b.axis: b for b in boxes}
    source, inner, interior = [], [], True
    for axis, (n, part) in enumerate(zip(shape, block)):
        start, stop, _ = part.indices(n)
        box = box_of.get(axis)
        if box is None:
            source.append(slice(start, stop))
            inner.append(slice(0, stop - start))
            continue
        before, after = _args.halo(box.size, box.origin)
        lo, hi = start - before, stop + after
        if lo >= 0 and hi <= n:
            source.append(slice(lo, hi))
            inner.append(slice(before, before + stop - start))
            continue
        interior = False
        if box.mode == "wrap":
            low, high = 0, n
        else:
            low, high = max(lo, 0), min(hi, n)
            if box.mode in ("reflect", "mirror"):
                # Folding back from an edge reads up to `before` samples past the left edge and
                # `after` before the right one (more folds: the whole axis).
                if lo < 0:
                    high = min(n, max(high, before + 1))
                if hi > n:
                    low = max(0, min(low, n - 1 - after))
        source.append(slice(low, high))
        inner.append(slice(start - low, stop - low))
    if interior:
        inner = [slice(0, s.stop - s.start) for s in block_slices(shape, block)]
        return Window(tuple(source), tuple(inner), _nd.VALID)
    return Window(tuple(source), tuple(inner), _nd.SAME)


def block_slices(shape, block):
    return tuple(slice(*part.indices(n)[:2]) for n, part in zip(shape, block))


# What a block computes (its task): a small tuple, picklable and cheap to send with every
# Dask task.
def mean_task(dtype):
    """Box means, as `dtype`."""
    return ("mean", np.dtype(dtype).str)


def sum_task(dtype):
    """Box sums, as `dtype`."""
    return ("sum", np.dtype(dtype).str)


def mean_std_task():
    """Local means and standard deviations (float64), stacked on a new leading axis."""
    return ("mean_std",)


def threshold_task(kind, k, r, dtype):
    """scikit-image's local thresholds from the local mean m and standard deviation s:
    kind 'sauvola' gives m * (1 + k * (s / r - 1)), 'niblack' m - k * s, in `dtype`."""
    return (kind, float(k), None if r is None else float(r), np.dtype(dtype).str)


def compute(data, boxes, cval, extent, task, empty=np.empty):
    """The result of `task` on window `data` (a numpy array): the output over the window (SAME)
    or over its boxes wholly inside it (VALID). Means and sums are written into
    `empty(shape, dtype)`, a new array by default."""
    shape = list(data.shape)
    if extent == _nd.VALID:
        for b in boxes:
            shape[b.axis] = max(0, shape[b.axis] - b.size + 1)
    kind = task[0]
    if kind in ("mean", "sum"):
        out = empty(tuple(shape), np.dtype(task[1]))
        reduce = _nd.MEAN if kind == "mean" else _nd.SCALED_SUM
        return _nd.filter_arrays(data, out, boxes, reduce=reduce, scale=1.0, cval=cval,
                                 extent=extent)
    if kind == "mean_std":
        return np.stack(_local_stats.mean_std_boxes(data, boxes, cval, extent))
    _, k, r, dtype = task
    finish = _local_stats._sauvola(k, r, dtype) if kind == "sauvola" else \
        _local_stats._niblack(k, dtype)
    return _local_stats.mean_std_boxes(data, boxes, cval, extent, finish, dtype)


def filter_window(data, win, boxes, task, cval=0.0, empty=np.empty):
    """The block's values from `data`, the input over `win.source` (`empty` as for
    compute)."""
    out = compute(np.asarray(data), boxes, cval, win.extent, task, empty)
    if task[0] == "mean_std":
        return out[(slice(None),) + win.inner]
    if all(part.indices(n)[:2] == (0, n) for part, n in zip(win.inner, out.shape)):
        return out  # the whole output: the array itself, not a view of it
    return out[win.inner]


def filter_block(source, block, boxes, task, cval=0.0):
    """The values of output `block` of `task` on the whole array `source` (a numpy
    array, a Zarr array or anything sliced into numpy arrays), reading only the block's
    window. See the module's docstring."""
    win = window(source.shape, block, boxes)
    return filter_window(source[win.source], win, boxes, task, cval)


def _address(array):
    return array.__array_interface__["data"][0]


def view_of_pieces(pieces, targets, window_shape):
    """The window as a view of the one array that `pieces` (the window's parts, piece i going
    to `targets[i]`) are all views of, laid out as the window is (the chunks of
    dask.array.from_array on a numpy array, on the threaded scheduler), or None when they are
    not."""
    def root_of(array):
        while isinstance(array.base, np.ndarray):
            array = array.base
        return array

    first = pieces[0]
    root, strides = root_of(first), first.strides
    if root.size == 0 or any(s <= 0 for s in strides) or not root.flags.c_contiguous:
        return None
    origin = _address(first) - sum(t.start * s for t, s in zip(targets[0], strides))
    for piece, target in zip(pieces, targets):
        if piece.dtype != first.dtype or piece.strides != strides or \
                root_of(piece) is not root or \
                _address(piece) != origin + sum(t.start * s for t, s in zip(target, strides)):
            return None
    offset = origin - _address(root)
    if offset < 0:
        return None
    try:  # numpy checks that the window lies within the root's buffer
        return np.ndarray(window_shape, first.dtype, buffer=root, offset=offset,
                          strides=strides)
    except (TypeError, ValueError):
        return None


def cut_strips(part, wanted):
    """A Dask task: the strips `wanted` (slices) of input chunk `part` that its neighbours'
    windows read."""
    return [part[taken] for taken in wanted]


def filter_parts(parts, places, window_shape, dtype, win, boxes, task, cval):
    """A Dask task: the block's values from the input its window overlaps. `parts[i]` is an
    input chunk, or the list of strips that cut_strips cut from one; `places[i]` is (where it
    lands in the window, which part of the chunk or which strip of the list). The window is
    the one piece itself, or a view of the array that the pieces are adjacent views of, or
    else a new array joining them."""
    pieces = [part[taken] for part, (_, taken) in zip(parts, places)]
    targets = [target for target, _ in places]
    data = pieces[0] if len(pieces) == 1 else view_of_pieces(pieces, targets, window_shape)
    if data is None:
        data = np.empty(window_shape, dtype)
        for piece, target in zip(pieces, targets):
            data[target] = piece
    return filter_window(data, win, boxes, task, cval)


def empty_block(shape, dtype):
    """A Dask task: the values of a chunk with no elements."""
    return np.empty(shape, np.dtype(dtype))


def limit_threads(threads):
    """Limits the threads of the in-memory package's calls in this process (0: the parallel
    runtime's default); run on every worker, e.g. with distributed.Client.run, when several
    worker processes share the machine's cores."""
    import velboxfilter
    velboxfilter.set_max_threads(threads)
