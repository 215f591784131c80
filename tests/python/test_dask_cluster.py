"""velboxfilter.dask on dask.distributed clusters of worker processes on 127.0.0.1: the chunks
are filtered in the workers (which import the per-chunk functions and the in-memory package
themselves) and the results equal the in-memory package's; the command line on a running
cluster (--scheduler) and on one it starts (--workers), where a successful run prints no
traceback and a run whose workers are killed either recovers with the right output or fails
within a bound with a clear message and no output. Every wait is bounded; every cluster and
process is stopped."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
psutil = pytest.importorskip("psutil")

import velboxfilter as IN_MEMORY  # noqa: E402
import velboxfilter.dask as vdask  # noqa: E402
from velboxfilter.dask import _cli_compute, chunk  # noqa: E402

if not IN_MEMORY._nd.available():
    pytest.skip("the loaded libvelimage has no velimage_filter_nd", allow_module_level=True)

TIMEOUT = 60  # seconds, for a cluster's start and for each computation
DRIVER = Path(__file__).with_name("dask_cli_driver.py")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, processes=True, threads_per_worker=1, timeout=TIMEOUT,
        **_cli_compute.LOOPBACK_ONLY)
    try:
        c = distributed.Client(cluster, timeout=TIMEOUT)
        try:
            c.wait_for_workers(2, timeout=TIMEOUT)
            yield c
        finally:
            c.close()
    finally:
        cluster.close()


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    d = tmp_path_factory.mktemp("dask-cluster")
    image = np.random.default_rng(5).integers(0, 256, size=(64, 50), dtype=np.uint8)
    zarr.open_array(str(d / "in.zarr"), mode="w", shape=image.shape, chunks=(16, 13),
                    dtype=np.uint8)[:] = image
    return d, image


def test_filters_match_in_memory(client):
    rng = np.random.default_rng(11)
    plane = rng.integers(0, 65536, size=(90, 77), dtype=np.uint16)
    stack = rng.integers(-128, 128, size=(3, 40, 33), dtype=np.int8)
    x, s = da.from_array(plane, chunks=(25, 20)), da.from_array(stack, chunks=(2, 13, 33))
    means = vdask.uniform_filter(x, 9, mode="mirror")
    sums = vdask.box_sum(x, (4, 6), origin=(1, -1), mode="wrap")
    stack_means = vdask.uniform_filter(s, (1, 6, 3), "constant", 100, output=np.int8)
    mean, std = vdask.local_mean_std(x, 7, mode="nearest")
    futures = client.compute([means, sums, stack_means, mean, std])
    got = [f.result(timeout=TIMEOUT) for f in futures]
    table = IN_MEMORY.integral_image(plane, mode="wrap", pad=((3, 0), (2, 3)))
    want = [IN_MEMORY.uniform_filter(plane, 9, mode="mirror"),
            table.box_filter((4, 6), origin=(1, -1), scale=1.0, dtype=np.uint32),
            IN_MEMORY.uniform_filter(stack, (1, 6, 3), np.int8, mode="constant", cval=100),
            *IN_MEMORY.local_mean_std(plane, 7, mode="nearest")]
    for name, g, w in zip(["means", "sums", "stack", "mean", "std"], got, want):
        assert g.dtype == w.dtype, name
        if w.dtype.kind == "f":
            np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-9, err_msg=name)
        else:
            np.testing.assert_array_equal(g, w, err_msg=name)
    # The chunks were filtered by the worker processes, not by this one.
    workers = client.run(os.getpid)
    assert len(workers) == 2 and os.getpid() not in workers.values()
    assert client.run(chunk.limit_threads, 2).keys() == workers.keys()
    client.run(chunk.limit_threads, 0)


def run(command, cwd, timeout=2 * TIMEOUT):
    return subprocess.run([sys.executable, *map(str, command)], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


def leftovers(directory):
    return [n for n in os.listdir(directory) if ".partial-" in n or ".old-" in n]


def test_command_line_on_a_running_cluster(client, store):
    d, image = store
    done = run(["-m", "velboxfilter.dask", "in.zarr", "running.zarr", "--size", "5",
                "--scheduler", client.scheduler.address], d)
    assert done.returncode == 0, done.stderr
    assert "100%" in done.stdout
    np.testing.assert_array_equal(zarr.open_array(str(d / "running.zarr"))[:],
                                  IN_MEMORY.uniform_filter(image, 5))
    # The tasks are cut for the cluster's threads (runs of small chunks, still three tasks
    # per thread), not for this machine's cores.
    from velboxfilter.dask import __main__ as cli
    threads = sum(client.nthreads().values())
    regions = cli.task_regions(image.shape, (16, 13), 16 << 20, 1, threads)
    assert len(regions) < 16 and f"; {len(regions)} tasks on the cluster at " in done.stdout


def test_command_line_starts_its_cluster_and_prints_no_traceback(store):
    # Closing the cluster used to cancel a scheduler-side progress feed that was still
    # sleeping, which distributed logged with a CancelledError traceback after the run.
    d, image = store
    for k in range(2):
        done = run(["-m", "velboxfilter.dask", "in.zarr", f"workers-{k}.zarr", "--size", "3,7",
                    "--workers", "2"], d)
        assert done.returncode == 0, done.stderr
        assert "Traceback" not in done.stderr and "Error" not in done.stderr, done.stderr
        assert "2 worker processes" in done.stdout
        np.testing.assert_array_equal(zarr.open_array(str(d / f"workers-{k}.zarr"))[:],
                                      IN_MEMORY.uniform_filter(image, (3, 7)))


def worker_processes(parent):
    """The worker processes a LocalCluster started from process `parent` runs (its nannies
    live in `parent` itself)."""
    found = []
    for p in psutil.Process(parent).children(recursive=True):
        try:
            command = " ".join(p.cmdline())
        except psutil.Error:
            continue
        if "spawn_main" in command or "multiprocessing.spawn" in command:
            found.append(p)
    return found


def listening(parent):
    """The addresses that process `parent` and its children listen on."""
    found = set()
    for p in [psutil.Process(parent)] + psutil.Process(parent).children(recursive=True):
        try:
            found |= {c.laddr.ip for c in p.connections(kind="inet")
                      if c.status == psutil.CONN_LISTEN}
        except psutil.Error:
            pass
    return found


def test_cluster_listens_on_loopback_only(client):
    # The scheduler (this process) and the two workers.
    assert listening(os.getpid()) == {"127.0.0.1"}


@pytest.mark.parametrize("moment, rounds", [("starting", 1), ("busy", 1), ("busy", 4)])
def test_killed_workers(store, moment, rounds):
    """Both workers of a --workers 2 run killed once, as soon as their processes exist (while
    the cluster starts them) or once they are busy with tasks: nannies start new ones and Dask
    runs their tasks again, so the run must recover. Then in four rounds (the tasks may be
    given up as killing their workers: a clear failure is allowed). Always within the command
    line's own bounds, and never a partial or wrong output."""
    d, image = store
    want = IN_MEMORY.uniform_filter(image, 5)
    # Seconds for one run, kills included: TIMEOUT for starting the workers and the tasks
    # themselves (worker processes start slowly on a loaded machine), then what the command
    # line allows for a cluster without workers and for stopping it.
    bound = TIMEOUT + _cli_compute.LOST_AFTER + _cli_compute.STOP_BOUND
    target = d / f"killed-{moment}-{rounds}.zarr"
    process = subprocess.Popen(
        [sys.executable, str(DRIVER), "slow", "--", "in.zarr", target.name, "--size", "5",
         "--workers", "2"], cwd=d, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    start = time.monotonic()
    try:
        for _ in range(rounds):
            # Wait for two live worker processes, then kill both. No further rounds once the
            # run has ended (it may finish between two rounds, or give its tasks up after the
            # last kills): no workers will come, and its result is checked below like any other.
            workers = []
            while time.monotonic() - start < bound and process.poll() is None:
                workers = [w for w in worker_processes(process.pid) if w.is_running()]
                if len(workers) == 2:
                    break
                time.sleep(0.1)
            if process.poll() is not None:
                break
            if moment == "busy":
                time.sleep(1.0)
            # Every server of the cluster listens on the loopback interface only.
            assert listening(process.pid) <= {"127.0.0.1"}
            for w in workers:
                try:
                    w.send_signal(signal.SIGKILL)
                except psutil.Error:
                    pass
            time.sleep(0.5)
        try:
            out, err = process.communicate(timeout=max(1, bound - (time.monotonic() - start)))
        except subprocess.TimeoutExpired:
            # Where it waits: the driver prints every thread's stack on SIGUSR1.
            process.send_signal(signal.SIGUSR1)
            time.sleep(2)
            process.kill()
            out, err = process.communicate()
            pytest.fail(f"the run did not end within {bound:.0f} s:\n{err}")
    finally:
        process.kill()
        process.wait()
    assert time.monotonic() - start < bound
    # (distributed itself logs the deaths and restarts of the workers on standard error)
    print(f"{moment}, {rounds} rounds of kills: exit status {process.returncode}, "
          f"{time.monotonic() - start:.1f} s; "
          f"{[x for x in err.splitlines() if x.startswith('python3 -m velboxfilter')]}")
    if process.returncode == 0:
        np.testing.assert_array_equal(zarr.open_array(str(target))[:], want)
    else:
        assert rounds > 1, err
        assert process.returncode == 1, err
        ours = [line for line in err.splitlines()
                if line.startswith("python3 -m velboxfilter.dask: ")]
        assert len(ours) == 1, err
        last = ours[0]
        assert "no output written" in last, err
        assert "too often" in last or "no worker" in last, err
        assert not target.exists()
    assert leftovers(d) == []


def test_a_cluster_without_workers_fails_within_the_bound():
    # No worker ever joins: the run gives up after `lost_after` seconds instead of waiting.
    cluster = distributed.LocalCluster(n_workers=0, processes=True, timeout=TIMEOUT,
                                       **_cli_compute.LOOPBACK_ONLY)
    try:
        with distributed.Client(cluster, timeout=TIMEOUT) as c:
            start = time.monotonic()
            with pytest.raises(_cli_compute.ComputeError, match="no worker for 2 s"):
                _cli_compute.run_distributed([(1,), (2,)], abs, c,
                                             _cli_compute.Progress(2, stream=open(os.devnull, "w")),
                                             lost_after=2.0)
            assert time.monotonic() - start < 10
    finally:
        cluster.close()



def test_started_cluster_limits_threads_of_replacement_workers_and_stops_them():
    # The command line's cluster: each worker, the one replacing a killed worker included,
    # limits the package's threads; stopping it leaves no worker process behind.
    import multiprocessing

    def limit():
        return __import__("velboxfilter._common", fromlist=["thread_limit"]).thread_limit

    # (the module's own cluster, if started, must be left running)
    others = set(multiprocessing.active_children())
    client, cluster = _cli_compute.start_cluster(1, 1, thread_limit=3)
    try:
        client.wait_for_workers(1, timeout=TIMEOUT)
        first = client.run(os.getpid)
        assert list(client.run(limit).values()) == [3]
        os.kill(next(iter(first.values())), signal.SIGKILL)
        start = time.monotonic()
        while time.monotonic() - start < TIMEOUT:
            try:
                now = client.run(os.getpid)
            except Exception:
                now = {}
            if now and set(now.values()).isdisjoint(first.values()):
                break
            time.sleep(0.2)
        assert now and set(now.values()).isdisjoint(first.values()), "no replacement worker"
        assert list(client.run(limit).values()) == [3]
    finally:
        start = time.monotonic()
        _cli_compute.stop_cluster(client, cluster)
        assert time.monotonic() - start < _cli_compute.STOP_BOUND
    assert set(multiprocessing.active_children()) == others
