"""velimage_filter_nd called straight through ctypes, for benchmarks that measure the engine
without the Python package's argument handling (and before the package calls it).

    engine = NdEngine()                # None-like: engine.available is False without the export
    engine.uniform_filter(image, 15, output=out, mode="nearest")

The same subset of scipy.ndimage.uniform_filter's arguments that the benchmarks use: size (one
number or one per axis), output (a preallocated array), mode (one, or one per axis), cval,
origin (one, or one per axis), axes.
"""
import ctypes
import os

import numpy as np

MAX_DIMS = 32
TYPES = {np.dtype(np.uint8): 0, np.dtype(np.int8): 1, np.dtype(np.uint16): 2,
         np.dtype(np.int16): 3, np.dtype(np.uint32): 4, np.dtype(np.int32): 5,
         np.dtype(np.float32): 6, np.dtype(np.float64): 7, np.dtype(np.int64): 8,
         np.dtype(np.uint64): 9}
MODES = {"constant": 0, "nearest": 1, "reflect": 2, "mirror": 3, "wrap": 4}


class _NdArray(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("type", ctypes.c_int),
                ("byteswapped", ctypes.c_int), ("ndim", ctypes.c_int),
                ("shape", ctypes.c_int64 * MAX_DIMS), ("strides", ctypes.c_int64 * MAX_DIMS)]


class _AxisBox(ctypes.Structure):
    _fields_ = [("axis", ctypes.c_int), ("mode", ctypes.c_int), ("size", ctypes.c_int64),
                ("origin", ctypes.c_int64)]


class _NdFilter(ctypes.Structure):
    _fields_ = [("naxes", ctypes.c_int), ("axes", _AxisBox * MAX_DIMS), ("reduce", ctypes.c_int),
                ("scale", ctypes.c_double), ("cval", ctypes.c_double), ("extent", ctypes.c_int),
                ("nonfinite", ctypes.c_int)]


class _Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * 256)]


def _describe(array):
    d = _NdArray()
    d.data = array.ctypes.data
    d.type = TYPES[np.dtype(array.dtype.newbyteorder("="))]
    d.byteswapped = 0 if array.dtype.isnative else 1
    d.ndim = array.ndim
    for k in range(array.ndim):
        d.shape[k] = array.shape[k]
        d.strides[k] = array.strides[k]
    return d


def _per_axis(value, count):
    if isinstance(value, (list, tuple)):
        if len(value) != count:
            raise ValueError(f"{value!r} does not give one value per axis ({count})")
        return list(value)
    return [value] * count


class NdEngine:
    def __init__(self, path=None):
        path = path or os.environ.get("VELIMAGE_LIBRARY")
        if path is None:
            import bench_common
            vbf = bench_common.import_package()
            path = vbf.library_paths()["velimage"]
        self.path = path
        self.lib = ctypes.CDLL(path)
        self.available = hasattr(self.lib, "velimage_filter_nd")
        if self.available:
            self.lib.velimage_filter_nd.argtypes = [ctypes.POINTER(_NdArray),
                                                    ctypes.POINTER(_NdFilter),
                                                    ctypes.POINTER(_NdArray),
                                                    ctypes.POINTER(_Error)]
            self.lib.velimage_filter_nd.restype = ctypes.c_int
        self.lib.velimage_set_max_threads.argtypes = [ctypes.c_int, ctypes.POINTER(_Error)]

    def set_max_threads(self, n):
        error = _Error()
        if self.lib.velimage_set_max_threads(n, ctypes.byref(error)) != 0:
            raise RuntimeError(error.message.decode())

    def uniform_filter(self, input, size, output, mode="reflect", cval=0.0, origin=0,
                       axes=None):
        if not self.available:
            raise RuntimeError(f"{self.path} has no velimage_filter_nd")
        axes = list(range(input.ndim)) if axes is None else [a % input.ndim for a in axes]
        sizes = _per_axis(size, len(axes))
        modes = _per_axis(mode, len(axes))
        origins = _per_axis(origin, len(axes))
        f = _NdFilter()
        f.naxes = len(axes)
        for i, axis in enumerate(axes):
            f.axes[i].axis, f.axes[i].mode = axis, MODES[modes[i]]
            f.axes[i].size, f.axes[i].origin = sizes[i], origins[i]
        f.reduce, f.scale, f.cval, f.extent, f.nonfinite = 0, 0.0, float(cval), 0, 0
        src, dst, error = _describe(input), _describe(output), _Error()
        status = self.lib.velimage_filter_nd(ctypes.byref(src), ctypes.byref(f),
                                             ctypes.byref(dst), ctypes.byref(error))
        if status != 0:
            raise (MemoryError if status == 5 else ValueError)(error.message.decode())
        return output
