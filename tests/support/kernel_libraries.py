"""Kernel libraries under test, on the host backend of the CUDA dialect runtime.

- `HostRuntime`: the host runtime (build/host-device/libcuda_dialect_runtime.so) and its test API:
  injected failures, call counts and the launch log. Loading it first, then a library's host image,
  makes the shipped build/deliverables/<name>.so run its kernels on the CPU.
- `Record`: a DLPack tensor record with every field chosen by the test (CUDA device over host
  memory, any strides, byte offset, data type), passed either as a tensor object through the real
  `tvm_ffi` client (type index 70) or as a raw `DLTensor` pointer (type index 7).
- `Library.call` / `Library.call_raw`: one entry call in either form, returning None on success or
  (kind, message) of the raised error.
"""
import ctypes
import functools
import os
import pathlib
import struct
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_int, c_int32, c_int64, c_longlong,
                    c_size_t, c_uint, c_uint8, c_uint16, c_uint64, c_ulonglong, c_void_p)

import numpy as np
import tvm_ffi

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
BUILD = pathlib.Path(os.environ.get("TARNVIK_BUILD_DIR", ROOT / "build"))
DELIVERABLES = BUILD / "deliverables"
HOST_DEVICE = BUILD / "host-device"
TEST_LIBRARIES = BUILD / "test_support" / "kernel_libraries"

# DLPack data types: (code, bits, lanes).
DTYPES = {
    "bfloat16": (4, 16, 1),
    "float32": (2, 32, 1),
    "int32": (0, 32, 1),
    "int64": (0, 64, 1),
    "uint8": (1, 8, 1),
}
NUMPY_VIEW = {"bfloat16": np.uint16, "float32": np.float32, "int32": np.int32, "int64": np.int64,
              "uint8": np.uint8}


def aligned(shape, dtype, alignment=64, shift=0, fill=0):
    """A C-contiguous array filled with `fill` whose data starts `shift` bytes past an
    `alignment`-byte boundary (empty arrays too)."""
    dtype = np.dtype(dtype)
    count = int(np.prod(shape))
    room = max(count, 1) * dtype.itemsize
    raw = np.zeros(room + alignment + shift, dtype=np.uint8)
    start = (-raw.ctypes.data) % alignment + shift
    array = raw[start:start + room].view(dtype)[:count].reshape(shape)
    array[...] = fill
    return array


class DLDevice(Structure):
    _fields_ = [("device_type", c_int32), ("device_id", c_int32)]


class DLDataType(Structure):
    _fields_ = [("code", c_uint8), ("bits", c_uint8), ("lanes", c_uint16)]


class DLTensor(Structure):
    _fields_ = [("data", c_void_p), ("device", DLDevice), ("ndim", c_int32), ("dtype", DLDataType),
                ("shape", POINTER(c_int64)), ("strides", POINTER(c_int64)),
                ("byte_offset", c_uint64)]


_DELETER = CFUNCTYPE(None, c_void_p)


class DLManagedTensor(Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", c_void_p), ("deleter", _DELETER)]


class TVMFFIAny(Structure):
    _fields_ = [("type_index", c_int32), ("zero_padding", c_uint), ("payload", c_uint64)]


class ByteArray(Structure):
    _fields_ = [("data", c_void_p), ("size", c_size_t)]


class ErrorCell(Structure):
    _fields_ = [("kind", ByteArray), ("message", ByteArray)]


class Record:
    """One DLTensor record over host memory. `array` (a numpy array) owns the memory unless `data`
    gives an address; `shape` and `strides` default to the array's (strides in elements; None for a
    null strides pointer when `null_strides` is set)."""

    def __init__(self, array=None, *, dtype=None, shape=None, strides=None, null_strides=False,
                 data=None, device_type=2, device_id=0, byte_offset=0, dtype_code=None):
        self.array = array
        self.dtype = dtype
        if shape is None:
            shape = array.shape
        if strides is None and not null_strides:
            strides = tuple(s // array.itemsize for s in array.strides) if array is not None else None
        self.shape = tuple(int(v) for v in shape)
        self.strides = None if null_strides else tuple(int(v) for v in strides)
        self.data = data if data is not None else array.ctypes.data
        self.device_type = device_type
        self.device_id = device_id
        self.byte_offset = byte_offset
        self.dtype_code = dtype_code if dtype_code is not None else DTYPES[dtype]

    def replace(self, **changes):
        fields = dict(array=self.array, dtype=self.dtype, shape=self.shape, strides=self.strides,
                      null_strides=self.strides is None, data=self.data,
                      device_type=self.device_type, device_id=self.device_id,
                      byte_offset=self.byte_offset, dtype_code=self.dtype_code)
        fields.update(changes)
        if "strides" in changes and changes["strides"] is not None:
            fields["null_strides"] = False
        return Record(**fields)

    def dltensor(self, keep):
        shape = (c_int64 * max(len(self.shape), 1))(*self.shape)
        strides = None
        if self.strides is not None:
            strides = (c_int64 * max(len(self.strides), 1))(*self.strides)
        keep += [shape, strides]
        t = DLTensor(self.data, DLDevice(self.device_type, self.device_id), len(self.shape),
                     DLDataType(*self.dtype_code), shape,
                     strides if strides is not None else None, self.byte_offset)
        keep.append(t)
        return t

    def tvm_tensor(self, keep):
        managed = DLManagedTensor()
        managed.dl_tensor = self.dltensor(keep)
        managed.deleter = ctypes.cast(None, _DELETER)
        keep.append(managed)
        new_capsule = ctypes.pythonapi.PyCapsule_New
        new_capsule.restype = ctypes.py_object
        new_capsule.argtypes = [c_void_p, c_char_p, c_void_p]
        return tvm_ffi.from_dlpack(new_capsule(ctypes.addressof(managed), b"dltensor", None))


class Packed:
    """An argument given by its raw type index and 64-bit payload (for type indices no Python value
    produces)."""

    def __init__(self, type_index, payload=0):
        self.type_index = type_index
        self.payload = payload


class HostRuntime:
    _instance = None

    def __init__(self):
        self.lib = ctypes.CDLL(str(HOST_DEVICE / "libcuda_dialect_runtime.so"), mode=ctypes.RTLD_GLOBAL)
        lib = self.lib
        lib.cuda_dialect_host_fail_call.argtypes = [c_char_p, c_int, c_int]
        lib.cuda_dialect_host_call_count.argtypes = [c_char_p]
        lib.cuda_dialect_host_call_count.restype = c_longlong
        lib.cuda_dialect_host_get_launch.argtypes = [c_int, POINTER(HostLaunch)]
        lib.cuda_dialect_host_get_launch_param.argtypes = [c_int, c_int, c_void_p, c_size_t]
        lib.cuda_dialect_host_get_launch_param.restype = c_longlong
        lib._cudaGetDevice.argtypes = [POINTER(c_int)]
        lib._cudaSetDevice.argtypes = [c_int]

    @classmethod
    def get(cls):
        if cls._instance is None:
            cls._instance = HostRuntime()
        return cls._instance

    def reset(self):
        self.lib.cuda_dialect_host_reset()

    def fail_call(self, wrapper, status, nth=1):
        assert self.lib.cuda_dialect_host_fail_call(wrapper.encode(), nth, status) == 0

    def calls(self, wrapper):
        n = self.lib.cuda_dialect_host_call_count(wrapper.encode())
        assert n >= 0, wrapper
        return n

    def launches(self):
        out = []
        for i in range(self.lib.cuda_dialect_host_launch_count()):
            rec = HostLaunch()
            assert self.lib.cuda_dialect_host_get_launch(i, ctypes.byref(rec)) == 0
            params = []
            for p in range(rec.param_count):
                buf = ctypes.create_string_buffer(256)
                size = self.lib.cuda_dialect_host_get_launch_param(i, p, buf, 256)
                params.append(buf.raw[:size])
            out.append(dict(kernel=rec.kernel.decode(), grid=tuple(rec.grid), block=tuple(rec.block),
                            dynamic_shared_bytes=rec.dynamic_shared_bytes, stream=rec.stream or 0,
                            device=rec.device, status=rec.status, params=params))
        return out

    def current_device(self):
        d = c_int(-1)
        assert self.lib._cudaGetDevice(ctypes.byref(d)) == 0
        return d.value

    def set_device(self, device):
        assert self.lib._cudaSetDevice(device) == 0


class HostLaunch(Structure):
    _fields_ = [("kernel", c_char_p), ("grid", c_uint * 3), ("block", c_uint * 3),
                ("dynamic_shared_bytes", c_ulonglong), ("stream", c_void_p), ("device", c_int),
                ("status", c_int), ("param_count", c_int)]


def _tvm_ffi_library():
    return ctypes.CDLL(str(pathlib.Path(tvm_ffi.__file__).parent / "lib" / "libtvm_ffi.so"),
                       mode=ctypes.RTLD_GLOBAL)


class Library:
    """A kernel library loaded on the host backend: its host image first, then the shipped file."""

    def __init__(self, name, folder=DELIVERABLES):
        self.name = name
        self.runtime = HostRuntime.get()
        self.host_image = ctypes.CDLL(str(HOST_DEVICE / f"{name}.host.so"), mode=ctypes.RTLD_GLOBAL)
        self.path = folder / f"{name}.so"
        self.module = tvm_ffi.load_module(str(self.path))
        self.function = getattr(self.module, name)
        self.so = ctypes.CDLL(str(self.path))
        self.entry = self.so[f"__tvm_ffi_{name}"]
        self.entry.argtypes = [c_void_p, POINTER(TVMFFIAny), c_int32, POINTER(TVMFFIAny)]
        self.entry.restype = c_int32
        self.ffi = _tvm_ffi_library()
        self.ffi.TVMFFIErrorMoveFromRaised.argtypes = [POINTER(c_void_p)]
        self.ffi.TVMFFIObjectDecRef.argtypes = [c_void_p]

    def call(self, *args):
        """Through the tvm_ffi client, tensors as tensor objects."""
        keep = []
        converted = [a.tvm_tensor(keep) if isinstance(a, Record) else a for a in args]
        try:
            self.function(*converted)
        except (TypeError, ValueError, RuntimeError) as e:
            return type(e).__name__, _tvm_message(e)
        return None

    def call_raw(self, *args):
        """Straight into the entry, tensors as raw DLTensor pointers. Returns None, or the (kind,
        message) of the raised error; the entry's return code must agree."""
        keep = []
        packed = (TVMFFIAny * max(len(args), 1))()
        for i, a in enumerate(args):
            if isinstance(a, Record):
                t = a.dltensor(keep)
                packed[i] = TVMFFIAny(7, 0, ctypes.addressof(t))
            elif isinstance(a, Packed):
                packed[i] = TVMFFIAny(a.type_index, 0, a.payload & (2**64 - 1))
            elif a is None:
                packed[i] = TVMFFIAny(0, 0, 0)
            elif isinstance(a, bool):
                packed[i] = TVMFFIAny(2, 0, int(a))
            elif isinstance(a, int):
                packed[i] = TVMFFIAny(1, 0, a & (2**64 - 1))
            elif isinstance(a, float):
                packed[i] = TVMFFIAny(3, 0, struct.unpack("<Q", struct.pack("<d", a))[0])
            elif isinstance(a, str):
                text = ctypes.create_string_buffer(a.encode())
                keep.append(text)
                packed[i] = TVMFFIAny(8, 0, ctypes.addressof(text))  # a raw C string
            else:
                raise TypeError(f"cannot pack {a!r}")
        result = TVMFFIAny(0, 0, 0)
        rc = self.entry(None, packed, len(args), ctypes.byref(result))
        if rc == 0:
            return None
        assert rc == -1, rc
        handle = c_void_p()
        self.ffi.TVMFFIErrorMoveFromRaised(ctypes.byref(handle))
        assert handle.value, "the entry returned -1 without raising an error"
        cell = ErrorCell.from_address(handle.value + 24)
        kind = ctypes.string_at(cell.kind.data, cell.kind.size).decode()
        message = ctypes.string_at(cell.message.data, cell.message.size).decode()
        self.ffi.TVMFFIObjectDecRef(handle)
        return kind, message




@functools.cache
def loaded(name, folder=DELIVERABLES):
    """The library `name` from `folder`, loaded once for the whole test process."""
    return Library(name, folder)


def _tvm_message(error):
    # tvm_ffi's Python errors carry the message first; a traceback may follow on later lines.
    return str(error).split("\n")[0] if "\n" in str(error) else str(error)


def bf16_bits(values):
    """float32 values as bfloat16 bit patterns, rounded to nearest even."""
    bits = np.asarray(values, dtype=np.float32).view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    return rounded.astype(np.uint16)


def bf16_values(bits):
    return (np.asarray(bits, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)
