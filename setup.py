"""Builds the Python package with the two shared libraries inside it (pyproject.toml has the
metadata).

build_py copies the package's modules as usual, then configures a Release build of
libvelboxfilter and libvelimage alone (no tests, examples or benchmarks) with CMake, and installs
the runtime component into the built package:

    velboxfilter/bin/pelkor/libvelboxfilter.so, libvelimage.so
    velboxfilter/sys/os/pelkor/libtbb.so.12     the TBB runtime the libraries were built against

which is the layout of the libraries' run-time search path ($ORIGIN, then ../../sys/os/pelkor)
and where the package's loader looks first (velboxfilter/_loader.py). The wheel is therefore
specific to the platform but not to a Python version or ABI: the package calls the libraries
through ctypes.

Nothing is downloaded and nothing is written to the source tree: CMake builds in a temporary
directory, or in VELBOXFILTER_CMAKE_BUILD_DIR when that is set (kept, so that a second build
reuses it), and setuptools' own build and egg-info directories are temporary too. CMake runs
CMAKE_BUILD_PARALLEL_LEVEL jobs when that is set, else one per CPU.
"""

import atexit
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

SOURCE = Path(__file__).resolve().parent
PACKAGE = "velboxfilter"


def project_version():
    """The four-field version of project() in CMakeLists.txt, the libraries' own version."""
    text = (SOURCE / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*velboxfilter\s+VERSION\s+([0-9.]+)", text)
    if not match:
        raise RuntimeError("no project(velboxfilter VERSION ...) in CMakeLists.txt")
    return match.group(1)


def run(command):
    print(" ".join(str(part) for part in command), flush=True)
    subprocess.run([str(part) for part in command], check=True)


class BuildLibraries(build_py):
    """build_py, then the libraries built with CMake and installed into the built package."""

    def run(self):
        super().run()
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("building velboxfilter needs CMake >= 3.25 (Debian: cmake)")
        kept = os.environ.get("VELBOXFILTER_CMAKE_BUILD_DIR")
        if kept:
            self.build_libraries(cmake, Path(kept))
        else:
            with tempfile.TemporaryDirectory(prefix="velboxfilter-cmake-") as build:
                self.build_libraries(cmake, Path(build))

    def build_libraries(self, cmake, build):
        configure = [cmake, "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DVELBOXFILTER_BUILD_TESTS=OFF", "-DVELBOXFILTER_BUILD_EXAMPLES=OFF",
                     "-DVELBOXFILTER_BUILD_BENCHMARKS=OFF", "-DVELBOXFILTER_INSTALL=ON",
                     "-DVELBOXFILTER_INSTALL_TBB_RUNTIME=ON"]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        run(configure)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        run([cmake, "--build", build, "--target", "velboxfilter", "velimage", "-j", jobs])
        package = Path(self.build_lib) / PACKAGE
        for stale in ("bin", "sys"):
            shutil.rmtree(package / stale, ignore_errors=True)
        run([cmake, "--install", build, "--component", "runtime", "--prefix", package])


class LibraryDistribution(Distribution):
    """A distribution with compiled code: installed into the platform's library directory
    (platlib), not into the one for pure Python (purelib)."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """A wheel for this platform, for any Python 3: py3-none-<platform>."""

    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        return "py3", "none", super().get_tag()[2]


# setuptools' build and egg-info directories, in a temporary directory removed at exit rather
# than build/ and python/velboxfilter.egg-info/ in the source tree.
_scratch = tempfile.mkdtemp(prefix="velboxfilter-setuptools-")
atexit.register(shutil.rmtree, _scratch, True)

setup(
    version=project_version(),
    distclass=LibraryDistribution,
    cmdclass={"build_py": BuildLibraries, "bdist_wheel": PlatformWheel},
    options={"build": {"build_base": os.path.join(_scratch, "build")},
             "egg_info": {"egg_base": _scratch}},
)
