"""A pytest plugin that runs a peer library's own tests against velboxfilter.

    /usr/bin/python3 -m pytest -p peer_suites --peer scipy  <scipy's test_filters.py>
    /usr/bin/python3 -m pytest -p peer_suites --peer skimage <skimage's test_thresholding.py>

Before the peer's test module is imported, the peer's functions are rebound to velboxfilter's
(in every module the tests import them from), so that the tests call ours. Only the tests whose
source calls a rebound function are kept; the others test the peer's own code and are
deselected. The tests listed in DESELECTED are deselected by name, each for the reason given
(docs/python.md lists them too): they demand scipy's truncation of integer means, the bits of
its separable algorithm, or methods that are not box filters.
"""

import inspect

import pytest

import velboxfilter
import velboxfilter._local_stats

SCIPY_TESTS = "scipy/ndimage/tests/test_filters.py"
SKIMAGE_TESTS = "skimage/filters/tests/test_thresholding.py"


def _rebindings(peer):
    """(module, attribute, our function) for each function of `peer` the tests call."""
    if peer == "scipy":
        import scipy.ndimage
        import scipy.ndimage._filters
        modules = [scipy.ndimage, scipy.ndimage._filters]
        names = {"uniform_filter": velboxfilter.uniform_filter,
                 "uniform_filter1d": velboxfilter.uniform_filter1d}
    else:
        import skimage.filters
        import skimage.filters.thresholding
        modules = [skimage.filters, skimage.filters.thresholding]
        names = {"threshold_sauvola": velboxfilter.threshold_sauvola,
                 "threshold_niblack": velboxfilter.threshold_niblack,
                 "threshold_local": velboxfilter.threshold_local,
                 "_mean_std": velboxfilter._local_stats._mean_std}
    return [(m, name, f) for m in modules for name, f in names.items() if hasattr(m, name)]


# Deselected by name: test id (as pytest names it within its file) -> reason.
DESELECTED = {
    "scipy": {
        "test_uniform_filter1d_roundoff_errors":
            "scipy's truncation of integer means: the sum of the truncated means of a step of "
            "nine ones is 10 - size; rounded half away from zero the boxes holding more ones "
            "than zeros give 1",
        "test_multiple_modes_sequentially":
            "the bits of scipy's separable algorithm: it asks that one 2-D mean equal two 1-D "
            "means applied in turn (two roundings) exactly, where one exact sum is divided once",
    },
    "skimage": {
        "TestSimpleImage::test_threshold_local_gaussian[2]":
            "method 'gaussian' is not a box filter: refused by name",
        "TestSimpleImage::test_threshold_local_gaussian[3]":
            "method 'gaussian' is not a box filter: refused by name",
        "TestSimpleImage::test_threshold_local_median[2]":
            "method 'median' is not a box filter: refused by name",
        "TestSimpleImage::test_threshold_local_median[3]":
            "method 'median' is not a box filter: refused by name",
        "TestSimpleImage::test_threshold_local_median_constant_mode":
            "method 'median' is not a box filter: refused by name",
    },
}


def pytest_addoption(parser):
    parser.addoption("--peer", choices=("scipy", "skimage"), required=True,
                     help="whose tests are run against velboxfilter")


def pytest_configure(config):
    peer = config.getoption("--peer")
    config._velboxfilter_peer = peer
    config._velboxfilter_names = set()
    for module, name, function in _rebindings(peer):
        setattr(module, name, function)
        config._velboxfilter_names.add(name)


def _test_id(item):
    return item.nodeid.split("::", 1)[1]


def pytest_collection_modifyitems(session, config, items):
    names = config._velboxfilter_names
    deselect_by_name = DESELECTED[config._velboxfilter_peer]
    kept, dropped = [], []
    for item in items:
        try:
            source = inspect.getsource(item.function)
        except (OSError, TypeError):
            source = ""
        calls_ours = any(name in source for name in names)
        if calls_ours and _test_id(item) not in deselect_by_name:
            kept.append(item)
        else:
            dropped.append(item)
    missing = set(deselect_by_name) - {_test_id(i) for i in items}
    if missing:
        raise pytest.UsageError(f"tests deselected by name but not found: {sorted(missing)}")
    items[:] = kept
    config.hook.pytest_deselected(items=dropped)
    if not velboxfilter._nd.available():
        skip = pytest.mark.skip(reason="the loaded libvelimage has no velimage_filter_nd")
        for item in kept:
            item.add_marker(skip)


def pytest_report_header(config):
    peer = config._velboxfilter_peer
    return [f"velboxfilter in place of {peer}: {', '.join(sorted(config._velboxfilter_names))}; "
            f"{len(DESELECTED[peer])} tests deselected by name"]
