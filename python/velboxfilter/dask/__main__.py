"""Command line: box-filters a 2-D array, or a stack of 2-D planes, from one Zarr store into
another, out of core, on Dask's threaded scheduler or on a dask.distributed cluster.

    python3 -m velboxfilter.dask IN.zarr OUT.zarr --size 15 [--filter mean|sum] [--mode M]
        [--dtype T] [--cval X] [--origin O] [--component PATH] [--rechunk] [--overwrite]
        [--scheduler ADDRESS | --workers N [--threads-per-worker T]]

The output is a Zarr array at the root of OUT.zarr with the input's shape, chunks and compressor.
It is written into a new temporary store beside OUT.zarr, which is renamed to OUT.zarr only once
every chunk has been written; on any failure the temporary store is removed, so OUT.zarr is
either complete or absent (or, with --overwrite, the previous OUT.zarr is left as it was).

Exit status: 0 on success, 2 for bad arguments, 1 for any other error (one line on standard
error), 130 when interrupted.
"""

import argparse
import os
import shutil
import sys
import tempfile

PROG = "python3 -m velboxfilter.dask"
MODES = ("reflect", "constant", "nearest", "mirror", "wrap")
DTYPES = ("uint8", "int8", "uint16", "int16", "uint32", "int32", "float32", "float64")


class Failure(Exception):
    """An error reported as one line on standard error, with exit status 1."""


def _pair(text):
    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected N or ROWS,COLS, got {text!r}") from None
    if len(values) not in (1, 2):
        raise argparse.ArgumentTypeError(f"expected N or ROWS,COLS, got {text!r}")
    return values[0] if len(values) == 1 else tuple(values)


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROG, description="Box-filter a 2-D Zarr array (or a stack of 2-D planes on axis "
        "0) into a new Zarr store, chunk by chunk with Dask.")
    parser.add_argument("input", metavar="IN.zarr", help="the input store")
    parser.add_argument("output", metavar="OUT.zarr", help="the output store (created)")
    parser.add_argument("--size", type=_pair, required=True, metavar="N[,M]",
                        help="box rows and columns; one number for a square")
    parser.add_argument("--filter", choices=("mean", "sum"), default="mean",
                        help="box means (default) or box sums")
    parser.add_argument("--mode", choices=MODES, default="reflect",
                        help="extension beyond the edges, as scipy.ndimage (default reflect)")
    parser.add_argument("--cval", type=float, default=0.0,
                        help="the value beyond the edges under --mode constant (default 0)")
    parser.add_argument("--origin", type=_pair, default=0, metavar="O[,O]",
                        help="shift of the box, as scipy.ndimage's origin (default 0)")
    parser.add_argument("--dtype", choices=DTYPES, default=None,
                        help="output type (default: the input's for means, one that holds "
                        "every sum for sums)")
    parser.add_argument("--component", metavar="PATH", default=None,
                        help="the array's path inside the input store, when it is a group")
    parser.add_argument("--rechunk", action="store_true",
                        help="merge chunks too short for the box's halo for the computation "
                        "(otherwise such a chunking is an error)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace an existing OUT.zarr once the new one is complete")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the dask.distributed scheduler at ADDRESS")
    where.add_argument("--workers", type=_positive, metavar="N",
                       help="run on a local dask.distributed cluster of N worker processes")
    parser.add_argument("--threads-per-worker", type=_positive, default=1, metavar="T",
                        help="threads of each worker process with --workers (default 1)")
    return parser.parse_args(argv)


def open_input(path, component):
    import zarr
    import zarr.errors

    if not os.path.exists(path):
        raise Failure(f"{path}: no such Zarr store")
    try:
        node = zarr.open(path, mode="r", path=component)
    except (zarr.errors.PathNotFoundError, zarr.errors.FSPathExistNotDir, KeyError):
        where = f"{path}" if component is None else f"{path}, component {component!r}"
        raise Failure(f"{where}: not a Zarr array or group") from None
    if isinstance(node, zarr.hierarchy.Group):
        arrays = []
        node.visititems(lambda name, item: arrays.append(name)
                        if isinstance(item, zarr.Array) else None)
        listing = ", ".join(arrays[:8]) + (", ..." if len(arrays) > 8 else "") or "none"
        raise Failure(f"{path}: a Zarr group; choose its array with --component "
                      f"(arrays: {listing})")
    if node.ndim not in (2, 3):
        raise Failure(f"{path}: the array is {node.ndim}-D with shape {node.shape}; expected "
                      f"2-D, or 3-D with the planes on axis 0")
    return node


def lazy_result(args, source):
    import dask.array as da
    import velboxfilter.dask as vdask

    x = da.from_zarr(source)
    function = vdask.uniform_filter if args.filter == "mean" else vdask.box_sum
    try:
        # The box spans the last two axes: a 3-D input is a stack of planes on axis 0.
        return function(x, args.size, output=args.dtype, mode=args.mode, cval=args.cval,
                        origin=args.origin, axes=(-2, -1))
    except (ValueError, TypeError, RuntimeError, OverflowError) as error:
        raise Failure(str(error)) from None


def create_partial(target, source, result, args):
    """A new empty Zarr array in a temporary directory beside `target`."""
    import zarr

    parent = os.path.dirname(os.path.abspath(target))
    name = os.path.basename(os.path.abspath(target))
    try:
        partial = tempfile.mkdtemp(prefix=f".{name}.partial-", dir=parent)
    except OSError as error:
        raise Failure(f"{target}: cannot create the output beside it: "
                      f"{error.strerror or error}") from None
    try:
        array = zarr.open_array(partial, mode="w", shape=result.shape, chunks=source.chunks,
                                dtype=result.dtype, compressor=source.compressor)
        array.attrs.update(dict(source.attrs))
        array.attrs["velboxfilter"] = {
            "filter": args.filter, "size": args.size, "mode": args.mode, "cval": args.cval,
            "origin": args.origin, "source": os.path.abspath(args.input),
            "component": args.component}
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    return partial, array


def compute(store, args):
    """Runs the delayed `store` on the chosen scheduler, with Dask's progress display."""
    if args.scheduler is None and args.workers is None:
        from dask.diagnostics import ProgressBar
        with ProgressBar():
            store.compute(scheduler="threads")
        return
    from distributed import Client, LocalCluster, progress
    if args.scheduler is not None:
        client, cluster = Client(args.scheduler, timeout="30s"), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads_per_worker,
                               processes=True, host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
        # The workers share this machine's cores: each worker's in-memory calls get its share,
        # and at least one thread per Dask thread (the limit is shared by concurrent calls).
        from .chunk import limit_threads
        share = (os.cpu_count() or 1) // args.workers
        client.run(limit_threads, max(args.threads_per_worker, share, 1))
    try:
        future = client.compute(store)
        progress(future)
        print(file=sys.stdout, flush=True)
        future.result()
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def put_in_place(partial, target, overwrite):
    """Renames the complete `partial` store to `target`; an existing target (--overwrite) is
    moved aside first and removed only after the new store is in place."""
    if not os.path.lexists(target):
        os.rename(partial, target)
        return
    if not overwrite:
        raise Failure(f"{target}: already exists (--overwrite replaces it)")
    parent = os.path.dirname(os.path.abspath(target))
    old = tempfile.mkdtemp(prefix=f".{os.path.basename(target)}.old-", dir=parent)
    os.rename(target, os.path.join(old, "store"))
    try:
        os.rename(partial, target)
    except BaseException:
        os.rename(os.path.join(old, "store"), target)
        raise
    shutil.rmtree(old, ignore_errors=True)


def run(args):
    if os.path.lexists(args.output) and not args.overwrite:
        raise Failure(f"{args.output}: already exists (--overwrite replaces it)")
    if os.path.abspath(args.output) == os.path.abspath(args.input):
        raise Failure(f"{args.output}: the output must not be the input")
    source = open_input(args.input, args.component)
    result = lazy_result(args, source)
    import dask.array as da

    partial, array = create_partial(args.output, source, result, args)
    try:
        compute(da.store(result, array, lock=False, compute=False), args)
        put_in_place(partial, args.output, args.overwrite)
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        run(args)
    except Failure as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted; no output written", file=sys.stderr)
        return 130
    except Exception as error:  # any failure while reading, filtering or writing
        detail = f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
        print(f"{PROG}: error: writing {args.output} failed ({detail}); no output written",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
