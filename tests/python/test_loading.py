"""How the package finds and loads its libraries (installed tree, moved tree, environment
overrides, source tree with a build), and the process-wide settings and version strings.
Each case runs a fresh interpreter, since a process loads the libraries once."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velboxfilter as vbf

PACKAGE = Path(vbf.__file__).resolve().parent
VELIMAGE = Path(os.environ["VELIMAGE_LIBRARY"]).resolve()
VELBOXFILTER = Path(os.environ["VELBOXFILTER_LIBRARY"]).resolve()

# Filters a small image, checks it against scipy and prints where the libraries came from.
PROBE = textwrap.dedent("""
    import numpy as np, velboxfilter as vbf
    from scipy import ndimage
    image = np.arange(48.0).reshape(6, 8) ** 2
    got = vbf.integral_image(image, mode="wrap", pad=1).box_filter(3)
    assert np.allclose(got, ndimage.uniform_filter(image, 3, mode="wrap"), rtol=1e-12)
    paths = vbf.library_paths()
    print("velimage", paths["velimage"]); print("velboxfilter", paths["velboxfilter"])
""")


def run_python(code, pythonpath, **variables):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VELIMAGE_LIBRARY", "VELBOXFILTER_LIBRARY", "PYTHONPATH")}
    env.update(variables)
    env["PYTHONPATH"] = str(pythonpath)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)


def loaded(result):
    assert result.returncode == 0, result.stderr
    return {name: Path(path) for name, path in re.findall(r"^(\w+) (.*)$", result.stdout, re.M)}


def make_tree(root):
    """An installation-like tree: <root>/python/velboxfilter and <root>/bin/pelkor/*.so."""
    shutil.copytree(PACKAGE, root / "python" / "velboxfilter",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (root / "bin" / "pelkor").mkdir(parents=True)
    shutil.copy2(VELIMAGE, root / "bin" / "pelkor" / "libvelimage.so")
    shutil.copy2(VELBOXFILTER, root / "bin" / "pelkor" / "libvelboxfilter.so")
    return root


def test_a_tree_finds_its_own_libraries_wherever_it_is_moved(tmp_path):
    first = make_tree(tmp_path / "first")
    moved = tmp_path / "elsewhere" / "moved"
    moved.parent.mkdir()
    first.rename(moved)
    paths = loaded(run_python(PROBE, moved / "python"))
    assert paths == {"velimage": moved / "bin/pelkor/libvelimage.so",
                     "velboxfilter": moved / "bin/pelkor/libvelboxfilter.so"}


def test_environment_variables_name_files_or_installation_roots(tmp_path):
    tree = make_tree(tmp_path / "tree")
    paths = loaded(run_python(PROBE, PACKAGE.parent, VELIMAGE_LIBRARY=str(tree),
                              VELBOXFILTER_LIBRARY=str(VELBOXFILTER)))
    assert paths == {"velimage": tree / "bin/pelkor/libvelimage.so",
                     "velboxfilter": VELBOXFILTER}


def test_a_missing_library_is_reported_with_where_it_looked():
    code = textwrap.dedent("""
        import numpy as np, velboxfilter as vbf   # importing loads nothing
        try:
            vbf.integral_image(np.zeros((3, 3)))
        except FileNotFoundError as e:
            print(e)
    """)
    result = run_python(code, PACKAGE.parent, VELIMAGE_LIBRARY="/nowhere/libvelimage.so")
    assert result.returncode == 0, result.stderr
    assert "libvelimage.so not found; looked at /nowhere/libvelimage.so" in result.stdout
    assert "VELIMAGE_LIBRARY" in result.stdout


def test_the_source_trees_build_is_the_fallback():
    source = PACKAGE.parents[1]
    build = source / "build"
    if build not in VELIMAGE.parents or VELIMAGE.relative_to(build).parts[0] not in \
            ("gcc", "clang", "debug"):
        pytest.skip(f"the library under test is not in {build}/<gcc|clang|debug>")
    paths = loaded(run_python(PROBE, PACKAGE.parent))
    assert build in paths["velimage"].parents and paths["velimage"].is_file()
    assert build in paths["velboxfilter"].parents and paths["velboxfilter"].is_file()


def source_tree(root, builds):
    """A source-tree-like folder: <root>/python/velboxfilter and, for each name in `builds`,
    the libraries in <root>/build/<name>/src/... (as CMake lays them out)."""
    shutil.copytree(PACKAGE, root / "python" / "velboxfilter",
                    ignore=shutil.ignore_patterns("__pycache__"))
    for name in builds:
        for library, folder in ((VELIMAGE, "companion"), (VELBOXFILTER, "interface")):
            target = root / "build" / name / "src" / folder
            target.mkdir(parents=True, exist_ok=True)
            shutil.copy2(library, target / library.name)
    return root


@pytest.mark.parametrize("builds,chosen", [(["demo"], "demo"), (["bench", "demo"], "demo"),
                                           (["mine"], "mine"), (["mine", "clang"], "clang")])
def test_any_build_folder_of_a_source_tree_is_found(tmp_path, builds, chosen):
    root = source_tree(tmp_path / "source", builds)
    paths = loaded(run_python(PROBE, root / "python"))
    assert paths["velimage"] == root / "build" / chosen / "src/companion/libvelimage.so"
    assert paths["velboxfilter"] == root / "build" / chosen / "src/interface/libvelboxfilter.so"


def test_a_miss_in_a_source_tree_names_every_build_folder(tmp_path):
    root = source_tree(tmp_path / "source", [])
    for name in ("demo", "sanitize"):
        (root / "build" / name).mkdir(parents=True)
    code = textwrap.dedent("""
        import velboxfilter as vbf
        try:
            vbf.versions()
        except FileNotFoundError as e:
            print(e)
    """)
    result = run_python(code, root / "python")
    assert result.returncode == 0, result.stderr
    for place in ["bin/pelkor/libvelimage.so", "build/gcc/src/**/libvelimage.so",
                  "build/demo/src/**/libvelimage.so", "build/sanitize/src/**/libvelimage.so"]:
        assert str(root / place) in result.stdout, place


@pytest.mark.skipif(not os.environ.get("VELBOXFILTER_BUILD_DIR"),
                    reason="VELBOXFILTER_BUILD_DIR (a build tree to install) is not set")
def test_the_installed_package_works_from_a_moved_tree(tmp_path):
    subprocess.run([os.environ.get("VELBOXFILTER_CMAKE", "cmake"), "--install", os.environ["VELBOXFILTER_BUILD_DIR"], "--prefix",
                    str(tmp_path / "installed")], check=True, capture_output=True, timeout=300)
    moved = tmp_path / "moved"
    (tmp_path / "installed").rename(moved)
    paths = loaded(run_python(PROBE, moved / "python"))
    assert paths == {"velimage": moved / "bin/pelkor/libvelimage.so",
                     "velboxfilter": moved / "bin/pelkor/libvelboxfilter.so"}


def test_versions_are_four_fields():
    versions = vbf.versions()
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", versions["velimage"])
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", versions["velboxfilter"])
    assert re.fullmatch(r"[A-Z][a-z]{2} [ 0-9]\d \d{4}", versions["velboxfilter_build_date"])
    assert vbf.__version__ == versions["velimage"]


def test_thread_limit_does_not_change_results():
    import numpy as np
    image = np.random.default_rng(0).uniform(-1, 1, size=(300, 257))
    table = vbf.integral_image(image, pad=5)

    def results():
        # uniform_filter needs the n-dimensional call, absent from builds older than it.
        return [table.box_filter(11)] + ([vbf.uniform_filter(image, 11)]
                                         if vbf._nd.available() else [])

    default = results()
    try:
        vbf.set_max_threads(1)
        single = results()
    finally:
        vbf.set_max_threads(0)
    for a, b in zip(default, single):
        assert a.tobytes() == b.tobytes()


def test_thread_limit_errors():
    with pytest.raises(vbf.LibraryValueError, match="^libvelimage: ") as caught:
        vbf.set_max_threads(-1)
    assert caught.value.status == "argument"
    with pytest.raises(TypeError, match="n"):
        vbf.set_max_threads(2.0)
    with pytest.raises(ValueError, match="n"):
        vbf.set_max_threads(1 << 40)
