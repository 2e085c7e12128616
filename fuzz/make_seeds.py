#!/usr/bin/env python3
"""Writes the seed corpus: scenes laid out in the order the scene reader reads them."""
import os
import struct

SIZES = [1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 17, 24, 25, 31, 32, 33, 63, 64, 65, 100,
         127, 128, 129, 255, 256, 257, 1023, 1024, 1025, 2047, 2048, 2049, 3000, 4097]


def u32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def scene(w, h, bits_idx, scale_idx, channels, focal=1, radius=4, thick=2, bias=2,
          fault=None, window=1, x=7, y=5, out_bits=0, threads=1, origin=0):
    b = bytes([0, SIZES.index(w), 0, SIZES.index(h), bits_idx, scale_idx, 1])
    b += u32(12345) + bytes([0, origin, origin, len(channels)])
    for kind, dim, pad, mode in channels:
        b += bytes([kind, dim, pad, 1, 1, mode]) + u32(777) + bytes([0])
    b += bytes([out_bits, threads, focal, radius, thick, bias])
    b += bytes([0, fault[0], fault[1]]) if fault else bytes([1])
    b += u32(0)                                    # time
    b += bytes([0]) + u32(0) + u32(0)              # window view
    b += u32(0) + u32(0) + bytes([0])              # layer in the composition
    b += bytes([window]) + u32(x) + u32(y) + bytes([1, 1])
    return b


DEPTH = (0, 0, 0, 1)          # depth, one value a pixel, ramp
ODD_VALUES = (0, 0, 1, 2)        # depth of every kind, padded rows
WIDE = (0, 1, 0, 1)           # two values a pixel
SEEDS = {
    'blur8': scene(64, 32, 0, 0, [DEPTH]),
    'blur32-half': scene(64, 33, 2, 1, [DEPTH], window=0),
    'blur32-odd-values': scene(129, 65, 2, 0, [ODD_VALUES]),
    'blur8-wide-depth': scene(100, 31, 0, 4, [WIDE], radius=6),
    'one-column': scene(1, 257, 0, 0, [DEPTH]),
    'one-row': scene(2049, 3, 2, 0, [DEPTH]),
    'no-depth': scene(17, 16, 0, 0, [], radius=5),
    'pass-through16': scene(25, 24, 1, 2, [DEPTH], radius=0),
    'failing-call': scene(33, 32, 0, 0, [DEPTH], fault=(20, 7)),
    'zero-scale': scene(32, 32, 2, 9, [DEPTH]),
    'far-origin': scene(16, 16, 0, 0, [], radius=0, origin=7),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
os.makedirs(here, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(here, name), 'wb') as f:
        f.write(data)
