#!/usr/bin/env python3
"""Draws the program's two built-in pictures as XPM sources.

  iconimage   32 x 32, 90 colours, one character per pixel
  bannerimage 463 x 55, 183 colours, two characters per pixel

Run from the project root: python3 tools/mkimages/mkimages.py
The output is committed; the build does not run this script.
"""
import math
import os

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


def icon():
    # A sluice gate: a dark blue disc, a silver gate in the middle and water
    # (89 shades from deep blue to white) running under it. Index 0 is None.
    size = 32
    shades = 89
    palette = ["None"] + [hexc(lerp((10, 40, 110), (235, 245, 255), i / (shades - 1)))
                          for i in range(shades)]
    pixels = []
    for y in range(size):
        row = []
        for x in range(size):
            dx, dy = x - 15.5, y - 15.5
            r = math.hypot(dx, dy)
            if r > 15.5:
                row.append(0)
                continue
            # Base: radial shading of the disc.
            t = 0.15 + 0.35 * (1 - r / 15.5) + 0.1 * (-dx - dy) / 31
            # The gate: a light vertical band with a dark frame.
            if 10 <= x <= 21 and 6 <= y <= 18:
                t = 0.85 if 11 <= x <= 20 and 7 <= y <= 17 else 0.05
            # Water below the gate, wavy.
            elif y >= 19 and r < 14.5:
                wave = math.sin((x + y * 0.5) * 0.9)
                t = 0.55 + 0.2 * wave * (1 - (y - 19) / 13)
            t = min(max(t, 0.0), 1.0)
            row.append(1 + int(round(t * (shades - 1))))
        pixels.append(row)
    return palette, pixels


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


if __name__ == "__main__":
    main()
