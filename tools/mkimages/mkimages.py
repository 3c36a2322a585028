#!/usr/bin/env python3
"""Draws the program's two built-in pictures as XPM sources, and the icon
again as PNG files and as an SVG drawing for the desktop's menus and panels.

  iconimage   32 x 32, 90 colours, one character per pixel
  bannerimage 463 x 55, 183 colours, two characters per pixel
  tunesluice-N.png  the icon at N x N pixels, RGBA (N = 16, 24, 32, 48, 64,
                    128, 256); the 32-pixel one holds exactly the pixels of
                    iconimage
  tunesluice.svg    the icon as shapes and gradients, for any size

Run from the project root: python3 tools/mkimages/mkimages.py
The output is committed; the build does not run this script.
"""
import math
import os
import struct
import zlib

CHARS = [chr(c) for c in range(0x21, 0x7F) if chr(c) not in '"\\']


def code(index, width):
    if width == 1:
        return CHARS[index]
    n = len(CHARS)
    return CHARS[index // n] + CHARS[index % n]


def lerp(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def write_xpm(path, name, width, height, cpp, palette, pixels):
    """palette: list of colour strings ('#rrggbb' or 'None'); pixels: rows of indices."""
    out = ["/* XPM */", "const char *const %s[] = {" % name,
           '"%d %d %d %d",' % (width, height, len(palette), cpp)]
    for i, c in enumerate(palette):
        out.append('"%s c %s",' % (code(i, cpp), c))
    for y, row in enumerate(pixels):
        line = "".join(code(p, cpp) for p in row)
        out.append('"%s"%s' % (line, "," if y < height - 1 else ""))
    out.append("};")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def hexc(rgb):
    return "#%02x%02x%02x" % rgb


ICON_SHADES = 89


def icon_palette():
    # Index 0 is None (transparent); 89 shades from deep blue to white.
    return ["None"] + [hexc(shade(i / (ICON_SHADES - 1))) for i in range(ICON_SHADES)]


def shade(t):
    return lerp((10, 40, 110), (235, 245, 255), t)


def icon_shade(x, y):
    """The icon's shade (0..1) at a point in 32-pixel units, None outside.

    A sluice gate: a dark blue disc, a silver gate in the middle and water
    running under it. Pixel centres of the 32-pixel icon are whole numbers."""
    dx, dy = x - 15.5, y - 15.5
    r = math.hypot(dx, dy)
    if r > 15.5:
        return None
    # Base: radial shading of the disc.
    t = 0.15 + 0.35 * (1 - r / 15.5) + 0.1 * (-dx - dy) / 31
    # The gate: a light vertical band with a dark frame.
    if 10 <= x <= 21 and 6 <= y <= 18:
        t = 0.85 if 11 <= x <= 20 and 7 <= y <= 17 else 0.05
    # Water below the gate, wavy.
    elif y >= 19 and r < 14.5:
        wave = math.sin((x + y * 0.5) * 0.9)
        t = 0.55 + 0.2 * wave * (1 - (y - 19) / 13)
    return min(max(t, 0.0), 1.0)


def shade_index(t):
    return 1 + int(round(t * (ICON_SHADES - 1)))


def icon():
    size = 32
    pixels = []
    for y in range(size):
        row = []
        for x in range(size):
            t = icon_shade(x, y)
            row.append(0 if t is None else shade_index(t))
        pixels.append(row)
    return icon_palette(), pixels


def icon_rgba(size):
    """Rows of (r, g, b, a) for the icon drawn at size x size pixels. The
    32-pixel picture takes the XPM's colours; larger ones average 4 x 4
    samples per pixel so that the disc's edge stays smooth."""
    if size == 32:
        palette, pixels = icon()
        return [[(0, 0, 0, 0) if i == 0 else shade((i - 1) / (ICON_SHADES - 1)) + (255,) for i in row]
                for row in pixels]
    n = 4
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) * 32 / size - 0.5
                    y = (py + (sy + 0.5) / n) * 32 / size - 0.5
                    t = icon_shade(x, y)
                    if t is None:
                        continue
                    c = shade(t)
                    for k in range(3):
                        acc[k] += c[k]
                    hits += 1
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(int(round(v / hits)) for v in acc) + (int(round(255 * hits / (n * n))),))
        rows.append(row)
    return rows


def write_png(path, rows):
    """An 8-bit RGBA PNG, every row unfiltered."""
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def svg_colour(t):
    return hexc(shade(t))


def write_svg(path):
    """The icon as vector shapes, on the 32-pixel icon's grid: icon_shade's
    point (x, y) is (x + 0.5, y + 0.5) here, so the shapes are its regions
    as the larger PNGs sample them, and its shading becomes gradients."""
    c = 16  # the disc's centre
    # The disc: lighter towards the centre (radial term), and lit from the
    # top left (the diagonal term), as in icon_shade.
    edge, middle = 0.15, 0.50
    # The diagonal term adds at most 0.1 * sqrt(2) / 2 at the rim.
    tilt = 0.1 * math.sqrt(2) / 2
    # The water: icon_shade's sine runs along x + y / 2 with period
    # 2 pi / 0.9; a repeating gradient along (1, 1/2) of that period.
    period = 2 * math.pi / 0.9
    gx, gy = period / 1.25, period / 2.5
    wave_stops = []
    for k in range(13):
        s = k / 12
        # At the gradient's position s, x + y / 2 (in pixel centres) is
        # s * period - 0.75.
        t = 0.55 + 0.2 * math.sin(2 * math.pi * s - 0.9 * 0.75)
        wave_stops.append('<stop offset="%.4f" stop-color="%s"/>' % (s, svg_colour(t)))
    lines = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">',
        '<title>Halvorn Tunesluice</title>',
        '<defs>',
        '<radialGradient id="disc" gradientUnits="userSpaceOnUse" cx="%g" cy="%g" r="15.5">' % (c, c),
        '<stop offset="0" stop-color="%s"/>' % svg_colour(middle),
        '<stop offset="1" stop-color="%s"/>' % svg_colour(edge),
        '</radialGradient>',
        '<linearGradient id="light" gradientUnits="userSpaceOnUse" x1="5" y1="5" x2="27" y2="27">',
        '<stop offset="0" stop-color="%s" stop-opacity="%.3f"/>' % (svg_colour(1), tilt / (1 - edge)),
        '<stop offset="0.5" stop-color="%s" stop-opacity="0"/>' % svg_colour(1),
        '<stop offset="0.5" stop-color="%s" stop-opacity="0"/>' % svg_colour(0),
        '<stop offset="1" stop-color="%s" stop-opacity="%.3f"/>' % (svg_colour(0), tilt / edge),
        '</linearGradient>',
        '<linearGradient id="waves" gradientUnits="userSpaceOnUse" spreadMethod="repeat"'
        ' x1="0" y1="0" x2="%.4f" y2="%.4f">' % (gx, gy),
    ] + wave_stops + [
        '</linearGradient>',
        # The waves calm towards the bottom: the mean shade covers them more
        # and more, as icon_shade's amplitude falls to nothing at the rim.
        '<linearGradient id="calm" gradientUnits="userSpaceOnUse" x1="0" y1="19.5" x2="0" y2="32.5">',
        '<stop offset="0" stop-color="%s" stop-opacity="0"/>' % svg_colour(0.55),
        '<stop offset="1" stop-color="%s" stop-opacity="1"/>' % svg_colour(0.55),
        '</linearGradient>',
        '<clipPath id="pool"><circle cx="%g" cy="%g" r="14.5"/></clipPath>' % (c, c),
        '</defs>',
        '<circle cx="%g" cy="%g" r="15.5" fill="url(#disc)"/>' % (c, c),
        '<circle cx="%g" cy="%g" r="15.5" fill="url(#light)"/>' % (c, c),
        '<g clip-path="url(#pool)">',
        '<rect x="0" y="19.5" width="32" height="13" fill="url(#waves)"/>',
        '<rect x="0" y="19.5" width="32" height="13" fill="url(#calm)"/>',
        '</g>',
        # The gate: a dark frame around a light leaf.
        '<rect x="10.5" y="6.5" width="11" height="12" fill="%s"/>' % svg_colour(0.05),
        '<rect x="11.5" y="7.5" width="9" height="10" fill="%s"/>' % svg_colour(0.85),
        '</svg>',
    ]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def banner():
    # A horizontal band: a night-blue to teal gradient with light ripples and a
    # row of gate posts. 183 colours: 180 from the gradient ramp, 3 accents.
    w, h = 463, 55
    ramp = 180
    palette = [hexc(lerp((12, 30, 80), (40, 170, 190), i / (ramp - 1))) for i in range(ramp)]
    palette += ["#ffffff", "#c8d0d8", "#303840"]
    white, silver, post = ramp, ramp + 1, ramp + 2
    pixels = []
    for y in range(h):
        row = []
        for x in range(w):
            t = x / (w - 1) * 0.7 + y / (h - 1) * 0.3
            t += 0.04 * math.sin(x * 0.08 + y * 0.3)
            idx = int(round(min(max(t, 0.0), 1.0) * (ramp - 1)))
            ripple = math.sin(x * 0.21 + 2.2 * math.sin(y * 0.17)) * math.cos(y * 0.45)
            if y > 34 and ripple > 0.93:
                idx = white
            elif y > 30 and ripple > 0.8:
                idx = silver
            if 8 <= y <= 46 and x % 58 in (20, 21, 22):
                idx = post
            row.append(idx)
        pixels.append(row)
    return palette, pixels


def main():
    here = os.path.join("app", "images")
    os.makedirs(here, exist_ok=True)
    p, px = icon()
    write_xpm(os.path.join(here, "iconimage.xpm"), "iconimage", 32, 32, 1, p, px)
    p, px = banner()
    write_xpm(os.path.join(here, "bannerimage.xpm"), "bannerimage", 463, 55, 2, p, px)
    for size in (16, 24, 32, 48, 64, 128, 256):
        write_png(os.path.join(here, "tunesluice-%d.png" % size), icon_rgba(size))
    write_svg(os.path.join(here, "tunesluice.svg"))


if __name__ == "__main__":
    main()
