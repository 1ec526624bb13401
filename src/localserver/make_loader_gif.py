#!/usr/bin/env python3
"""Draws the loader image served at /loader.gif and prints it as hexadecimal text.

A 16 x 16 spinner: eight dots on a circle, the leading dot dark and the ones behind it fading,
one step round per frame; 8 frames of 100 ms, repeating for ever, white as the transparent
colour. The output is pasted into Assets.cpp (kLoaderGifHex)."""
import math
import struct

SIZE, FRAMES = 16, 8
# Index 0 is the transparent background; 1..8 get darker.
PALETTE = [(255, 255, 255)] + [(255 - 28 * i, 255 - 28 * i, 255 - 24 * i) for i in range(1, 9)]
PALETTE += [(0, 0, 0)] * (16 - len(PALETTE))


def frame(k):
    px = [0] * (SIZE * SIZE)
    for d in range(8):
        a = 2 * math.pi * d / 8 - math.pi / 2
        cx, cy = 7.5 + 5.2 * math.cos(a), 7.5 + 5.2 * math.sin(a)
        shade = 8 - ((k - d) % 8)  # the dot at k darkest
        for y in range(SIZE):
            for x in range(SIZE):
                if (x - cx) ** 2 + (y - cy) ** 2 <= 1.9 ** 2:
                    px[y * SIZE + x] = shade
    return px


def lzw(pixels, min_size):
    clear, end = 1 << min_size, (1 << min_size) + 1
    out, bits, nbits = bytearray(), 0, 0

    def emit(code, width):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    table = {(i,): i for i in range(clear)}
    width, nxt = min_size + 1, end + 1
    emit(clear, width)
    cur = (pixels[0],)
    for p in pixels[1:]:
        cand = cur + (p,)
        if cand in table:
            cur = cand
            continue
        emit(table[cur], width)
        if nxt < 4096:
            table[cand] = nxt
            nxt += 1
            if nxt > (1 << width) and width < 12:
                width += 1
        else:
            emit(clear, width)
            table = {(i,): i for i in range(clear)}
            width, nxt = min_size + 1, end + 1
        cur = (p,)
    emit(table[cur], width)
    emit(end, width)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif():
    g = bytearray(b"GIF89a")
    g += struct.pack("<HHBBB", SIZE, SIZE, 0xF3, 0, 0)  # global table of 16 colours
    for r, gg, b in PALETTE:
        g += bytes((r, gg, b))
    g += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # repeat for ever
    for k in range(FRAMES):
        # Graphic control: restore to background, transparent index 0, 10/100 s.
        g += b"\x21\xF9\x04" + bytes((0x09,)) + struct.pack("<H", 10) + b"\x00\x00"
        g += b"\x2C" + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0)
        data = lzw(frame(k), 4)
        g += b"\x04"
        for i in range(0, len(data), 255):
            chunk = data[i:i + 255]
            g += bytes((len(chunk),)) + chunk
        g += b"\x00"
    g += b"\x3B"
    return bytes(g)


if __name__ == "__main__":
    print(gif().hex().upper())
