#!/usr/bin/env python3
"""Writes the seed corpus of the frame fuzz target (fuzz/corpus/), one file per case below.

Each seed is the target's Header (fuzz/frame_fuzz.cpp, little-endian, packed) followed by the layer's
pixel bytes. Run from anywhere: python3 fuzz/make_corpus.py
"""
import math
import os
import struct

HEADER = "<BBBB iii I ii iii 4b 4b 4b 4b ii ii BB h i BBB i I"
I32_MIN, I32_MAX = -(2**31), 2**31 - 1

# Host calls and fault kinds, as numbered by the host runtime (fault_call is the call's number + 1).
CALLS = ["AcquireSuite", "ReleaseSuite", "AddParam", "CheckoutParam", "CheckinParam", "Sprintf",
         "CheckoutLayer", "CheckoutLayerPixels", "CheckinLayerPixels", "CheckoutOutput", "GetPixelFormat",
         "Copy", "NewHandle", "LockHandle", "UnlockHandle", "DisposeHandle", "Iterate"]
KINDS = ["error", "null", "no pixels", "empty", "pixel format", "bad_alloc", "throw code", "throw other"]


def rect(left, top, width, height):
    """Edges as the target reads them: width and height w give w % 73 - 8, so store w + 8."""
    return (left, top, width + 8, height + 8)


def seed(depth=0, layer=(16, 12), time=100, step=10, local=10, scale=240, angle=0, phase=0,
         backward=1, forward=1, blur=2, request=None, reported=None, lent=None, initial=None,
         far=None, shift=(0, 0), output_padding=0, frame_padding=0, field=0, channel_mask=0xF,
         fault=None, no_basic=False, no_basic_render=False, preserve=True, pixels=b""):
    flags = 0
    rects = []
    for bit, r in enumerate([request, reported, lent, initial]):
        if r is not None:
            flags |= 1 << bit
        rects.append(r if r is not None else (0, 0, 0, 0))
    if far is not None:
        flags |= 0x10
    flags |= 0x20 if no_basic else 0
    flags |= 0x40 if no_basic_render else 0
    flags |= 0x80 if preserve else 0
    call, kind, nth, code, fmt = 0, 0, 0, 0, 0
    if fault is not None:
        name, kind_name, nth, code, fmt = fault
        call, kind = CALLS.index(name) + 1, KINDS.index(kind_name)
    bx, by = far if far is not None else (0, 0)
    values = [depth, layer[0], layer[1], flags, time, step, local, scale, angle, phase, backward, forward, blur]
    for r in rects:
        values += list(r)
    values += [bx, by, shift[0], shift[1], output_padding, frame_padding, field, channel_mask, call, kind, nth,
               code, fmt]
    return struct.pack(HEADER, *values) + pixels


def ramp(n):
    return bytes((i * 37 + 11) % 256 for i in range(n))


def floats(values):
    return b"".join(struct.pack("<f", v) for v in values)


SEEDS = {
    "defaults-8bit": seed(pixels=ramp(64)),
    "two-each-side-16bit-blur": seed(depth=1, backward=2, forward=2, blur=1, angle=0x8000,
                                     request=rect(-3, 2, 14, 12), pixels=ramp(96)),
    "doubled-float-nan-inf": seed(depth=2, step=10, local=20, layer=(9, 7), pixels=floats(
        [1.0, 0.5, math.nan, 0.25, math.inf, -math.inf, 1e30, -0.0, 0.75, 2.0, -1.0, 1e-40] * 2)),
    "copy-shifted-frames": seed(backward=0, forward=0, lent=rect(2, 1, 12, 9), shift=(-5, 3),
                                output_padding=3, frame_padding=2, pixels=ramp(40)),
    "frames-larger-than-output": seed(depth=1, backward=1, forward=2, reported=rect(4, 3, 5, 4),
                                      request=rect(0, 0, 16, 12), frame_padding=5, pixels=ramp(80)),
    "frames-smaller-than-output": seed(depth=2, backward=2, forward=1, lent=rect(5, 4, 3, 2),
                                       request=rect(-4, -4, 24, 20), output_padding=8, pixels=ramp(72)),
    "extreme-times-and-values": seed(time=I32_MIN, step=I32_MAX, local=0, scale=0, angle=-1, backward=-5,
                                     forward=1000, blur=7, layer=(6, 5), request=rect(-10, -10, 20, 20),
                                     initial=rect(0, 0, 64, 64), far=(I32_MAX - 20, I32_MIN + 5),
                                     shift=(I32_MAX, I32_MIN), pixels=ramp(33)),
    "tiny-step-huge-divisor": seed(depth=1, step=1, local=I32_MAX, angle=1, blur=1, backward=3, forward=3,
                                   pixels=ramp(50)),
    "most-steps-tiny-layer": seed(backward=126, forward=126, step=5, local=20, layer=(4, 3), pixels=ramp(48)),
    "no-iterate-suite": seed(depth=2, backward=2, forward=0, fault=("AcquireSuite", "null", 3, 0, 0),
                             pixels=ramp(64)),
    "junk-pixel-format": seed(depth=1, fault=("GetPixelFormat", "pixel format", 1, 0, 0x7A7A7A7A),
                              pixels=ramp(64)),
    "step-checkins-fail": seed(backward=3, forward=2, fault=("CheckinLayerPixels", "error", 0, 33, 0),
                               pixels=ramp(64)),
    "lent-without-pixels": seed(depth=2, backward=1, forward=1,
                                fault=("CheckoutLayerPixels", "no pixels", 0, 0, 0), pixels=ramp(64)),
    "throwing-release": seed(depth=1, backward=1, forward=1, fault=("ReleaseSuite", "throw code", 2, -9, 0),
                             pixels=ramp(64)),
    "no-basic-suite-in-render": seed(no_basic_render=True, pixels=ramp(16)),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds in {out}")


if __name__ == "__main__":
    main()
