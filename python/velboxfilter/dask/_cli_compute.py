"""Running the command line's tasks: on a pool of threads or of processes in this process
(through Dask's local schedulers), or on a dask.distributed cluster, started here on 127.0.0.1
(--workers N) or already running (--scheduler ADDRESS); with a progress line on standard output.

The tasks are independent and carry all their inputs, so a dask.distributed cluster that loses
a worker runs the worker's tasks again elsewhere (a worker started here by a nanny is replaced
by a new one). A cluster left without any worker for `lost_after` seconds fails the run, as
does a task whose workers died too often (distributed's KilledWorker).

Whatever ends a run (success, an error or an interrupt), no task is running any more when
`run_tasks` returns or raises, except on a cluster this process did not start (--scheduler),
whose workers finish the tasks they have begun; those find the output's temporary directory
removed and write nothing.
"""

import concurrent.futures
import os
import sys
import time

from ._cli_output import deferred_signals


class ComputeError(Exception):
    """The run cannot go on; the message says why."""


class Progress:
    """One line on `stream`, rewritten as tasks complete."""

    def __init__(self, total, stream=None, width=40):
        self.total, self.width = max(total, 1), width
        self.stream = sys.stdout if stream is None else stream
        self.start = time.monotonic()
        self.shown = -1

    def update(self, done, final=False):
        percent = int(100 * done / self.total)
        if percent == self.shown:
            if final:
                self.stream.write("\n")
                self.stream.flush()
            return
        self.shown = percent
        bar = "#" * (self.width * done // self.total)
        elapsed = time.monotonic() - self.start
        self.stream.write(f"\r[{bar:<{self.width}}] | {percent:3d}% Completed | {elapsed:5.1f}s")
        self.stream.write("\n" if final else "")
        self.stream.flush()


def _graph(tasks, function):
    names = [("velboxfilter-chunk", i) for i in range(len(tasks))]
    return {name: (function, *arguments) for name, arguments in zip(names, tasks)}, names


def _local(tasks, function, pool, scheduler_get, progress):
    """Dask's local scheduler on `pool`; on any exit the pool's running tasks are waited for
    and its queued ones dropped."""
    from dask.callbacks import Callback

    graph, names = _graph(tasks, function)
    done = [0]

    def finished(key, result, dsk, state, worker_id):
        done[0] += 1
        progress.update(done[0])

    try:
        with Callback(posttask=finished):
            scheduler_get(graph, names, pool=pool)
    finally:
        with deferred_signals():
            pool.shutdown(wait=True, cancel_futures=True)
    progress.update(len(tasks), final=True)


def run_threads(tasks, function, workers, progress):
    import dask.threaded
    pool = concurrent.futures.ThreadPoolExecutor(workers or os.cpu_count() or 1)
    _local(tasks, function, pool, dask.threaded.get, progress)


def run_processes(tasks, function, workers, progress):
    import multiprocessing
    import dask.multiprocessing
    pool = concurrent.futures.ProcessPoolExecutor(
        workers or os.cpu_count() or 1, mp_context=multiprocessing.get_context("spawn"))
    _local(tasks, function, pool, dask.multiprocessing.get, progress)


# Every server of a local cluster on the loopback interface only: besides their protocol
# ports, the scheduler and each worker start an HTTP server, which without an address given
# listens on every interface (0.0.0.0:8787 for the scheduler, even with no dashboard).
LOOPBACK_ONLY = dict(host="127.0.0.1", dashboard_address="127.0.0.1:0",
                     scheduler_kwargs={"dashboard": False},
                     worker_dashboard_address="127.0.0.1:0")


# The command line's bounds, in seconds: for the start of a local cluster's scheduler and its
# client; for a cluster left without any worker before the run fails; for each of the three
# steps that stop a local cluster (its client, its starting nannies, the rest), after which its
# worker processes are ended (at most 15 s more: a grace, SIGTERM, SIGKILL). A run whose
# workers never come back thus ends within LOST_AFTER + STOP_BOUND seconds of the last death.
START_TIMEOUT = 60
LOST_AFTER = 30.0
STOP_TIMEOUT = 10
STOP_BOUND = 3 * STOP_TIMEOUT + 15


def start_cluster(workers, threads_per_worker, thread_limit=None, timeout=START_TIMEOUT):
    """A LocalCluster of `workers` worker processes listening on 127.0.0.1 only, without a
    dashboard, and its client; every worker (those that replace killed ones included) limits
    its in-memory calls to `thread_limit` threads (velboxfilter.dask.chunk.limit_threads).

    The cluster starts with its scheduler only, and the workers are asked for without waiting
    for them: distributed's LocalCluster waits for its first workers without any bound, and a
    worker killed while it starts can leave its nanny waiting for ever for a message that the
    replacement worker already sent. run_distributed bounds the wait for workers instead."""
    import multiprocessing
    import distributed
    from ._cli_tasks import QuietClosedComms, ThreadLimit, quiet_closed_comm_reports
    quiet_closed_comm_reports()
    others = {p.pid for p in multiprocessing.active_children()}
    cluster = distributed.LocalCluster(
        n_workers=0, threads_per_worker=threads_per_worker, processes=True,
        timeout=timeout, **LOOPBACK_ONLY)
    # The child processes that are not this cluster's, which stopping it leaves alone.
    cluster.velboxfilter_other_children = others
    try:
        client = distributed.Client(cluster, timeout=timeout)
        try:
            client.register_worker_plugin(QuietClosedComms(), name="quiet-closed-comms",
                                          nanny=False)
            if thread_limit is not None:
                client.register_worker_plugin(ThreadLimit(thread_limit), name="thread-limit",
                                              nanny=False)
            cluster.scale(workers)
        except BaseException:
            client.close(timeout=timeout)
            raise
    except BaseException:
        stop_cluster(None, cluster)
        raise
    return client, cluster


async def _close_starting_nannies(cluster, timeout):
    import asyncio
    # A nanny still starting is not among the cluster's workers yet, only among those it made.
    # The others are left to the cluster's own close, which first retires their workers (a
    # worker told to stop by its nanny meanwhile may log a failed second close).
    started = set(cluster.workers.values())
    starting = [n for n in getattr(cluster, "_created", ()) if n not in started]
    await asyncio.gather(*(n.close(timeout=timeout) for n in starting), return_exceptions=True)


def stop_cluster(client, cluster, timeout=STOP_TIMEOUT):
    """Closes the client, then the cluster it belongs to, each within `timeout` seconds.

    After the client, the nannies that are still starting a worker are closed, each killing its
    worker process: such a nanny, waiting for a worker that was killed while it started, holds
    the cluster's lock, which the cluster's own close would wait for; the worker's end releases
    it. Worker processes that this process started with the cluster (start_cluster) and that
    still run after all that are killed."""
    import multiprocessing
    try:
        if client is not None:
            client.close(timeout=timeout)
    finally:
        if cluster is not None:
            try:
                cluster.sync(_close_starting_nannies, cluster, 5, callback_timeout=timeout)
                cluster.close(timeout=timeout)
            except Exception:
                pass  # the processes are stopped below
            finally:
                others = getattr(cluster, "velboxfilter_other_children", None)
                left = [] if others is None else [
                    p for p in multiprocessing.active_children() if p.pid not in others]
                # Those still closing are given time to end on their own: a signal in the
                # middle of a worker's close makes it close again and log the failure.
                for end in ("terminate", "kill", None):
                    deadline = time.monotonic() + 5
                    for p in left:
                        p.join(max(0.0, deadline - time.monotonic()))
                    left = [p for p in left if p.is_alive()]
                    if end is None or not left:
                        break
                    for p in left:
                        getattr(p, end)()


def run_distributed(tasks, function, client, progress, lost_after=LOST_AFTER, poll=0.2):
    """The tasks on `client`'s cluster; progress from the futures' states, polled here (a
    scheduler-side progress feed outlives the computation and is cancelled with a logged
    error when the cluster closes)."""
    import distributed

    graph, names = _graph(tasks, function)
    futures = client.get(graph, names, sync=False)
    alone_since = None
    try:
        while True:
            done = sum(f.done() for f in futures)
            progress.update(done)
            failed = next((f for f in futures if f.status == "error"), None)
            if failed is not None:
                failed.result()  # raises the task's exception
            if done == len(futures):
                break
            if not client.scheduler_info().get("workers"):
                alone_since = alone_since or time.monotonic()
                if time.monotonic() - alone_since > lost_after:
                    raise ComputeError(f"the cluster has had no worker for {lost_after:.0f} s")
            else:
                alone_since = None
            try:
                distributed.wait(futures, timeout=poll, return_when="ALL_COMPLETED")
            except distributed.TimeoutError:
                pass
        progress.update(len(futures), final=True)
    except distributed.KilledWorker as error:
        key = error.args[0] if error.args else None
        which = f"task {key[1] + 1} of {len(futures)}" if isinstance(key, tuple) else "a task"
        raise ComputeError(f"the workers running {which} died too often (dask.distributed "
                           f"gives a task up after distributed.scheduler.allowed-failures "
                           f"deaths)") from None
    finally:
        client.cancel([f for f in futures if not f.done()])
