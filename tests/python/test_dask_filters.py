"""velboxfilter.dask against the in-memory package on the whole array, and dask-image's own
checks of its uniform filter (written here: its argument errors, identity, shapes, types and
agreement with scipy). 3-D arrays under many chunkings (chunks shorter than the halo, irregular
chunks, one chunk) and per-axis modes give the in-memory result, bit for bit for integer
sources, within rounding for real ones. Skipped when numpy, scipy or dask is missing."""

import pytest

np = pytest.importorskip("numpy")
scipy = pytest.importorskip("scipy")
pytest.importorskip("scipy.ndimage")
dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")

import velboxfilter as vbf  # noqa: E402
import velboxfilter.dask as vdask  # noqa: E402
from velboxfilter.dask import chunk  # noqa: E402

pytestmark = pytest.mark.skipif(not vbf._nd.available(),
                                reason="the loaded libvelimage has no velimage_filter_nd")

SHAPE = (11, 23, 17)
# (chunks of an 11 x 23 x 17 array, what the case exercises)
CHUNKINGS = [
    (SHAPE, "one chunk"),
    ((4, 8, 6), "uneven last chunks"),
    ((3, 4, 3), "chunks shorter than most halos"),
    (((2, 9), (1, 15, 3, 4), (10, 7)), "irregular chunks, a one-sample chunk"),
]
# (size, origin, mode) along the three axes: odd and even boxes, asymmetric halos, boxes longer
# than an axis, a different mode on each axis.
BOXES = [
    (3, 0, "reflect"),
    ((4, 5, 2), (-2, 2, 0), ["mirror", "wrap", "constant"]),
    ((1, 6, 7), (0, -3, 3), ["nearest", "mirror", "reflect"]),
    ((15, 30, 3), 0, ["wrap", "reflect", "mirror"]),
    (2, 0, "constant"),
]


def image(dtype, shape=SHAPE, seed=7):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind in "ui":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype)
    return rng.uniform(-1, 1, size=shape).astype(dtype)


@pytest.mark.parametrize("chunks,what", CHUNKINGS)
@pytest.mark.parametrize("size,origin,mode", BOXES)
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint32, np.int64])
def test_integer_arrays_bit_for_bit(chunks, what, size, origin, mode, dtype):
    source = image(dtype)
    x = da.from_array(source, chunks=chunks)
    result = vdask.uniform_filter(x, size, mode, -3.5, origin)
    assert result.chunks == x.chunks and result.dtype == source.dtype
    np.testing.assert_array_equal(result.compute(scheduler="threads"),
                                  vbf.uniform_filter(source, size, None, mode, -3.5, origin))
    sums = vdask.box_sum(x, size, mode, 2, origin).compute(scheduler="sync")
    assert sums.dtype == vdask.sum_dtype(dtype, np.broadcast_to(size, 3))
    area = int(np.prod(np.broadcast_to(size, 3)))
    means = vbf.uniform_filter(source, size, np.float64, mode, 2, origin)
    np.testing.assert_allclose(sums.astype(np.float64), means * area, rtol=1e-12)


@pytest.mark.parametrize("chunks,what", CHUNKINGS)
@pytest.mark.parametrize("size,origin,mode", BOXES)
def test_real_arrays_within_rounding(chunks, what, size, origin, mode):
    source = image(np.float64)
    got = vdask.uniform_filter(da.from_array(source, chunks=chunks), size, mode, 0.25,
                               origin).compute(scheduler="threads")
    np.testing.assert_allclose(got, vbf.uniform_filter(source, size, None, mode, 0.25, origin),
                               rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("chunks,what", CHUNKINGS[1:3])
def test_axes_output_types_and_the_other_functions(chunks, what):
    source = image(np.uint16)
    x = da.from_array(source, chunks=chunks)
    got = vdask.uniform_filter(x, 5, axes=(0, 2), output=np.float32, mode="nearest")
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got.compute(), vbf.uniform_filter(
        source, 5, np.float32, "nearest", axes=(0, 2)))
    np.testing.assert_array_equal(vdask.uniform_filter1d(x, 4, axis=1, origin=-1).compute(),
                                  vbf.uniform_filter1d(source, 4, axis=1, origin=-1))
    mean, std = vdask.local_mean_std(x, (3, 5, 1), mode="wrap")
    want = vbf.local_mean_std(source, (3, 5, 1), mode="wrap")
    np.testing.assert_allclose(mean.compute(), want[0], rtol=1e-15)
    np.testing.assert_allclose(std.compute(), want[1], rtol=1e-9, atol=1e-9)
    for ours, theirs, kwargs in [
            (vdask.threshold_sauvola, vbf.threshold_sauvola, dict(window_size=(3, 5, 7))),
            (vdask.threshold_niblack, vbf.threshold_niblack, dict(window_size=5, k=0.1)),
            (vdask.threshold_local, vbf.threshold_local, dict(block_size=5, offset=2))]:
        got, want = ours(x, **kwargs), theirs(source, **kwargs)
        assert got.dtype == want.dtype
        np.testing.assert_allclose(got.compute(), want, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("source,chunks", [
    (np.zeros((0, 4)), 2), (np.zeros((5, 0), np.uint8), 2), (np.float64(3.0), ()),
    (np.arange(7, dtype=np.int32), 3), (np.arange(12.0).reshape(3, 4), ((1, 0, 2), (1, 0, 3))),
])
def test_empty_arrays_empty_chunks_and_few_dimensions(source, chunks):
    x = da.from_array(source, chunks=chunks)
    got = vdask.uniform_filter(x, 3, "wrap").compute()
    assert got.shape == source.shape and got.dtype == source.dtype
    np.testing.assert_array_equal(got, vbf.uniform_filter(source, 3, mode="wrap"))
    mean, std = vdask.local_mean_std(x, 3)
    np.testing.assert_allclose(std.compute(), vbf.local_mean_std(source, 3)[1], atol=1e-12)


def test_one_task_per_output_chunk_and_one_per_input_chunk_for_its_strips():
    # Each output chunk is one task that reads its own input chunk whole and, of its
    # neighbours, only the strips its window needs, cut by one task per input chunk: no whole
    # neighbouring chunk travels to another worker.
    from dask.core import get_dependencies
    x = da.from_array(image(np.uint8, (64, 64)), chunks=16)
    result = vdask.uniform_filter(x, 5)
    graph = dict(result.__dask_graph__())
    ours = [k for k in graph if k[0] == result.name]
    cutters = [k for k in graph if k[0] not in (result.name, x.name)]
    assert len(ours) == 16 and len(cutters) == 16
    assert len(graph) == 32 + len(dict(x.__dask_graph__()))
    for key in ours:
        needs = get_dependencies(graph, key)
        assert [k for k in needs if k[0] == x.name] == [(x.name,) + key[1:]]
        assert all(k in cutters for k in needs if k[0] != x.name)
    np.testing.assert_array_equal(result.compute(scheduler="sync"),
                                  vbf.uniform_filter(x.compute(), 5))


def test_window_of_a_block():
    boxes = vbf._args.boxes(2, (5, 4), (0, -1), ["reflect", "wrap"])
    # Interior: the block grown by its halo, filtered with boxes wholly inside (VALID).
    win = chunk.window((100, 80), (slice(20, 30), slice(10, 20)), boxes)
    assert win == chunk.Window((slice(18, 32), slice(9, 22)), (slice(0, 10), slice(0, 10)), 1)
    # At the edges: 'reflect' reads what it folds back, 'wrap' the whole axis.
    win = chunk.window((100, 80), (slice(0, 1), slice(75, 80)), boxes)
    assert win.source == (slice(0, 3), slice(0, 80)) and win.extent == 0
    assert win.inner == (slice(0, 1), slice(75, 80))


def test_windows_over_shared_and_separate_chunks():
    # The chunks of from_array on a numpy array are views of it: a window over several of them
    # is a view too. Chunks that are arrays of their own (computed ones) are joined in a buffer
    # each thread reuses, also across windows of different shapes. Both give the in-memory
    # result; a view is made only of parts laid out as the window.
    source = image(np.int16, (40, 37))
    want = vbf.uniform_filter(source, (7, 4), mode="mirror", origin=(2, -1))
    for chunks in (8, (3, 16), ((5, 30, 5), (1, 20, 16))):
        shared = da.from_array(source, chunks=chunks)
        separate = shared.map_blocks(np.copy)
        for x in (shared, separate):
            for scheduler in ("threads", "sync"):
                got = vdask.uniform_filter(x, (7, 4), "mirror", origin=(2, -1))
                np.testing.assert_array_equal(got.compute(scheduler=scheduler), want)

    def places(shape, cuts):
        # Where the pieces of a window cut at `cuts` along axis 0 land.
        edges = [0] + list(cuts) + [shape[0]]
        return [(slice(a, b), slice(0, shape[1])) for a, b in zip(edges, edges[1:])]

    base = np.arange(600, dtype=np.int32).reshape(20, 30)
    cases = [  # (pieces, where they land, window shape, the view expected or None)
        ([base[2:6, 4:9], base[6:10, 4:9]], places((8, 5), [4]), (8, 5), base[2:10, 4:9]),
        ([base[6:10, 4:9], base[2:6, 4:9]], places((8, 5), [4]), (8, 5), None),  # swapped
        ([base[2:6, 4:9], base.copy()[6:10, 4:9]], places((8, 5), [4]), (8, 5), None),
        ([base[2:6, 4:9], base[7:11, 4:9]], places((8, 5), [4]), (8, 5), None),  # a gap
        ([base.T[2:6, 4:9], base.T[6:10, 4:9]], places((8, 5), [4]), (8, 5),
         base.T[2:10, 4:9]),  # strided alike
        ([base[::-1][2:6, 4:9], base[::-1][6:10, 4:9]], places((8, 5), [4]), (8, 5), None),
    ]
    for pieces, where, shape, expected in cases:
        view = chunk.view_of_pieces(pieces, where, shape)
        if expected is None:
            assert view is None
        else:
            assert np.shares_memory(view, base)
            np.testing.assert_array_equal(view, expected)


def test_blocks_read_straight_from_a_zarr_array(tmp_path):
    # What the command line does: each output block reads only its window from the store.
    zarr = pytest.importorskip("zarr")
    source = image(np.uint8, (50, 40, 3))
    z = zarr.open_array(str(tmp_path / "in.zarr"), mode="w", shape=source.shape,
                        chunks=(16, 16, 3), dtype=source.dtype)
    z[:] = source
    boxes = vbf._args.boxes(3, (7, 6, 1), (0, -2, 0), ["mirror", "wrap", "reflect"], strict=True)
    want = vbf.uniform_filter(source, (7, 6, 1), mode=["mirror", "wrap", "reflect"],
                              origin=(0, -2, 0))
    for r in range(0, 50, 16):
        for c in range(0, 40, 16):
            block = (slice(r, min(50, r + 16)), slice(c, min(40, c + 16)), slice(0, 3))
            np.testing.assert_array_equal(
                chunk.filter_block(z, block, boxes, chunk.mean_task(np.uint8)), want[block])


# dask-image's checks of its uniform filter ------------------------------------------------

PLANE = np.arange(140.0).reshape(10, 14)


@pytest.mark.parametrize("error,size,origin", [
    (RuntimeError, [1], 0), (TypeError, 1.0, 0), (RuntimeError, (1,), 0),
    (RuntimeError, [(1,)], 0), (TypeError, 1, 0.0), (RuntimeError, 1, (0,)),
    (RuntimeError, 1, [(0,)]), (ValueError, 1, 1), (TypeError, (3, 3.7), 0),
    (TypeError, 3, (0, 0.5)), (OverflowError, 2**63, 0),
])
def test_uniform_filter_params(error, size, origin):
    with pytest.raises(error):
        vdask.uniform_filter(da.from_array(PLANE, chunks=(5, 7)), size, origin=origin)


@pytest.mark.parametrize("kwargs,error", [
    (dict(mode="edge"), RuntimeError), (dict(mode=["reflect"]), RuntimeError),
    (dict(axes=(1.5,)), TypeError), (dict(axes=(2,)), np.AxisError),
    (dict(output=np.complex64), RuntimeError), (dict(output=object), RuntimeError),
    (dict(cval="x"), TypeError), (dict(size=(3, 2**64)), OverflowError),
])
def test_the_in_memory_checks_apply(kwargs, error):
    kwargs = {"size": 3, **kwargs}
    with pytest.raises(error):
        vdask.uniform_filter(da.from_array(PLANE, chunks=(5, 7)), **kwargs)
    with pytest.raises(error):
        vbf.uniform_filter(PLANE, **kwargs)


def test_an_output_array_is_refused():
    with pytest.raises(TypeError, match="element type"):
        vdask.uniform_filter(da.from_array(PLANE, chunks=(5, 7)), 3, output=np.zeros((10, 14)))


def test_the_positional_order_is_dask_images():
    x = da.from_array(PLANE, chunks=(5, 7))
    np.testing.assert_array_equal(vdask.uniform_filter(x, 3, "nearest", 0.0, 1).compute(),
                                  vbf.uniform_filter(PLANE, 3, mode="nearest", origin=1))


@pytest.mark.parametrize("size,origin", [(1, 0), ((1, 1), (0, 0))])
def test_uniform_identity(size, origin):
    x = da.from_array(PLANE, chunks=(5, 7))
    np.testing.assert_array_equal(PLANE, vdask.uniform_filter(x, size, origin=origin).compute())


@pytest.mark.parametrize("size,origin", [
    (2, 0), (3, 0), (3, 1), (3, -1), ((2, 3), (0, 0)), ((3, 2), (1, -1)), ((7, 9), (-3, 4))])
def test_uniform_compare(size, origin):
    x = da.from_array(PLANE, chunks=(5, 7))
    result = vdask.uniform_filter(x, size, origin=origin)
    assert result.shape == x.shape and result.dtype == x.dtype and result.chunks == x.chunks
    np.testing.assert_allclose(
        scipy.ndimage.uniform_filter(PLANE, size, origin=origin), result.compute(), rtol=1e-12)
    # A list of lazy results, computed together.
    images = [vdask.uniform_filter(x + i, size, origin=origin) for i in range(2)]
    for i, got in enumerate(dask.compute(*images)):
        np.testing.assert_allclose(scipy.ndimage.uniform_filter(PLANE + i, size, origin=origin),
                                   got, rtol=1e-12)

