"""Processes forked by multiprocessing (the 'fork' start method) while threads of the parent
filter: each child calls the package's in-memory functions and must get the parent's results
bit for bit within a few seconds, or it is killed and counted as hung. Run by CTest with
VELIMAGE_LIBRARY and VELBOXFILTER_LIBRARY naming the libraries under test."""

import multiprocessing
import os
import random
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import velboxfilter as vbf

FORKS = 40
DEADLINE = 5.0  # seconds a child may take

# The sanitizer runtime, preloaded into the interpreter of a sanitized build, has an allocator
# that is not fork-safe: a child forked while another thread holds one of its locks waits
# forever in its first allocation, whatever the library does.
pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the preloaded sanitizer's allocator hangs children forked while threads allocate")

RNG = np.random.default_rng(3)
IMAGE = RNG.random((400, 300))
STACK = RNG.integers(0, 65536, size=(3, 120, 90), dtype=np.uint16)
SMALL = RNG.random((300, 200))


# What each child computes, by name; the parent's results are computed from the same functions
# before any thread starts. Every child's value reaches it through fork's copy of this module.
def uniform_means():
    return vbf.uniform_filter(IMAGE, (7, 5), mode="mirror")


def uniform_stack_to_int32():
    return vbf.uniform_filter(STACK, 9, output=np.int32, mode="constant", cval=7.0, axes=(1, 2))


def local_statistics():
    mean, std = vbf.local_mean_std(IMAGE, 11)
    return np.stack([mean, std])


def integral_table():
    return np.ascontiguousarray(vbf.integral_image(STACK, mode="wrap", pad=4, axes=(1, 2)).table)


TABLE = vbf.integral_image(IMAGE, mode="reflect", pad=8)


def table_means():
    return TABLE.box_filter((9, 13), origin=(1, -2))


def table_sums_to_int16():
    return TABLE.box_sum(5, dtype=np.int16)


def after_a_thread_limit():
    vbf.set_max_threads(2)
    result = vbf.uniform_filter(IMAGE, 3)
    vbf.set_max_threads(0)
    return result


def from_two_threads():
    results = [None, None]

    def work(i):
        results[i] = (uniform_means if i == 0 else integral_table)()

    thread = threading.Thread(target=work, args=(1,))
    thread.start()
    work(0)
    thread.join()
    return np.concatenate([results[0].ravel(), results[1].ravel()])


STEPS = [uniform_means, uniform_stack_to_int32, local_statistics, integral_table, table_means,
         table_sums_to_int16, after_a_thread_limit, from_two_threads]
EXPECTED = {step.__name__: step() for step in STEPS}


def child(names):
    """Exits 0 when every step gives the parent's bits, 10 + i when step i does not."""
    for i, name in enumerate(names):
        got = globals()[name]()
        want = EXPECTED[name]
        if got.dtype != want.dtype or got.tobytes() != want.tobytes():
            os._exit(10 + i)
    os._exit(0)


class Busy:
    """Threads that filter in a loop, each result checked: two that stay, and one that starts
    a new thread for every call, as hosts whose threads come and go."""

    def __init__(self):
        self.stop = threading.Event()
        self.calls = 0
        self.wrong = 0
        want = vbf.uniform_filter(SMALL, 3)

        def call():
            self.calls += 1
            if not np.array_equal(vbf.uniform_filter(SMALL, 3), want):
                self.wrong += 1

        def steady():
            while not self.stop.is_set():
                call()
                if self.calls % 50 == 0:
                    if not np.array_equal(uniform_means(), EXPECTED["uniform_means"]):
                        self.wrong += 1
                    if not np.array_equal(table_means(), EXPECTED["table_means"]):
                        self.wrong += 1

        def coming_and_going():
            while not self.stop.is_set():
                t = threading.Thread(target=call)
                t.start()
                t.join()

        self.threads = [threading.Thread(target=f) for f in (steady, steady, coming_and_going)]
        for t in self.threads:
            t.start()

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join()


@pytest.fixture
def busy():
    # The parent's calls use four threads at most: enough to keep the runtime's threads busy,
    # and a thread limit of the parent's that each child replaces and resets.
    vbf.set_max_threads(4)
    b = Busy()
    while b.calls < 3:
        time.sleep(0.001)
    yield b
    b.close()
    vbf.set_max_threads(0)


def test_forked_children_get_the_parents_results(busy):
    context = multiprocessing.get_context("fork")
    names = [step.__name__ for step in STEPS]
    pause = random.Random(8)
    outcomes = {"right": 0}
    for _ in range(FORKS):
        time.sleep(pause.uniform(0, 0.003))
        process = context.Process(target=child, args=(names,))
        process.start()
        process.join(DEADLINE)
        if process.is_alive():
            process.kill()
            process.join()
            outcome = "hung"
        elif process.exitcode == 0:
            outcome = "right"
        elif process.exitcode >= 10:
            outcome = f"wrong in {names[process.exitcode - 10]}"
        else:
            outcome = f"ended with status {process.exitcode}"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    assert outcomes == {"right": FORKS}
    busy.close()
    assert busy.wrong == 0, f"{busy.wrong} of {busy.calls} calls of the parent's threads wrong"
    # the parent goes on as before
    assert uniform_means().tobytes() == EXPECTED["uniform_means"].tobytes()


SINGLE_THREADED_PARENT = r"""
import os, sys
import numpy as np
import velboxfilter as vbf

image = np.random.default_rng(4).random((1200, 900))
vbf.versions()  # loads the libraries, and with them their at-fork handlers, starting no thread
if len(os.listdir("/proc/self/task")) != 1:
    sys.exit("the parent has more than one thread before it forks")
pid = os.fork()
if pid == 0:
    result = vbf.uniform_filter(image, 9)
    np.save(sys.argv[1], result)
    os._exit(0 if len(os.listdir("/proc/self/task")) > 1 else 3)
_, status = os.waitpid(pid, 0)
if os.waitstatus_to_exitcode(status) == 3:
    sys.exit("the child ran on one thread")
if status != 0:
    sys.exit(f"the child ended with status {status}")
if np.load(sys.argv[1]).tobytes() != vbf.uniform_filter(image, 9).tobytes():
    sys.exit("the child's result differs from the parent's")
"""


@pytest.mark.skipif(os.cpu_count() < 2, reason="one CPU: the runtime starts no threads")
def test_a_child_of_a_process_of_one_thread_keeps_the_runtime(tmp_path):
    """A process that has only its own thread when it forks leaves the runtime consistent: its
    child filters with the runtime's threads, and gets the parent's bits."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", SINGLE_THREADED_PARENT,
                             str(tmp_path / "child.npy")], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
