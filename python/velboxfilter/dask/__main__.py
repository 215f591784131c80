"""Command line: box-filters a Zarr array of any number of dimensions into a new Zarr array, out
of core, on Dask's local schedulers or on a dask.distributed cluster.

    /usr/bin/python3 -m velboxfilter.dask IN.zarr[/COMPONENT] OUT.zarr[/COMPONENT] --size S[,S...]
        [--axes A[,A...]] [--mode M[,M...]] [--origin O[,O...]] [--cval X] [--filter mean|sum]
        [--dtype T] [--chunks C[,C...]] [--compressor input|none|NAME[:KEY=VALUE,...]]
        [--overwrite] [--scheduler threads|processes|ADDRESS] [--workers N]
        [--threads-per-worker T]

Every task reads the input samples of a box of output chunks and their halo straight from the
input array, filters them in memory and writes those output chunks (velboxfilter/dask/
_cli_tasks.py). The output is built in a hidden temporary directory beside its place and put in
place in one step once it is complete and the input is found unchanged; on any failure or
ending signal it is removed, so OUT is either the previous output or the new, complete one.

Exit status: 0 on success, 2 for bad arguments, 1 for any other error (one line on standard
error), 128 + the signal's number when ended by SIGINT (130), SIGTERM (143) or SIGHUP (129).
"""

import argparse
import os
import sys

from . import _cli_compute, _cli_output, _store

PROG = "python3 -m velboxfilter.dask"
MODES = ("reflect", "constant", "nearest", "mirror", "wrap", "grid-mirror", "grid-constant",
         "grid-wrap")
COMPRESSORS = ("blosc", "zstd", "lz4", "zlib", "gzip", "bz2", "lzma")
LOCAL_SCHEDULERS = ("threads", "processes")


class Failure(Exception):
    """An error reported as one line on standard error, with exit status 1."""


def _integers(text, what):
    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected integers separated by commas, got {text!r}") from None
    return values


def _sizes(text):
    values = _integers(text, "size")
    if any(v < 1 for v in values):
        raise argparse.ArgumentTypeError(f"sizes must be at least 1, got {text!r}")
    return values


def _modes(text):
    values = text.split(",")
    for v in values:
        if v not in MODES:
            raise argparse.ArgumentTypeError(
                f"invalid choice: {v!r} (choose from {', '.join(MODES)}, one per axis or one "
                f"for all)")
    return values


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _value(text):
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def _compressor(text):
    """'input', 'none', or a numcodecs compressor: NAME or NAME:KEY=VALUE,KEY=VALUE."""
    if text in ("input", "none"):
        return text
    name, _, options = text.partition(":")
    import numcodecs
    available = [c for c in COMPRESSORS if c in numcodecs.registry.codec_registry]
    if name not in available:
        raise argparse.ArgumentTypeError(
            f"unknown compressor {name!r}: choose input, none or one of {', '.join(available)}")
    config = {"id": name}
    for item in filter(None, options.split(",")):
        key, equals, value = item.partition("=")
        if not equals or not key:
            raise argparse.ArgumentTypeError(f"compressor options are KEY=VALUE, got {item!r}")
        config[key] = _value(value)
    try:
        return numcodecs.get_codec(config)
    except Exception as error:
        raise argparse.ArgumentTypeError(f"compressor {text!r}: {error}") from None


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROG, description="Box-filter a Zarr array of any number of dimensions into a new "
        "Zarr array, chunk by chunk with Dask.")
    parser.add_argument("input", metavar="IN.zarr", help="the input array: a store, or "
                        "STORE/PATH for an array inside a group")
    parser.add_argument("output", metavar="OUT.zarr", help="the output array (created): a "
                        "store, or STORE/PATH inside a group (new groups are created)")
    parser.add_argument("--size", type=_sizes, required=True, metavar="S[,S...]",
                        help="box length on each filtered axis; one number for all")
    parser.add_argument("--axes", type=lambda t: _integers(t, "axes"), default=None,
                        metavar="A[,A...]", help="the filtered axes (default: all)")
    parser.add_argument("--mode", type=_modes, default=["reflect"], metavar="M[,M...]",
                        help="extension beyond the edges, as scipy.ndimage, per axis or one for "
                        f"all: {', '.join(MODES)} (default reflect)")
    parser.add_argument("--origin", type=lambda t: _integers(t, "origin"), default=[0],
                        metavar="O[,O...]", help="shift of the box, as scipy.ndimage's origin, "
                        "per axis or one for all (default 0)")
    parser.add_argument("--cval", type=float, default=0.0,
                        help="the value beyond the edges under --mode constant (default 0)")
    parser.add_argument("--filter", choices=("mean", "sum"), default="mean",
                        help="box means (default) or box sums")
    parser.add_argument("--dtype", default=None,
                        help="output element type (default: the input's for means, one that "
                        "holds every sum for sums)")
    parser.add_argument("--chunks", type=_sizes, default=None, metavar="C[,C...]",
                        help="the output's chunks, per axis or one for all (default: the "
                        "input's)")
    parser.add_argument("--compressor", type=_compressor, default="input",
                        metavar="input|none|NAME[:KEY=VALUE,...]",
                        help="the output's compressor: the input's (default), none, or one of "
                        f"{', '.join(COMPRESSORS)} with numcodecs' options, e.g. "
                        "blosc:cname=zstd,clevel=3 or zstd:level=1")
    parser.add_argument("--component", metavar="PATH", default=None,
                        help="the array's path inside the input store (as IN.zarr/PATH)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace an existing output array once the new one is complete")
    parser.add_argument("--scheduler", default=None, metavar="threads|processes|ADDRESS",
                        help="Dask's threaded scheduler (the default), a pool of processes, or "
                        "the dask.distributed scheduler at ADDRESS")
    parser.add_argument("--workers", type=_positive, metavar="N",
                        help="threads or processes of a local scheduler; without --scheduler, "
                        "a local dask.distributed cluster of N worker processes on 127.0.0.1")
    parser.add_argument("--threads-per-worker", type=_positive, default=1, metavar="T",
                        help="threads of each worker process with --workers (default 1)")
    args = parser.parse_args(argv)
    if args.scheduler not in (None, *LOCAL_SCHEDULERS) and args.workers is not None:
        parser.error("argument --workers: not allowed with --scheduler ADDRESS")
    return args


def _per_axis(values, count, what):
    if len(values) == 1:
        return values * count
    if len(values) != count:
        raise Failure(f"--{what} takes one value or one per axis ({count}), got {len(values)}")
    return values


def _one_or_all(values):
    return values[0] if len(values) == 1 else values


class Plan:
    """The filter: its boxes (velboxfilter._args.boxes, dask-image's rules), the output's type,
    chunks and compressor, and what each task computes (a velboxfilter.dask.chunk task)."""

    def __init__(self, args, source):
        import numpy as np
        from .. import _args
        from . import chunk, sum_dtype

        ndim = source.ndim
        try:
            self.boxes = _args.boxes(ndim, _one_or_all(args.size), _one_or_all(args.origin),
                                     _one_or_all(args.mode), args.axes, strict=True)
            self.cval = _args.real_cval(args.cval)
            if args.filter == "sum":
                default = sum_dtype(source.dtype, [b.size for b in self.boxes])
                self.dtype = _args.output_type(args.dtype or default, source.dtype)
                self.task = chunk.sum_task(self.dtype)
            else:
                self.dtype = _args.output_type(args.dtype, source.dtype)
                self.task = chunk.mean_task(self.dtype)
        except (TypeError, ValueError, RuntimeError, OverflowError) as error:
            raise Failure(f"{args.input} ({ndim}-D, {source.dtype.name}): {error}") from None
        self.kind = args.filter
        # A small window through the filter: an element type the package cannot take is
        # refused now, naming the input's type, rather than by every task.
        probe = np.zeros((2,) * ndim, dtype=source.dtype)
        try:
            chunk.filter_block(probe, tuple(slice(0, 2) for _ in range(ndim)), self.boxes,
                               self.task, self.cval)
        except (TypeError, ValueError, RuntimeError) as error:
            raise Failure(f"{args.input}: cannot filter its element type {source.dtype.str} "
                          f"({source.dtype.name}) into {self.dtype.name}: {error}") from None
        if args.chunks is None:
            chunks = list(source.chunks)
        else:
            chunks = _per_axis(args.chunks, ndim, "chunks")
        self.chunks = [min(c, max(n, 1)) for c, n in zip(chunks, source.shape)]
        if args.compressor == "input":
            self.compressor = source.compressor
        elif args.compressor == "none":
            self.compressor = None
        else:
            self.compressor = args.compressor

    def describe(self, ndim):
        what = "box means" if self.kind == "mean" else "box sums"
        if not self.boxes:
            return f"{what} of size 1 (a copy) on every axis"
        parts = [f"axis {b.axis}: size {b.size}, mode {b.mode}"
                 + (f", origin {b.origin}" if b.origin else "") for b in self.boxes]
        filtered = [b.axis for b in self.boxes]
        text = f"{what} over axes {', '.join(map(str, filtered))} ({'; '.join(parts)})"
        rest = [a for a in range(ndim) if a not in filtered]
        if rest:
            text += f"; not filtered: axis {', '.join(map(str, rest))}"
        return text


def open_source(args):
    import zarr

    try:
        source = _store.Input(args.input, args.component)
    except _store.StoreError as error:
        raise Failure(str(error)) from None
    try:
        array = zarr.open_array(source.node, mode="r")
    except Exception as error:
        raise Failure(f"{source.shown}: cannot open the Zarr array ({error})") from None
    if array.ndim == 0 or 0 in array.shape:
        raise Failure(f"{source.shown}: the array is empty (shape {array.shape})")
    return source, array


def task_regions(shape, chunks, target_bytes, itemsize, parallelism):
    """Boxes of whole output chunks, one per task: single chunks, or runs of chunks of about
    equal lengths along the last axes when the chunks are small, so that a task writes about
    `target_bytes` while there are still a few tasks per worker."""
    import itertools
    import math

    counts = [math.ceil(n / c) for n, c in zip(shape, chunks)]
    group = [1] * len(shape)
    chunk_bytes = math.prod(chunks) * itemsize
    def tasks_with(g):
        return math.prod(math.ceil(c / k) for c, k in zip(counts, g))

    for axis in reversed(range(len(shape))):
        while group[axis] < counts[axis] and chunk_bytes * math.prod(group) * 2 <= target_bytes:
            wider = group[:axis] + [group[axis] * 2] + group[axis + 1:]
            if tasks_with(wider) < 3 * parallelism:
                break
            group = wider
        # As many runs along the axis, of equal lengths (12 chunks in runs of 6 and 6, not of
        # 8 and 4), so that the tasks take about as long.
        pieces = math.ceil(counts[axis] / group[axis])
        group[axis] = math.ceil(counts[axis] / pieces)
    ranges = []
    for n, c, g, k in zip(shape, chunks, group, counts):
        ranges.append([(i * c, min(n, (i + g) * c)) for i in range(0, k, g)])
    return [tuple(r) for r in itertools.product(*ranges)]


def create_output(partial, plan, array, args, source):
    import zarr

    partial.make_groups()
    separator = getattr(array, "_dimension_separator", None) or "."
    out = zarr.create(shape=array.shape, chunks=plan.chunks, dtype=plan.dtype,
                      compressor=plan.compressor, store=partial.array, overwrite=False,
                      dimension_separator=separator, write_empty_chunks=True)
    out.attrs.update(dict(array.attrs))
    out.attrs["velboxfilter"] = {
        "filter": plan.kind, "axes": [b.axis for b in plan.boxes],
        "size": [b.size for b in plan.boxes], "mode": [b.mode for b in plan.boxes],
        "origin": [b.origin for b in plan.boxes], "cval": plan.cval, "source": source.node}
    return out


def compute(tasks, args, progress, client=None):
    """Runs the tasks on the scheduler the arguments name; `client` is that of a running
    cluster (--scheduler ADDRESS), which the caller closes."""
    from . import _cli_chunks, _cli_tasks

    function = _cli_tasks.run_task
    if args.scheduler in (None, "threads") and not (args.scheduler is None and args.workers):
        try:
            _cli_compute.run_threads(tasks, function, args.workers, progress)
        finally:
            _cli_chunks.release_scratch()  # the buffers of the pool's threads
        return
    if args.scheduler == "processes":
        _cli_compute.run_processes(tasks, function, args.workers, progress)
        return
    if client is not None:
        _cli_compute.run_distributed(tasks, function, client, progress)
        # A running cluster goes on without the buffers its workers' threads kept for these
        # tasks.
        client.run(_cli_chunks.release_scratch)
        return
    # The workers share this machine's cores: each worker's in-memory calls get its share, and
    # at least one thread per Dask thread.
    share = (os.cpu_count() or 1) // args.workers
    client, cluster = _cli_compute.start_cluster(
        args.workers, args.threads_per_worker, max(args.threads_per_worker, share, 1))
    try:
        _cli_compute.run_distributed(tasks, function, client, progress)
    finally:
        with _cli_output.deferred_signals():
            _cli_compute.stop_cluster(client, cluster)


def workers_of(args, client=None):
    if args.scheduler is None and args.workers:
        return args.workers * args.threads_per_worker, f"{args.workers} worker processes"
    if args.scheduler in (None, "threads", "processes"):
        n = args.workers or os.cpu_count() or 1
        return n, f"{n} {args.scheduler or 'threads'}"
    # A running cluster's threads (this machine's cores while no worker has joined yet).
    threads = sum(client.nthreads().values()) if client is not None else 0
    return threads or os.cpu_count() or 1, f"the cluster at {args.scheduler}"


def run(args, report):
    """Filters; `report` is told what happened to the output (for the message on an
    interrupt)."""
    source, array = open_source(args)
    try:
        target = _store.Output(args.output)
        _store.check_apart(source, target)
        target.check(args.overwrite)
    except _store.StoreError as error:
        raise Failure(str(error)) from None
    report["target"] = target
    plan = Plan(args, array)
    client = None
    if args.scheduler not in (None, "threads", "processes"):
        # A running cluster: connected first, so that the tasks are cut for its threads.
        import distributed
        client = distributed.Client(args.scheduler, timeout="30s")
    try:
        filter_into(args, report, source, array, target, plan, client)
    finally:
        if client is not None:
            with _cli_output.deferred_signals():
                _cli_compute.stop_cluster(client, None)


def filter_into(args, report, source, array, target, plan, client):
    """The run once the input, the output and the filter are known; `client` is that of a
    running cluster (--scheduler ADDRESS), else None."""
    from . import _cli_tasks

    before = _store.listing(source.node)
    separator = getattr(array, "_dimension_separator", None) or "."
    parallelism, where = workers_of(args, client)
    regions = task_regions(array.shape, plan.chunks, 16 << 20, plan.dtype.itemsize,
                           parallelism)
    print(f"{source.shown}: shape {array.shape}, {array.dtype.str} ({array.dtype.name}), "
          f"chunks {array.chunks}", flush=True)
    print(f"filter: {plan.describe(array.ndim)}", flush=True)
    print(f"{args.output}: {plan.dtype.name}, chunks {tuple(plan.chunks)}, compressor "
          f"{plan.compressor}; {len(regions)} tasks on {where}", flush=True)

    partial = None
    try:
        # A signal while the temporary directory is created is raised once it is known, so
        # that it is removed.
        with _cli_output.deferred_signals():
            try:
                partial = report["partial"] = _cli_output.Partial(target)
            except OSError as error:
                raise Failure(f"{args.output}: {error.strerror}") from None
        create_output(partial, plan, array, args, source)
        job = _cli_tasks.Job(source.node, source.shown, array.shape, array.chunks, separator,
                             partial.array, plan.boxes, plan.task, plan.cval)
        tasks = []
        for region in regions:
            expected = {key: before.get(key) for key in job.keys(region)}
            expected[".zarray"] = before.get(".zarray")
            tasks.append((job, region, expected))
        compute(tasks, args, _cli_compute.Progress(len(tasks)), client)
        with _cli_output.deferred_signals():
            after = _store.listing(source.node)
            if after != before:
                raise Failure(f"{source.shown} changed during the run "
                              f"({_store.differences(before, after)}); no output written")
            _cli_tasks.remove_temporaries(partial.array)
            try:
                partial.put_in_place(args.overwrite and target.exists)
            except FileExistsError:
                raise Failure(f"{args.output}: appeared during the run; no output written") \
                    from None
    finally:
        with _cli_output.deferred_signals():
            if partial is not None:
                partial.discard()


def _describe_error(error):
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    report = {}
    _cli_output.install_signal_handlers()
    try:
        run(args, report)
    except Failure as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except (_cli_output.Interrupted, KeyboardInterrupt) as error:
        signum = getattr(error, "signum", 2)
        name = getattr(error, "name", "SIGINT")
        partial, target = report.get("partial"), report.get("target")
        if partial is not None and partial.placed:
            print(f"{PROG}: interrupted ({name}) after the output was complete: {args.output} "
                  f"is the new output", file=sys.stderr)
        elif target is not None and target.exists:
            print(f"{PROG}: interrupted ({name}); no output written: {args.output} is the "
                  f"previous output, unchanged", file=sys.stderr)
        else:
            print(f"{PROG}: interrupted ({name}); no output written", file=sys.stderr)
        return 128 + signum
    except Exception as error:  # any failure while reading, filtering or writing
        from ._cli_tasks import ChunkError
        if isinstance(error, (ChunkError, _cli_compute.ComputeError)):
            detail = str(error)
        else:
            detail = _describe_error(error)
        print(f"{PROG}: error: writing {args.output} failed ({detail}); no output written",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
