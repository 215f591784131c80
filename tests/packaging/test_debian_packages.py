"""The Debian packages CPack makes from a build: their names, versions, dependencies and files,
lintian's verdict, and, where this runs as root with apt, an installation with apt-get that is
used from C (pkg-config), CMake and /usr/bin/python3, then purged, leaving nothing behind.

The installation changes the machine, so it is run by one build only and purges in every case,
a failing check included. It is skipped, saying why, when the test is not root, there is no
apt-get, or one of the packages is already installed (the machine's own copy is not touched).

Variables: VELBOXFILTER_BUILD_DIR (the build, with its CPackConfig.cmake),
VELBOXFILTER_SOURCE_DIR, VELBOXFILTER_CPACK, VELBOXFILTER_CMAKE, VELBOXFILTER_C_COMPILER,
VELBOXFILTER_GENERATOR, VELBOXFILTER_VERSION (the project's version)."""

import gzip
import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

BUILD = Path(os.environ["VELBOXFILTER_BUILD_DIR"])
SOURCE = Path(os.environ["VELBOXFILTER_SOURCE_DIR"])
HOSTS = SOURCE / "tests" / "relocation"
CMAKE = os.environ.get("VELBOXFILTER_CMAKE", "cmake")
VERSION = os.environ["VELBOXFILTER_VERSION"]
DEBIAN_VERSION = VERSION + "-1"
RUNTIME, DEVELOPMENT, PYTHON_PACKAGE = (
    "libvelboxfilter" + VERSION.split(".")[0], "libvelboxfilter-dev", "python3-velboxfilter")
PACKAGES = (RUNTIME, DEVELOPMENT, PYTHON_PACKAGE)
MULTIARCH = "x86_64-linux-gnu"
LIBRARY_DIR = Path("/usr/lib", MULTIARCH, "velboxfilter", "bin", "pelkor")
# Directories that belong to these packages alone: none may survive their removal.
OWN_DIRECTORIES = [LIBRARY_DIR.parents[1], Path("/usr/lib/python3/dist-packages/velboxfilter"),
                   Path("/usr/lib", MULTIARCH, "cmake", "velboxfilter")] + [
                   Path("/usr/share/doc", p) for p in PACKAGES]


def run(command, cwd=None, env=None, timeout=300, check=True):
    result = subprocess.run([str(c) for c in command], cwd=cwd, env=env, capture_output=True,
                            text=True, timeout=timeout)
    if check:
        assert result.returncode == 0, f"{command}:\n{result.stdout}\n{result.stderr}"
    return result


def system_environment():
    """An environment that leads to nothing but the system's own files; the interpreter writes
    its compiled modules as it does for a user, which the removal must clean up."""
    return {k: v for k, v in os.environ.items()
            if k not in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE", "VELIMAGE_LIBRARY", "VELBOXFILTER_LIBRARY",
                         "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH", "LD_LIBRARY_PATH")}


def field(deb, name):
    return run(["dpkg-deb", "--field", deb, name]).stdout.strip()


def contents(deb):
    """{absolute path: type letter of `ls -l`} of the package's files and directories."""
    listed = {}
    for line in run(["dpkg-deb", "--contents", deb]).stdout.splitlines():
        mode, path = line.split()[0], line.split()[5]
        listed["/" + path.lstrip("./").rstrip("/")] = mode[0]
    return listed


def installed(package):
    result = run(["dpkg-query", "-W", "-f=${db:Status-Status}", package], check=False)
    return result.returncode == 0 and result.stdout.strip() == "installed"


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    """{package name: .deb path}, made by CPack from the build's configuration."""
    work = tmp_path_factory.mktemp("debian")
    run([os.environ.get("VELBOXFILTER_CPACK", "cpack"), "-G", "DEB",
         "--config", BUILD / "CPackConfig.cmake", "-B", work])
    found = {field(deb, "Package"): deb for deb in work.glob("*.deb")}
    assert sorted(found) == sorted(PACKAGES)
    return found


def test_names_versions_and_architecture_follow_debian(debs):
    for package, deb in debs.items():
        assert field(deb, "Version") == DEBIAN_VERSION
        assert field(deb, "Architecture") == "amd64"
        assert field(deb, "Source") == "velboxfilter"
        assert deb.name == f"{package}_{DEBIAN_VERSION}_amd64.deb"
        assert re.fullmatch(r"[a-z0-9][a-z0-9+.-]+", package)


def test_dependencies_are_debians_packages_and_nothing_is_bundled(debs):
    depends = {p: field(deb, "Depends") for p, deb in debs.items()}
    assert re.search(r"\blibtbb12\b", depends[RUNTIME])
    assert f"{RUNTIME} (= {DEBIAN_VERSION})" in depends[DEVELOPMENT]
    for needed in (f"{RUNTIME} (= {DEBIAN_VERSION})", "python3", "python3-numpy"):
        assert needed in [d.strip() for d in depends[PYTHON_PACKAGE].split(",")]
    for package, deb in debs.items():
        paths = contents(deb)
        assert not [p for p in paths if "libtbb" in p], f"{package} bundles a TBB runtime"
        assert all(p == "/" or p.startswith("/usr") for p in paths)


def test_each_package_has_its_copyright_and_changelog(debs, tmp_path):
    for package, deb in debs.items():
        paths = contents(deb)
        doc = f"/usr/share/doc/{package}"
        assert paths.get(f"{doc}/copyright") == "-" and paths.get(f"{doc}/changelog.Debian.gz") == "-"
        run(["dpkg-deb", "--extract", deb, tmp_path / package])
        changelog = (tmp_path / package / doc.lstrip("/") / "changelog.Debian.gz").read_bytes()
        # gzip -n: no file name (FLG bit 3) and no time stamp (MTIME) in the header.
        assert changelog[3] & 0x08 == 0 and changelog[4:8] == b"\0\0\0\0"
        first = gzip.decompress(changelog).decode().splitlines()[0]
        assert first.startswith(f"velboxfilter ({DEBIAN_VERSION}) ")


def test_the_packages_hold_what_each_kind_of_user_needs(debs):
    runtime, development, python = (contents(debs[p]) for p in PACKAGES)
    assert {str(LIBRARY_DIR / "libvelboxfilter.so"), str(LIBRARY_DIR / "libvelimage.so")} <= \
        {p for p, kind in runtime.items() if kind == "-"}
    assert {"/usr/include/velboxfilter.h", "/usr/include/velimage.h",
            f"/usr/lib/{MULTIARCH}/pkgconfig/velboxfilter.pc",
            f"/usr/lib/{MULTIARCH}/pkgconfig/velimage.pc",
            f"/usr/lib/{MULTIARCH}/cmake/velboxfilter/velboxfilterConfig.cmake"} <= set(development)
    modules = {"/usr/lib/python3/dist-packages/" + p.relative_to(SOURCE / "python").as_posix()
               for p in (SOURCE / "python" / "velboxfilter").rglob("*.py")
               if "__pycache__" not in p.parts}
    assert modules <= set(python)
    assert not [p for p in python if "__pycache__" in p or p.endswith(".pyc")]
    links = {p for p, kind in python.items() if kind == "l"}
    assert links == {f"/usr/lib/python3/dist-packages/velboxfilter/bin/pelkor/{n}"
                     for n in ("libvelboxfilter.so", "libvelimage.so")}


def test_lintian_reports_no_errors(debs):
    if shutil.which("lintian") is None:
        pytest.fail("lintian is not installed (Debian package lintian)")
    result = run(["lintian", "--fail-on", "error", *debs.values()], check=False)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert result.returncode == 0 and not errors, result.stdout + result.stderr


# Filters through the installed package and prints where it and its libraries came from.
PROBE = textwrap.dedent("""
    import os, numpy as np, velboxfilter as vbf
    from scipy import ndimage
    image = np.arange(48.0).reshape(6, 8) ** 2
    assert np.allclose(vbf.uniform_filter(image, 3), ndimage.uniform_filter(image, 3), rtol=1e-12)
    print("package", vbf.__file__)
    for name, path in vbf.library_paths().items():
        print(name, os.path.realpath(path))
    print("tbb", *sorted({os.path.realpath(l.split()[-1]) for l in open("/proc/self/maps")
                           if os.path.basename(l.split()[-1]).startswith("libtbb.so.")}))
""")


def loaded(report, name):
    """The real paths of the loaded objects called `name` in a host's "loaded <path>" lines."""
    return sorted({os.path.realpath(line[len("loaded "):]) for line in report.splitlines()
                   if line.startswith("loaded ") and Path(line).name == name})


def use_installed_packages(work):
    env = system_environment()
    tbb = [os.path.realpath(p) for p in run(["dpkg", "-L", "libtbb12"]).stdout.split()
           if Path(p).name == "libtbb.so.12"][:1]
    velimage = [str(LIBRARY_DIR / "libvelimage.so")]

    # C, through pkg-config's system search path.
    flags = run(["pkg-config", "--cflags", "--libs", "velimage", "velboxfilter"], env=env).stdout
    for name in ("velimage", "velboxfilter"):
        libdir = run(["pkg-config", "--variable=libdir", name], env=env).stdout.strip()
        assert Path(libdir) == LIBRARY_DIR
    host = work / "velimage_consumer_pc"
    run([os.environ.get("VELBOXFILTER_C_COMPILER", "cc"), "-I", HOSTS,
         HOSTS / "velimage_consumer.c", "-o", host, *flags.split(), f"-Wl,-rpath,{LIBRARY_DIR}"],
        env=env)
    report = run([host], env=env).stdout
    assert "box sums correct" in report
    assert loaded(report, "libvelimage.so") == velimage and loaded(report, "libtbb.so.12") == tbb

    # CMake: find_package(velboxfilter) finds the package in /usr with no hint.
    build = work / "cmake-build"
    run([CMAKE, "-S", HOSTS / "velimage_consumer", "-B", build,
         "-G", os.environ.get("VELBOXFILTER_GENERATOR", "Ninja"),
         f"-DCMAKE_C_COMPILER={os.environ.get('VELBOXFILTER_C_COMPILER', 'cc')}"], env=env)
    run([CMAKE, "--build", build], env=env)
    run([CMAKE, "--install", build, "--prefix", work / "installed"], env=env)
    for host in (build / "velimage_consumer", work / "installed" / "bin" / "velimage_consumer"):
        report = run([host], env=env).stdout
        assert "box sums correct" in report
        assert loaded(report, "libvelimage.so") == velimage
        assert loaded(report, "libtbb.so.12") == tbb

    # Debian's python3, from a folder of its own.
    found = {}
    for line in run(["/usr/bin/python3", "-c", PROBE], cwd=work, env=env).stdout.splitlines():
        key, *values = line.split()
        found[key] = values
    assert found["package"] == ["/usr/lib/python3/dist-packages/velboxfilter/__init__.py"]
    assert found["velimage"] == velimage
    assert found["velboxfilter"] == [str(LIBRARY_DIR / "libvelboxfilter.so")]
    assert found["tbb"] == tbb
    usage = run(["/usr/bin/python3", "-m", "velboxfilter.dask", "--help"], cwd=work, env=env)
    assert usage.stdout.startswith("usage: ")


def apt_get(*arguments):
    env = dict(system_environment(), DEBIAN_FRONTEND="noninteractive")
    return run(["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300", *arguments], env=env,
               timeout=600, check=False)


def test_installed_with_apt_used_and_purged_without_a_trace(debs, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("installing the packages needs root; this test runs as "
                    f"uid {os.geteuid()}")
    if shutil.which("apt-get") is None:
        pytest.skip("no apt-get on this machine")
    already = [p for p in PACKAGES if installed(p)]
    if already:
        pytest.skip(f"{', '.join(already)} already installed here; the machine's copy is left alone")
    files = {p: contents(deb) for p, deb in debs.items()}
    try:
        result = apt_get("install", "--no-install-recommends",
                         *[str(deb.resolve()) for deb in debs.values()])
        assert result.returncode == 0, result.stdout + result.stderr
        assert all(installed(p) for p in PACKAGES)
        use_installed_packages(tmp_path)
    finally:
        removal = apt_get("remove", "--purge", *PACKAGES)
    assert removal.returncode == 0, removal.stdout + removal.stderr
    assert not [p for p in PACKAGES if installed(p)]
    left = [path for listed in files.values() for path, kind in listed.items()
            if kind != "d" and os.path.lexists(path)]
    left += [str(d) for d in OWN_DIRECTORIES if os.path.lexists(d)]
    # The machine is left as it was found even when the removal was incomplete: what remains of
    # the packages and belongs to no installed package goes, then the test fails.
    for path in left:
        if run(["dpkg-query", "--search", path], check=False).returncode != 0:
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)
    assert not left, f"left behind after the purge: {left}"
