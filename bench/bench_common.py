"""What every Python benchmark here shares: the machine it ran on, its load, test images and
round-robin timing (one repetition of each contender in turn, so that all see the same
machine)."""
import argparse
import os
import statistics
import time

import numpy as np

FLAGS_OF_INTEREST = ("sse4_2", "avx", "avx2", "fma", "avx512f", "avx512bw", "avx512dq",
                     "avx512vl", "avx512_vnni")


def cpu_model_and_flags():
    model, flags = "unknown CPU", []
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name") and model == "unknown CPU":
                model = line.split(":", 1)[1].strip()
            elif line.startswith("flags"):
                present = set(line.split(":", 1)[1].split())
                flags = [f for f in FLAGS_OF_INTEREST if f in present]
                break
    return model, flags


def machine_line():
    """One line: the number of CPUs, the CPU model and the flags of interest."""
    model, flags = cpu_model_and_flags()
    return f"nproc {os.cpu_count()}, {model}, flags {' '.join(flags)}"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def print_machine(threads=None):
    model, flags = cpu_model_and_flags()
    print(f"- CPU: {model}, {os.cpu_count()} logical CPUs; flags: {' '.join(flags)}")
    print(f"- Threads: {threads if threads is not None else os.cpu_count()}"
          f" (HL_NUM_THREADS={os.environ.get('HL_NUM_THREADS', 'unset')})")
    print(f"- Load average before the run: {load_average()}")


def print_load(when):
    print(f"- Load average {when}: {load_average()}")


def test_image(shape, dtype, seed=1):
    """Noise over the type's useful range: 0..255 for uint8, full range for other integers,
    [0, 1) for reals."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return rng.random(shape, dtype=np.float64).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, dtype=dtype, endpoint=True)


def square_image_arguments(description, repeat, size=4096):
    """The parser of a benchmark on size x size images: --repeat (repetitions of each contender)
    and --size (rows and columns), with these defaults; the benchmark adds its own options."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--repeat", type=int, default=repeat)
    parser.add_argument("--size", type=int, default=size)
    return parser


def start_square_image(size, dtype=np.uint8):
    """The package and the size x size test image of `dtype`, after printing the machine."""
    vbf = import_package()
    print_machine()
    print()
    return vbf, test_image((size, size), dtype)


def timed_ms(function):
    start = time.perf_counter()
    function()
    return (time.perf_counter() - start) * 1e3


def round_robin(contenders, repeat, warmup=1, repeats=None, shuffle=False, before=None):
    """{name: [ms, ...]}: each contender run `warmup` untimed times, then `repeat` timed
    repetitions interleaved across contenders (repeats={name: k} gives slow ones fewer: they
    take part in the first k rounds). With `shuffle` each round runs the contenders in a new
    order (the same orders in every run), so that none always follows the same one: a
    contender that always came right after a long single-threaded one (whose run lets the idle
    worker threads of a parallel runtime fall asleep) would otherwise pay their wake-up in
    every round. `before(name, function)`, when given, runs untimed right before each timed
    call: the same condition for every contender (an idle pause, or the contender's own call,
    for back-to-back figures)."""
    import random
    repeats = repeats or {}
    for _ in range(warmup):
        for f in contenders.values():
            f()
    times = {name: [] for name in contenders}
    names = list(contenders)
    orders = random.Random(1)
    for i in range(max([repeat, *repeats.values()])):
        order = orders.sample(names, len(names)) if shuffle else names
        for name in order:
            if i < repeats.get(name, repeat):
                if before is not None:
                    before(name, contenders[name])
                times[name].append(timed_ms(contenders[name]))
    return times


def idle_pause(ms):
    """A `before` for round_robin: the process sleeps `ms` milliseconds (long enough, past about
    a millisecond, for the parallel runtimes' idle worker threads to fall asleep)."""
    return lambda name, function: time.sleep(ms * 1e-3)


def same_call_first(name, function):
    """A `before` for round_robin: the contender's own call, untimed (back to back: its threads
    awake and its data in the caches)."""
    function()


def summary(ms):
    return min(ms), statistics.median(ms)


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def import_package():
    """velboxfilter from python/ of this tree (the libraries as its loader finds them, or
    VELIMAGE_LIBRARY / VELBOXFILTER_LIBRARY)."""
    import sys
    sys.path.insert(0, os.path.join(ROOT, "python"))
    import velboxfilter
    return velboxfilter


class Copy:
    """A copy of the same bytes over all threads: the C++ one of the bench preset
    (bench/parallel_copy.cpp), or numpy's copy split over Python threads where it is not built
    (numpy releases the GIL while it copies)."""

    def __init__(self, threads=None):
        import ctypes
        self.threads = threads or os.cpu_count()
        path = os.environ.get("VELBOXFILTER_BENCH_COPY") or os.path.join(
            ROOT, "build", "bench", "bench", "libvelboxfilter_bench_copy.so")
        self.lib = None
        if os.path.exists(path):
            self.lib = ctypes.CDLL(path)
            self.lib.velboxfilter_bench_parallel_copy.argtypes = [
                ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
            self.lib.velboxfilter_bench_copy_threads.argtypes = [ctypes.c_int]
            self.lib.velboxfilter_bench_copy_threads(threads or 0)
            self.kind = f"C++ memcpy over {self.threads} threads (oneTBB)"
        else:
            from concurrent.futures import ThreadPoolExecutor
            self.pool = ThreadPoolExecutor(self.threads)
            self.kind = f"numpy copy over {self.threads} Python threads"

    def __call__(self, src, dst):
        if self.lib is not None:
            assert src.flags.c_contiguous and dst.flags.c_contiguous
            self.lib.velboxfilter_bench_parallel_copy(src.ctypes.data, dst.ctypes.data,
                                                      src.nbytes)
            return
        s, d = src.reshape(-1), dst.reshape(-1)
        step = -(-s.size // self.threads)
        list(self.pool.map(lambda i: np.copyto(d[i:i + step], s[i:i + step]),
                           range(0, s.size, step)))


def attempt(function):
    """None when function() runs, else why it cannot (the package refuses the case)."""
    try:
        function()
        return None
    except (TypeError, ValueError, RuntimeError, MemoryError) as error:
        return f"{type(error).__name__}: {str(error).splitlines()[0][:90]}"


def cpu_ghz():
    """The clock /proc/cpuinfo reports for the first CPU, in GHz (what cycles are counted in)."""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("cpu MHz"):
                return float(line.split(":", 1)[1]) / 1000.0
    return float("nan")


def add_route_argument(parser):
    parser.add_argument("--route", choices=("package", "nd"), default="package",
                        help="package: velboxfilter.uniform_filter (what users call); nd: "
                             "velimage_filter_nd through ctypes (the engine alone)")


def route(name):
    """(label, uniform_filter(input, size, output=..., mode=...), set_max_threads) for
    --route: the package, or the n-dimensional engine called directly."""
    vbf = import_package()
    if name == "package":
        return "velboxfilter.uniform_filter", vbf.uniform_filter, vbf.set_max_threads
    import nd_engine
    engine = nd_engine.NdEngine()
    if not engine.available:
        raise SystemExit(f"{engine.path} has no velimage_filter_nd: use --route package")
    return (f"velimage_filter_nd ({engine.path})", engine.uniform_filter,
            engine.set_max_threads)


class StripKernel:
    """The strip box means (src/companion/strip_means.h) through bench/strip_means_entry.cpp,
    built by the bench preset; .available is False where it is not built."""

    MODES = {"constant": 0, "nearest": 1, "reflect": 2, "mirror": 3, "wrap": 4}

    def __init__(self):
        import ctypes
        path = os.environ.get("VELBOXFILTER_BENCH_STRIP") or os.path.join(
            ROOT, "build", "bench", "bench", "libvelboxfilter_bench_strip.so")
        self.available = os.path.exists(path)
        if self.available:
            self.lib = ctypes.CDLL(path)
            f = self.lib.velboxfilter_bench_strip_means
            f.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int64,
                          ctypes.c_int64, ctypes.c_int64, ctypes.c_int64, ctypes.c_int]
            f.restype = ctypes.c_int

    def takes(self, image, size):
        return (self.available and image.ndim == 2 and image.dtype in (np.uint8, np.uint16)
                and image.flags.c_contiguous)

    def __call__(self, image, size, out, mode):
        status = self.lib.velboxfilter_bench_strip_means(
            image.ctypes.data, out.ctypes.data, image.dtype.itemsize * 8, image.shape[0],
            image.shape[1], size, size, self.MODES[mode])
        if status != 1:
            raise ValueError(f"the strip kernel did not take this job ({status})")
