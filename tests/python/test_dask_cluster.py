"""velboxfilter.dask on a dask.distributed cluster of two worker processes on 127.0.0.1: the
chunks are filtered in the workers (which import the per-chunk functions and the in-memory
package themselves) and the results equal the in-memory package's; the command line runs on
the same cluster through --scheduler. Every wait is bounded; the cluster is always closed."""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

try:
    import numpy as np
    import dask.array as da
    import distributed
    import zarr
except ImportError as error:
    print(f"SKIPPED: {error.name} is not installed (Debian: python3-numpy, python3-dask, "
          f"python3-distributed, python3-zarr)")
    sys.exit(77)

import velboxfilter as IN_MEMORY
import velboxfilter.dask as vdask
from velboxfilter.dask import chunk

if not IN_MEMORY._nd.available():
    print("SKIPPED: the loaded libvelimage has no velimage_filter_nd")
    sys.exit(77)

TIMEOUT = 60  # seconds, for the cluster's start and for each computation


class TwoWorkerProcesses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster = distributed.LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
            dashboard_address=None, timeout=TIMEOUT)
        try:
            cls.client = distributed.Client(cls.cluster, timeout=TIMEOUT)
            cls.client.wait_for_workers(2, timeout=TIMEOUT)
        except BaseException:
            cls.cluster.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def compute(self, *arrays):
        futures = self.client.compute(list(arrays))
        return [f.result(timeout=TIMEOUT) for f in futures]

    def test_filters_match_in_memory(self):
        rng = np.random.default_rng(11)
        plane = rng.integers(0, 65536, size=(90, 77), dtype=np.uint16)
        stack = rng.integers(-128, 128, size=(3, 40, 33), dtype=np.int8)
        x, s = da.from_array(plane, chunks=(25, 20)), da.from_array(stack, chunks=(2, 13, 33))
        means = vdask.uniform_filter(x, 9, mode="mirror")
        sums = vdask.box_sum(x, (4, 6), origin=(1, -1), mode="wrap")
        stack_means = vdask.uniform_filter(s, (1, 6, 3), "constant", 100, output=np.int8)
        mean, std = vdask.local_mean_std(x, 7, mode="nearest")
        got = self.compute(means, sums, stack_means, mean, std)
        table = IN_MEMORY.integral_image(plane, mode="wrap", pad=((3, 0), (2, 3)))
        want = [IN_MEMORY.uniform_filter(plane, 9, mode="mirror"),
                table.box_filter((4, 6), origin=(1, -1), scale=1.0, dtype=np.uint32),
                IN_MEMORY.uniform_filter(stack, (1, 6, 3), np.int8, mode="constant", cval=100),
                *IN_MEMORY.local_mean_std(plane, 7, mode="nearest")]
        for name, g, w in zip(["means", "sums", "stack", "mean", "std"], got, want):
            with self.subTest(name):
                self.assertEqual(g.dtype, w.dtype)
                if w.dtype.kind == "f":
                    np.testing.assert_allclose(g, w, rtol=1e-12, atol=1e-9)
                else:
                    np.testing.assert_array_equal(g, w)
        # The chunks were filtered by the worker processes, not by this one.
        workers = self.client.run(os.getpid)
        self.assertEqual(len(workers), 2)
        self.assertNotIn(os.getpid(), workers.values())
        self.assertEqual(self.client.run(chunk.limit_threads, 2).keys(), workers.keys())
        self.client.run(chunk.limit_threads, 0)

    def test_command_line_on_the_cluster(self):
        with tempfile.TemporaryDirectory(prefix="velboxfilter-dask-cluster-") as tmp:
            image = np.random.default_rng(5).integers(0, 256, size=(64, 50), dtype=np.uint8)
            z = zarr.open_array(str(Path(tmp) / "in.zarr"), mode="w", shape=image.shape,
                                chunks=(20, 20), dtype=np.uint8)
            z[:] = image
            done = subprocess.run(
                [sys.executable, "-m", "velboxfilter.dask", "in.zarr", "out.zarr", "--size", "5",
                 "--scheduler", self.cluster.scheduler_address],
                cwd=tmp, capture_output=True, text=True, timeout=2 * TIMEOUT)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("100%", done.stdout)  # distributed's progress bar
            out = zarr.open_array(str(Path(tmp) / "out.zarr"), mode="r")
            np.testing.assert_array_equal(out[:], IN_MEMORY.uniform_filter(image, 5))


if __name__ == "__main__":
    unittest.main()
