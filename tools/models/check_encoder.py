"""Reads encoded symbols back with libdmtx (through ctypes) and reports the share decoded."""
import ctypes
import random
import sys

import numpy as np

import ecc200

_dmtx = ctypes.CDLL("libdmtx.so.0")
_dmtx.dmtxImageCreate.restype = ctypes.c_void_p
_dmtx.dmtxDecodeCreate.restype = ctypes.c_void_p
_dmtx.dmtxDecodeCreate.argtypes = [ctypes.c_void_p, ctypes.c_int]
_dmtx.dmtxRegionFindNext.restype = ctypes.c_void_p
_dmtx.dmtxRegionFindNext.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_dmtx.dmtxDecodeMatrixRegion.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]


class _Message(ctypes.Structure):
    _fields_ = [("arraySize", ctypes.c_size_t), ("codeSize", ctypes.c_size_t),
                ("outputSize", ctypes.c_size_t), ("outputIdx", ctypes.c_int),
                ("padCount", ctypes.c_int), ("fnc1", ctypes.c_int),
                ("array", ctypes.c_void_p), ("code", ctypes.c_void_p),
                ("output", ctypes.POINTER(ctypes.c_ubyte))]


_dmtx.dmtxDecodeMatrixRegion.restype = ctypes.POINTER(_Message)


def dmtx_read(grid, module=6, quiet=4):
    g = np.array(grid, np.uint8)
    img = np.where(np.kron(g, np.ones((module, module), np.uint8)) > 0, 0, 255).astype(np.uint8)
    img = np.pad(img, quiet * module, constant_values=255)
    img = np.ascontiguousarray(img)
    h, w = img.shape
    image = _dmtx.dmtxImageCreate(img.ctypes.data_as(ctypes.c_void_p), w, h, 300)
    dec = _dmtx.dmtxDecodeCreate(image, 1)
    text = None
    reg = _dmtx.dmtxRegionFindNext(dec, None)
    if reg:
        msg = _dmtx.dmtxDecodeMatrixRegion(dec, reg, -1)
        if msg:
            m = msg.contents
            text = bytes(m.output[i] for i in range(m.outputIdx)).decode("latin-1")
            _dmtx.dmtxMessageDestroy(ctypes.byref(ctypes.c_void_p(ctypes.addressof(m))))
        _dmtx.dmtxRegionDestroy(ctypes.byref(ctypes.c_void_p(reg)))
    _dmtx.dmtxDecodeDestroy(ctypes.byref(ctypes.c_void_p(dec)))
    _dmtx.dmtxImageDestroy(ctypes.byref(ctypes.c_void_p(image)))
    return text


def main(count):
    rng = random.Random(1)
    ok = total = 0
    for i in range(count):
        t = i % 3
        uin = "".join(rng.choice("0123456789") for _ in range(16))
        fnc1 = t != 0 and i % 2 == 1
        variant = (i // 6) % 2 if t != 0 else 0
        grid = ecc200.encode_uin(uin, t, fnc1, variant)
        # libdmtx's region finder misses some 8x32 symbols at one scale; try a few.
        text = next((r for r in (dmtx_read(grid, m, q) for m, q in ((6, 4), (8, 4), (5, 4), (4, 2))) if r), None)
        total += 1
        ok += text is not None and text.endswith(uin)
        if text is None or not text.endswith(uin):
            print("mismatch", t, fnc1, variant, uin, repr(text))
    print(f"libdmtx read {ok}/{total}")
    return ok == total


if __name__ == "__main__":
    sys.exit(0 if main(int(sys.argv[1]) if len(sys.argv) > 1 else 300) else 1)
