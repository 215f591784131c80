"""Mapping numpy arrays onto velimage.h's rows, columns and planes."""

import operator

import numpy as np


def normalize_axes(axes, ndim, argument="axes"):
    """`axes` as a list of distinct non-negative axis numbers of an `ndim`-D array."""
    if isinstance(axes, (int, np.integer)):
        axes = [axes]
    try:
        axes = [operator.index(a) for a in axes]
    except TypeError:
        raise TypeError(f"{argument} must be an integer or a sequence of integers, "
                        f"not {axes!r}") from None
    for a in axes:
        if not -ndim <= a < ndim:
            raise ValueError(f"{argument}: axis {a} is out of range for a {ndim}-D array")
    axes = [a % ndim for a in axes]
    if len(set(axes)) != len(axes):
        raise ValueError(f"{argument} names an axis more than once: {axes}")
    return axes


def row_first(arrays, first, second):
    """(row axis, column axis) of the two image axes: the library's rows are its fast axis, so
    the axis with the smaller byte stride in the first array becomes the row axis."""
    strides = arrays[0].strides
    if abs(strides[first]) < abs(strides[second]):
        return first, second
    return second, first


def plane_groups(arrays, plane_axes):
    """How to walk the plane axes of equally shaped arrays, planes in C order of those axes.

    Returns (leading, last): `last` is the one axis passed to the library as its plane axis
    with a single stride per array, or None when there are no planes; `leading` are the axes
    left to loop over, one library call per index (empty when the plane axes of every array
    merge into one stride). Axes of length 1 are dropped.

    Plane axes merge when, for each array, every axis's stride is the next one's stride times
    the next one's length; then the last axis's stride and the product of the lengths describe
    all planes. The merged count and stride are returned in place of `last` as a tuple
    (count, [stride of each array])."""
    shape = arrays[0].shape
    axes = [a for a in plane_axes if shape[a] > 1]
    if not axes:
        return [], None
    if len(axes) == 1:
        return [], (shape[axes[0]], [x.strides[axes[0]] for x in arrays])
    mergeable = all(
        x.strides[a] == x.strides[b] * shape[b] for x in arrays for a, b in zip(axes, axes[1:]))
    if mergeable:
        count = int(np.prod([shape[a] for a in axes]))
        return [], (count, [x.strides[axes[-1]] for x in arrays])
    return axes[:-1], (shape[axes[-1]], [x.strides[axes[-1]] for x in arrays])


def index_views(shape, leading):
    """For each index of the `leading` axes of an array of `shape` (C order), a tuple that
    selects that index with slices of length one, so that every axis keeps its number."""
    if not leading:  # the common case: one call for the whole array
        yield (Ellipsis,)
        return
    for index in np.ndindex(*[shape[a] for a in leading]):
        selection = [slice(None)] * len(shape)
        for a, i in zip(leading, index):
            selection[a] = slice(i, i + 1)
        yield tuple(selection)
