"""pip install of the source tree into a virtual environment, the wheel of `pip wheel` installed
into another one, and pip uninstall, all offline with Debian's setuptools, wheel and numpy seen
through the system site packages. One CMake build of the libraries serves both pip builds.

VELBOXFILTER_SOURCE_DIR names the source tree."""

import importlib.util
import os
import re
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

SOURCE = Path(os.environ["VELBOXFILTER_SOURCE_DIR"]).resolve()
PACKAGE_SOURCE = SOURCE / "python" / "velboxfilter"
PYTHON = "/usr/bin/python3"

# Filters a small image, checks it against scipy, and prints where the package, the libraries
# and the TBB runtime were loaded from.
PROBE = textwrap.dedent("""
    import numpy as np, velboxfilter as vbf
    from scipy import ndimage
    image = np.arange(48.0).reshape(6, 8) ** 2
    got = vbf.uniform_filter(image, 3, mode="wrap")
    assert np.allclose(got, ndimage.uniform_filter(image, 3, mode="wrap"), rtol=1e-12)
    print("package", vbf.__file__)
    for name, path in vbf.library_paths().items():
        print(name, path)
    maps = {line.split()[-1] for line in open("/proc/self/maps")
            if line.split()[-1].rpartition("/")[2].startswith("libtbb.so.")}
    print("tbb", *sorted(maps))
""")


def clean_environment(**variables):
    """The test's environment without what would lead an interpreter to the source tree's
    package or libraries, or pip to the network; the interpreters write their compiled modules
    as they do for a user."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE", "VELIMAGE_LIBRARY",
                        "VELBOXFILTER_LIBRARY")
           and not k.startswith("PIP_")}
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    env.update(variables)
    return env


def run(command, cwd, timeout=600, **variables):
    result = subprocess.run([str(c) for c in command], cwd=cwd, env=clean_environment(**variables),
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def make_environment(path):
    run([PYTHON, "-m", "venv", "--system-site-packages", path], cwd=path.parent)
    return path / "bin" / "python"


def site_packages(python):
    out = run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], cwd="/")
    return Path(out.strip())


def probe(python, cwd):
    """Runs PROBE with `python` from the folder `cwd`: {"package", "velimage", "velboxfilter":
    path, "tbb": [paths]}."""
    found = {}
    for line in run([python, "-c", PROBE], cwd=cwd).splitlines():
        key, *paths = line.split()
        found[key] = [Path(p) for p in paths] if key == "tbb" else Path(paths[0])
    return found


def source_modules():
    return sorted(p.relative_to(PACKAGE_SOURCE.parent).as_posix()
                  for p in PACKAGE_SOURCE.rglob("*.py") if "__pycache__" not in p.parts)


def listing(directory):
    return set(os.listdir(directory)) if directory.is_dir() else set()


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """A virtual environment with the package installed by pip from the source tree, and the
    wheel pip wheel makes of it; the second build reuses the first one's CMake build."""
    work = tmp_path_factory.mktemp("pip")
    before = {d: listing(d) for d in (SOURCE, SOURCE / "python", PACKAGE_SOURCE,
                                      PACKAGE_SOURCE / "dask", SOURCE / "build")}
    cmake_build = work / "cmake-build"
    python = make_environment(work / "env")
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", SOURCE],
        cwd=work, VELBOXFILTER_CMAKE_BUILD_DIR=str(cmake_build))
    run([python, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
         "--wheel-dir", work / "wheels", SOURCE],
        cwd=work, VELBOXFILTER_CMAKE_BUILD_DIR=str(cmake_build))
    after = {d: listing(d) for d in before}
    (wheel,) = (work / "wheels").glob("*.whl")
    return {"work": work, "python": python, "wheel": wheel, "before": before, "after": after}


def test_the_builds_write_nothing_into_the_source_tree(built):
    for directory, names in built["before"].items():
        added = built["after"][directory] - names
        if directory.name == "build":  # other tests may add their own scratch files there
            added = {n for n in added if re.match(r"(lib|bdist|temp)", n)}
        assert not added, f"the pip builds left {sorted(added)} in {directory}"
    assert not list((SOURCE / "python").glob("*.egg-info"))


def test_the_environment_imports_the_package_and_its_own_libraries_from_any_folder(built):
    python, site = built["python"], site_packages(built["python"])
    package = site / "velboxfilter"
    elsewhere = built["work"] / "some" / "folder"
    elsewhere.mkdir(parents=True)
    for cwd in (elsewhere, Path("/")):
        found = probe(python, cwd)
        assert found["package"] == package / "__init__.py"
        assert found["velimage"] == package / "bin/pelkor/libvelimage.so"
        assert found["velboxfilter"] == package / "bin/pelkor/libvelboxfilter.so"
        # The TBB runtime bundled beside them, through their run-time search path.
        assert found["tbb"] == [package / "sys/os/pelkor/libtbb.so.12"]


def test_the_dask_command_line_runs_from_the_environment(built):
    out = run([built["python"], "-m", "velboxfilter.dask", "--help"], cwd=built["work"])
    assert out.startswith("usage: ") and "--size" in out


def test_the_wheel_holds_the_whole_package_and_the_libraries(built):
    wheel = built["wheel"]
    version = re.search(r"project\(\s*velboxfilter\s+VERSION\s+([0-9.]+)",
                        (SOURCE / "CMakeLists.txt").read_text()).group(1)
    # Platform-specific, but for any Python 3: the package calls the libraries through ctypes.
    assert wheel.name == f"velboxfilter-{version}-py3-none-linux_x86_64.whl"
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        metadata = archive.read(f"velboxfilter-{version}.dist-info/METADATA").decode()
        tags = archive.read(f"velboxfilter-{version}.dist-info/WHEEL").decode()
    package_files = {n for n in names if not n.startswith(f"velboxfilter-{version}.dist-info/")}
    expected = set(source_modules()) | {
        "velboxfilter/bin/pelkor/libvelboxfilter.so", "velboxfilter/bin/pelkor/libvelimage.so",
        "velboxfilter/sys/os/pelkor/libtbb.so.12"}
    assert package_files == expected
    assert "Root-Is-Purelib: false" in tags
    requirements = re.findall(r"^Requires-Dist: (.*)$", metadata, re.M)
    assert requirements[0] == "numpy"
    assert {r.split(";")[0].strip() for r in requirements[1:]} == {"dask", "distributed", "zarr"}
    assert all("extra == 'dask'" in r for r in requirements[1:])
    assert re.search(r"^Provides-Extra: dask$", metadata, re.M)


def test_the_wheel_installs_into_another_environment(built):
    python = make_environment(built["work"] / "second")
    run([python, "-m", "pip", "install", "--no-index", built["wheel"]], cwd=built["work"])
    package = site_packages(python) / "velboxfilter"
    found = probe(python, built["work"])
    assert found["velimage"] == package / "bin/pelkor/libvelimage.so"
    assert found["velboxfilter"] == package / "bin/pelkor/libvelboxfilter.so"
    assert found["tbb"] == [package / "sys/os/pelkor/libtbb.so.12"]


def test_the_dask_extra_is_met_by_debians_packages_offline(built):
    missing = [m for m in ("dask", "distributed", "zarr") if importlib.util.find_spec(m) is None]
    if missing:
        pytest.skip(f"not installed for {PYTHON}: {', '.join(missing)}")
    python = make_environment(built["work"] / "with-dask")
    out = run([python, "-m", "pip", "install", "--no-index", f"{built['wheel']}[dask]"],
              cwd=built["work"])
    # Each requirement of the extra is found among the system's distributions.
    for name in ("dask", "distributed", "zarr"):
        assert re.search(rf"^Requirement already satisfied: {name} in /usr/lib/python3/", out,
                         re.M), out


def test_uninstall_removes_every_file_compiled_modules_included(built):
    python = make_environment(built["work"] / "third")
    site = site_packages(python)
    before = listing(site)
    run([python, "-m", "pip", "install", "--no-index", built["wheel"]], cwd=built["work"])
    probe(python, built["work"])  # importing writes __pycache__ directories
    assert (site / "velboxfilter" / "__pycache__").is_dir()
    run([python, "-m", "pip", "uninstall", "--yes", "velboxfilter"], cwd=built["work"])
    assert listing(site) == before
