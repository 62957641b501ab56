#!/usr/bin/env python3
"""Draws the application icon: an SD card with a circular update arrow.

Writes app_icon_<size>.png next to this script for every size a desktop asks for, and
app_icon.ico, the same images in one Windows icon (velqa.exe's icon resource). Only the
Python standard library is used; each pixel is the average of 8 x 8 samples, so edges are
smooth at every size. Run it again after changing the drawing and commit its output.
"""

import math
import os
import struct
import zlib

SIZES = (16, 32, 48, 64, 128, 256)
SAMPLES = 8

BORDER = (0x1F, 0x2B, 0x3A, 255)
BODY = (0x34, 0x49, 0x5E, 255)
CONTACT = (0xE8, 0xB6, 0x4C, 255)
LABEL = (0xEC, 0xF0, 0xF1, 255)
ARROW = (0x1E, 0x9E, 0x54, 255)

# The card in unit coordinates (x right, y down): a rectangle whose top-right corner is cut.
CARD_LEFT, CARD_TOP, CARD_RIGHT, CARD_BOTTOM = 0.14, 0.05, 0.86, 0.95
CARD_CUT = 0.20
CORNER = 0.06


def inside_card(x, y, inset):
    left, top = CARD_LEFT + inset, CARD_TOP + inset
    right, bottom = CARD_RIGHT - inset, CARD_BOTTOM - inset
    if not (left <= x <= right and top <= y <= bottom):
        return False
    # the cut corner: below the line from (right - cut, top) to (right, top + cut)
    cut = CARD_CUT - inset * (2 - math.sqrt(2))
    if (x - (right - cut)) > (y - top):
        return False
    r = max(CORNER - inset, 0.0)
    for cx, cy, sx, sy in ((left + r, top + r, -1, -1), (left + r, bottom - r, -1, 1),
                           (right - r, bottom - r, 1, 1)):
        if (x - cx) * sx > 0 and (y - cy) * sy > 0 and (x - cx) ** 2 + (y - cy) ** 2 > r * r:
            return False
    return True


def inside_contact(x, y):
    if not (0.12 <= y <= 0.27):
        return False
    for i in range(5):
        left = 0.24 + i * 0.085
        if left <= x <= left + 0.05:
            return True
    return False


def inside_label(x, y):
    left, top, right, bottom, r = 0.22, 0.34, 0.78, 0.88, 0.05
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + r), right - r)
    cy = min(max(y, top + r), bottom - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


# The update arrow: a ring open at the top right, with a head at its clockwise end.
ARROW_CX, ARROW_CY, ARROW_R, ARROW_W = 0.50, 0.61, 0.165, 0.065
ARC_START, ARC_END = math.radians(-50), math.radians(230)  # angles clockwise from +x


def inside_ring(x, y):
    dx, dy = x - ARROW_CX, y - ARROW_CY
    d = math.hypot(dx, dy)
    if abs(d - ARROW_R) > ARROW_W / 2:
        return False
    a = math.atan2(dy, dx)
    if a < ARC_START:
        a += 2 * math.pi
    return ARC_START <= a <= ARC_END


def head_triangle():
    # At the clockwise end of the arc, pointing along the direction of travel.
    a = ARC_START
    px, py = ARROW_CX + ARROW_R * math.cos(a), ARROW_CY + ARROW_R * math.sin(a)
    tx, ty = math.sin(a), -math.cos(a)  # tangent pointing backwards (counter-clockwise)
    nx, ny = math.cos(a), math.sin(a)
    half, length = 0.085, 0.12
    base = (px + tx * 0.01, py + ty * 0.01)
    tip = (px - tx * length, py - ty * length)
    return (tip, (base[0] + nx * half, base[1] + ny * half),
            (base[0] - nx * half, base[1] - ny * half))


HEAD = head_triangle()


def inside_triangle(x, y, tri):
    (x1, y1), (x2, y2), (x3, y3) = tri

    def side(ax, ay, bx, by):
        return (x - bx) * (ay - by) - (ax - bx) * (y - by)

    d1, d2, d3 = side(x1, y1, x2, y2), side(x2, y2, x3, y3), side(x3, y3, x1, y1)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def colour_at(x, y):
    if not inside_card(x, y, 0.0):
        return None
    colour = BORDER
    if inside_card(x, y, 0.025):
        colour = BODY
    if inside_contact(x, y):
        colour = CONTACT
    if inside_label(x, y):
        colour = LABEL
    if inside_ring(x, y) or inside_triangle(x, y, HEAD):
        colour = ARROW
    return colour


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter type: none
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    c = colour_at(x, y)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 255
            n = SAMPLES * SAMPLES
            if a > 0:
                # colours are averaged over the covered samples only (straight alpha)
                covered = a / 255
                row += bytes((round(r / covered), round(g / covered), round(b / covered),
                              round(a / n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def ico(images):
    """A Windows icon file holding (size, png bytes) images as they are (Windows Vista and
    later read PNG images in icons)."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        data += image
        offset += len(image)
    return head + entries + data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    images = []
    for size in SIZES:
        path = os.path.join(here, "app_icon_%d.png" % size)
        images.append((size, png(size, render(size))))
        with open(path, "wb") as f:
            f.write(images[-1][1])
        print("wrote", path)
    path = os.path.join(here, "app_icon.ico")
    with open(path, "wb") as f:
        f.write(ico(images))
    print("wrote", path)


if __name__ == "__main__":
    main()
