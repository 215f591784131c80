"""integral_image: a summed-area table built by velimage_integral, serving any number of box
filters through velimage_table_box_filter (libvelboxfilter's entry points' geometry and results,
and safe in a forked child)."""

import ctypes

import numpy as np

from . import _args, _common, _layout, _loader

_DOUBLE_P = ctypes.POINTER(ctypes.c_double)


def _pairs(pad):
    """`pad` as ((before, after), (before, after)) for the two image axes: one number for
    every edge, one number per axis, or a (before, after) pair per axis (as numpy.pad)."""
    if not np.iterable(pad):
        p = _common.integer(pad, "pad")
        widths = [(p, p), (p, p)]
    else:
        entries = list(pad)
        if len(entries) != 2:
            raise ValueError(f"pad must be one number, one per image axis or a (before, after) "
                             f"pair per image axis, not {pad!r}")
        widths = []
        for entry in entries:
            if np.iterable(entry):
                pair = list(entry)
                if len(pair) != 2:
                    raise ValueError(f"pad: {entry!r} is not a (before, after) pair")
                widths.append(tuple(_common.integer(v, "pad") for v in pair))
            else:
                p = _common.integer(entry, "pad")
                widths.append((p, p))
    for before, after in widths:
        if before < 0 or after < 0:
            raise ValueError(f"pad must not be negative, not {widths}")
        if max(before, after) > _TABLE_LIMIT:
            raise OverflowError(f"pad {max(before, after)} is too large: a table axis holds at "
                                f"most 2**53 entries")
    return widths


# The longest table axis the library builds (a double holds its length exactly).
_TABLE_LIMIT = 1 << 53


class IntegralImage:
    """The summed-area tables of an image or a stack of images, built once, from which box
    filters of any size are computed: see ``integral_image``.

    Attributes: ``shape`` (the source's), ``dtype`` (the source's element type), ``axes`` (the
    two image axes), ``pad`` (((before, after), (before, after)) along those axes), ``mode``,
    ``cval`` and ``table``, a read-only view of the tables as an array of the source's shape
    except along the image axes, which are the padded lengths plus one (the leading zero row
    and column): ``table[..., y, x]`` is the sum of padded samples [0, y) x [0, x).
    """

    def __init__(self, source, mode, pad, cval, axes):
        self.shape, self.dtype, self.axes = source.shape, source.dtype, tuple(axes)
        self.mode, self.cval, self.pad = mode, cval, tuple(pad)
        ndim = source.ndim
        row_axis, col_axis = _layout.row_first([source], *axes)
        self._row_axis, self._col_axis = row_axis, col_axis
        self._plane_axes = [a for a in range(ndim) if a not in axes]
        plane_shape = [source.shape[a] for a in self._plane_axes]
        self._planes = int(np.prod(plane_shape))

        padding = _loader.Padding()
        padding.mode = _common.MODES[mode]
        padding.cval = cval
        (padding.rows_before, padding.rows_after) = pad[axes.index(row_axis)]
        (padding.cols_before, padding.cols_after) = pad[axes.index(col_axis)]
        for axis in axes:
            before, after = pad[axes.index(axis)]
            if source.shape[axis] + before + after + 1 > _TABLE_LIMIT:
                raise OverflowError(f"pad ({before}, {after}) along axis {axis} makes a table "
                                    f"axis longer than 2**53 entries")
        libs = _loader.libraries()

        # Plane axes in the source's order, then table columns, then rows (the fast axis):
        # planes one after another, each column-major, as libvelboxfilter takes them.
        probe = _common.describe(source, row_axis, col_axis)
        size = (ctypes.c_double * 2)()
        error = _loader.Error()
        _common.check(libs.velimage_table_size(ctypes.byref(probe), ctypes.byref(padding), size,
                                               ctypes.byref(error)), error)
        self._table_size = (int(size[0]), int(size[1]))
        self._table = np.empty((self._planes, self._table_size[1], self._table_size[0]))

        leading, planes = _layout.plane_groups([source], self._plane_axes)
        written = 0
        for selection in _layout.index_views(source.shape, leading):
            view = source[selection]
            description = _common.describe(view, row_axis, col_axis)
            if planes is not None:
                description.planes, description.plane_stride = planes[0], planes[1][0]
            target = self._table[written:written + description.planes]
            error = _loader.Error()
            status = libs.velimage_integral(
                ctypes.byref(description), ctypes.byref(padding),
                target.ctypes.data_as(_DOUBLE_P), target.size, ctypes.byref(error))
            _common.check(status, error)
            written += description.planes

        table = self._table.reshape(plane_shape + [self._table_size[1], self._table_size[0]])
        self.table = self._to_source_order(table)
        self.table.flags.writeable = False

    def _to_source_order(self, array):
        """An array laid out as (plane axes..., columns, rows) viewed in the source's axis
        order."""
        ndim = len(self.shape)
        return np.moveaxis(array, [ndim - 2, ndim - 1], [self._col_axis, self._row_axis])

    def _from_source_order(self, array):
        ndim = len(self.shape)
        return np.moveaxis(array, [self._col_axis, self._row_axis], [ndim - 2, ndim - 1])

    def _geometry(self, size, origin):
        """Box rows, box columns and the 1-based table start (row, column) of output (0, 0),
        for boxes placed as scipy.ndimage places them; ValueError when the padding does not
        hold every box of a same-size output."""
        sizes = _common.per_axis(size, 2, "size")
        origins = _common.per_axis(origin, 2, "origin")
        start = {}
        for axis, s, o, (before, after) in zip(self.axes, sizes, origins, self.pad):
            if s < 1:
                raise ValueError(f"size must be at least 1 along every axis, not {s}")
            if s > _args.MAX_SIZE:
                raise OverflowError(f"size {s} is too large (at most 2**63 - 1)")
            _args.origin_value(o, s)
            need_before, need_after = s // 2 + o, s - 1 - s // 2 - o
            if need_before > before or need_after > after:
                raise ValueError(
                    f"size {s} with origin {o} along axis {axis} needs {need_before} padded "
                    f"samples before and {need_after} after each edge; the table has {before} "
                    f"and {after} (build it with a larger pad)")
            start[axis] = (s, before - need_before + 1)
        (box_rows, start_row), (box_cols, start_col) = start[self._row_axis], start[self._col_axis]
        return box_rows, box_cols, start_row, start_col

    def _run(self, size, origin, scale, dtype, out, default_dtype):
        box_rows, box_cols, start_row, start_col = self._geometry(size, origin)
        if scale is None:
            scale = 1.0 / (box_rows * box_cols)
        scale = _common.real(scale, "scale")
        if out is not None:
            if not isinstance(out, np.ndarray):
                raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
            _common.element_type(out.dtype, "out")
            if dtype is not None and np.dtype(dtype) != out.dtype:
                raise TypeError(f"out has element type {out.dtype}, not the dtype {dtype} asked for")
            if out.shape != self.shape:
                raise ValueError(f"out has shape {out.shape}; the source's is {self.shape}")
            if not out.flags.writeable:
                raise ValueError("out is read-only")
            if np.may_share_memory(out, self._table):
                raise ValueError("out shares memory with the table")
            dtype = out.dtype
        else:
            dtype = _common.element_type(default_dtype if dtype is None else dtype, "dtype")

        rows, cols = self.shape[self._row_axis], self.shape[self._col_axis]
        # The call writes planes one after another, each column-major: (planes, columns, rows) in
        # C order. `out` is written directly when it has that layout.
        direct = None
        if out is not None:
            view = self._from_source_order(out)
            if view.flags.c_contiguous:
                direct = view
        result = direct if direct is not None else np.empty(
            [self.shape[a] for a in self._plane_axes] + [cols, rows], dtype=dtype)

        def pair(a, b):
            return (ctypes.c_double * 2)(a, b)

        libs = _loader.libraries()
        error = _loader.Error()
        status = libs.velimage_table_box_filter(
            self._table.ctypes.data_as(_DOUBLE_P), pair(*self._table_size),
            pair(box_rows, box_cols), scale, pair(start_row, start_col),
            _common.TYPES[dtype][0], result.ctypes.data_as(ctypes.c_void_p),
            pair(rows, cols), float(self._planes), ctypes.byref(error))
        _common.check(status, error)
        if out is None:
            return self._to_source_order(result)
        if direct is None:
            np.copyto(out, self._to_source_order(result))
        return out

    def box_filter(self, size, *, origin=0, scale=None, dtype=None, out=None):
        """Box means (or box sums times ``scale``) of the source, one per source sample.

        size    box length along the two image axes: one number or one per axis
        origin  shift of the box as in scipy.ndimage: the box of output i along an axis covers
                source samples i - size//2 - origin ... i - size//2 - origin + size - 1
        scale   factor applied to every box sum; default 1 / (box area): the means
        dtype   element type of the result (one of the eight); default: the source's
        out     array to write into: the source's shape, and ``dtype`` when that is given

        Integer results round halves away from zero and saturate at the type's limits.
        Raises ValueError when a box reaches beyond the table's padding (build the table with
        ``pad`` of at least size // 2 + origin before and size - 1 - size // 2 - origin after)
        and for sizes and origins scipy.ndimage would refuse; TypeError for an unsupported
        dtype or an ``out`` of another type.
        """
        return self._run(size, origin, scale, dtype, out, self.dtype)

    def box_sum(self, size, *, origin=0, dtype=None, out=None):
        """Box sums of the source, one per source sample; as ``box_filter`` with a scale of 1.

        The default type is float64, which never saturates. Box sums of integer sources are
        exact while twice the padded plane's total stays below 2^53 in magnitude (the formula
        adds two table entries first): a uint8 plane of up to 1.7e13 samples, a uint32 one of
        about a million samples of the largest value. An integer ``dtype`` saturates at its
        limits.
        """
        return self._run(size, origin, 1.0, dtype, out, np.float64)


def integral_image(input, *, mode="reflect", pad=0, cval=0.0, axes=(-2, -1)):
    """The summed-area tables of an image, or of a stack of images, in double precision.

    input : array_like
        At least 2-D, of one of the eight element types, any memory order and strides (not
        copied). ``axes`` are the image axes; the others are a stack of independent planes.
    mode, cval
        How the source is extended into the padding: scipy.ndimage's modes.
    pad : int, (int, int) or ((int, int), (int, int))
        Samples added before and after each edge of the image axes: one number for all, one
        per axis, or (before, after) per axis. A box of size s with origin o needs
        s // 2 + o before and s - 1 - s // 2 - o after; ``pad=15`` serves every box up to
        31 x 31 centred boxes.
    axes : (int, int)
        The two image axes; by default the last two.

    Returns an ``IntegralImage`` whose ``box_filter`` and ``box_sum`` compute same-size
    outputs for any number of box sizes from the one table, with libvelboxfilter's entry
    points' results (through libvelimage's velimage_table_box_filter, which a forked child may
    call too). The table takes 8 bytes per padded sample (plus one row and column per plane).
    """
    source = _common.image_array(input, "input")
    axes = _layout.normalize_axes(axes, source.ndim)
    if len(axes) != 2:
        raise ValueError(f"axes must name two axes, not {len(axes)}")
    _common.mode_code(mode)
    cval = _common.real(cval, "cval")
    return IntegralImage(source, mode, _pairs(pad), cval, axes)
