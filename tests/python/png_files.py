"""Minimal PNG writing and reading for the tests, independent of libpng.

write_png writes any colour type and bit depth from nested lists of samples (no numpy needed);
read_png reads the non-interlaced 8-bit files the host writes, with all five row filters.
"""

import struct
import zlib

GREY, RGB, PALETTE, GREY_ALPHA, RGBA = 0, 2, 3, 4, 6
CHANNELS = {GREY: 1, RGB: 3, PALETTE: 1, GREY_ALPHA: 2, RGBA: 4}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png_bytes(rows, color_type=GREY, bit_depth=8, palette=None, trns=None):
    """A PNG of `rows`: a list of rows, each a list of pixels, each a sample or a tuple."""
    height, width = len(rows), len(rows[0])
    raw = bytearray()
    for row in rows:
        samples = []
        for px in row:
            samples.extend(px if isinstance(px, (tuple, list)) else (px,))
        raw.append(0)  # filter: none
        if bit_depth == 16:
            raw.extend(struct.pack(f">{len(samples)}H", *samples))
        elif bit_depth == 8:
            raw.extend(samples)
        else:  # pack samples into bytes, most significant first
            per_byte = 8 // bit_depth
            for i in range(0, len(samples), per_byte):
                b = 0
                for j, s in enumerate(samples[i:i + per_byte]):
                    b |= s << (8 - bit_depth * (j + 1))
                raw.append(b)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", bytes(v for rgb in palette for v in rgb))
    if trns is not None:
        out += chunk(b"tRNS", bytes(trns))
    out += chunk(b"IDAT", zlib.compress(bytes(raw)))
    out += chunk(b"IEND", b"")
    return out


def write_png(path, rows, **kwargs):
    with open(path, "wb") as f:
        f.write(png_bytes(rows, **kwargs))


def read_png(path):
    """(rows, cols, channels, samples): samples row-major, channels interleaved."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG file")
    pos, idat, header = 8, bytearray(), None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, color_type, _, _, interlace = header
    if depth != 8 or interlace != 0 or color_type == PALETTE:
        raise ValueError(f"{path}: only non-interlaced 8-bit grey/RGB(A) files are read here")
    bpp = CHANNELS[color_type]
    stride = width * bpp
    raw = zlib.decompress(bytes(idat))
    prev = bytearray(stride)
    samples = bytearray()
    for r in range(height):
        kind = raw[r * (stride + 1)]
        line = bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        samples += line
        prev = line
    return height, width, bpp, bytes(samples)
