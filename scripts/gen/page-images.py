#!/usr/bin/python3
"""Draws the launcher page's four pictures (and a square emblem for the window icons).

Everything is procedural and seeded, so a run gives the same pictures again:
  frontend/assets/images/logo.png                 1536x1024 PNG with transparency
  frontend/assets/images/launcher-background.png  1024x682  PNG, opaque
  frontend/assets/images/background.jpg           2048x2048 JPEG
  frontend/assets/images/background-alternate.jpg 1920x1080 JPEG
  resources/emblem.png                            512x512   PNG with transparency

Needs Debian's python3-pil and fonts-dejavu-core (scripts/setup installs both).
Run from anywhere: /usr/bin/python3 scripts/gen/page-images.py
"""

import math
import os
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
IMAGES = os.path.join(ROOT, "frontend", "assets", "images")
RESOURCES = os.path.join(ROOT, "resources")
WORDMARK_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf"


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(int(round(lerp(x, y, t))) for x, y in zip(c1, c2))


def vertical_gradient(size, stops):
    """stops: list of (position 0..1, rgb). Built as one column, then stretched."""
    w, h = size
    column = Image.new("RGB", (1, h))
    px = column.load()
    for y in range(h):
        t = y / max(1, h - 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                px[0, y] = mix(c0, c1, (t - p0) / max(1e-9, p1 - p0))
                break
    return column.resize((w, h))


def radial_mask(diameter, strength):
    """A soft round mask: strength at the centre, fading smoothly to 0 at the rim."""
    n = 128
    small = Image.new("L", (n, n), 0)
    px = small.load()
    for y in range(n):
        for x in range(n):
            d = math.hypot(x - (n - 1) / 2, y - (n - 1) / 2) / (n / 2)
            px[x, y] = int(255 * strength * max(0.0, 1 - d) ** 2)
    return small.resize((int(diameter), int(diameter)), Image.BILINEAR)


def radial_glow(size, centre, radius, colour, strength):
    """An additive soft glow layer (RGB) around centre."""
    layer = Image.new("L", size, 0)
    layer.paste(radial_mask(radius * 2, strength), (int(centre[0] - radius), int(centre[1] - radius)))
    return Image.merge("RGB", [layer.point(lambda v, c=c: v * c // 255) for c in colour])


def noise_line(rng, n, amplitude, steps=7):
    """Midpoint displacement noise, n samples, roughly within +-amplitude."""
    m = 2**steps + 1
    values = [0.0] * m
    span, scale = m - 1, amplitude
    while span > 1:
        half = span // 2
        for i in range(half, m, span):
            values[i] = (values[i - half] + values[i + half]) / 2 + rng.uniform(-1, 1) * scale
        span, scale = half, scale * 0.55
    return [values[int(i * (m - 1) / max(1, n - 1))] for i in range(n)]


def ridge(rng, width, base, height, peaks, samples=400):
    """A mountain range: overlapping peaks with rough slopes. Returns the outline and the peaks."""
    tops = []
    for _ in range(peaks):
        top = base - rng.uniform(0.45, 1.0) * height
        tops.append((rng.uniform(-0.1, 1.1) * width, top, (base - top) / (width * rng.uniform(0.08, 0.16))))
    rough = noise_line(rng, samples, height * 0.05)
    points = []
    for i in range(samples):
        x = i * width / (samples - 1)
        y = base + height * 0.3
        for px, py, slope in tops:
            y = min(y, py + abs(x - px) * slope)
        points.append((x, y + rough[i]))
    return points, tops


def mountain_layer(img, rng, base, height, colour, peaks=5, snow=None, shade=0.72):
    """Draws one range: its silhouette, the shaded east face of each peak, and snow caps."""
    w, h = img.size
    line, tops = ridge(rng, w, base, height, peaks)
    silhouette = Image.new("L", (w, h), 0)
    ImageDraw.Draw(silhouette).polygon(line + [(w, h), (0, h)], fill=255)
    layer = Image.new("RGB", (w, h), colour)
    faces = ImageDraw.Draw(layer)
    dark = tuple(int(c * shade) for c in colour)
    for px, py, slope in sorted(tops, key=lambda t: -t[1]):
        foot = base + height * 0.3
        reach = (foot - py) / slope
        faces.polygon([(px, py), (px + reach, foot), (px + reach * 0.15, foot)], fill=dark)
        faces.polygon([(px, py), (px - reach, foot), (px - reach * 0.999, foot)], fill=colour)
    if snow:
        # Snow down to a ragged snow line, on the lit and the shaded face alike.
        snowline = base - height * 0.45
        jag = noise_line(rng, len(line), height * 0.05, steps=8)
        cap = Image.new("L", (w, h), 0)
        ImageDraw.Draw(cap).polygon(line + [(x, snowline + j) for (x, _), j in reversed(list(zip(line, jag)))],
                                    fill=255)
        cap = ImageChops.multiply(cap, silhouette)
        snow_layer = Image.new("RGB", (w, h), snow)
        shaded_snow = Image.new("RGB", (w, h), tuple(int(c * 0.82) for c in snow))
        is_dark = layer.convert("L").point(lambda v, d=int(sum(dark) / 3 * 0.95): 255 if v <= d + 2 else 0)
        layer.paste(snow_layer, (0, 0), cap)
        layer.paste(shaded_snow, (0, 0), ImageChops.multiply(cap, is_dark))
    img.paste(layer, (0, 0), silhouette)
    return line


def pine(draw, x, ground, height, colour, snow=None):
    tiers = 4
    for i in range(tiers):
        t = i / tiers
        top = ground - height + t * height * 0.55
        bottom = top + height * 0.45
        half = height * (0.16 + 0.1 * t)
        draw.polygon([(x, top), (x + half, bottom), (x - half, bottom)], fill=colour)
        if snow:
            draw.polygon([(x, top), (x + half * 0.5, top + (bottom - top) * 0.5),
                          (x - half * 0.35, top + (bottom - top) * 0.45)], fill=snow)
    draw.rectangle([x - height * 0.025, ground - height * 0.08, x + height * 0.025, ground], fill=colour)


def snowfall(img, rng, count, colour, max_r):
    draw = ImageDraw.Draw(img)
    w, h = img.size
    for _ in range(count):
        x, y, r = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(0.6, max_r)
        draw.ellipse([x - r, y - r, x + r, y + r], fill=colour)


def palette_png(img, path, colours):
    """PNG through an adaptive palette: smooth procedural art keeps its look at a fraction of the size."""
    if img.mode == "RGBA":
        out = img.quantize(colors=colours, method=Image.Quantize.FASTOCTREE, dither=Image.Dither.NONE)
    else:
        out = img.quantize(colors=colours, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
    out.save(path, optimize=True)


# ---- the emblem: an icy six-pointed crystal inside a frosted ring -----------------------

def emblem(size):
    """An RGBA emblem, drawn at four times its size and scaled down for smooth edges."""
    s = size * 4
    c = s / 2
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))

    # Frosted disc with a bright rim.
    disc = Image.new("L", (s, s), 0)
    ImageDraw.Draw(disc).ellipse([s * 0.06, s * 0.06, s * 0.94, s * 0.94], fill=255)
    body = vertical_gradient((s, s), [(0, (140, 214, 250)), (0.55, (38, 118, 196)), (1, (10, 40, 92))])
    img.paste(body, (0, 0), disc)
    draw = ImageDraw.Draw(img)
    draw.ellipse([s * 0.06, s * 0.06, s * 0.94, s * 0.94], outline=(200, 240, 255, 255), width=int(s * 0.025))
    draw.ellipse([s * 0.13, s * 0.13, s * 0.87, s * 0.87], outline=(120, 200, 240, 200), width=int(s * 0.008))

    # Six crystal arms with a lit and a shaded facet each.
    for k in range(6):
        a = math.radians(90 + k * 60)
        tip = (c + math.cos(a) * s * 0.36, c - math.sin(a) * s * 0.36)
        left = (c + math.cos(a + 0.32) * s * 0.12, c - math.sin(a + 0.32) * s * 0.12)
        right = (c + math.cos(a - 0.32) * s * 0.12, c - math.sin(a - 0.32) * s * 0.12)
        draw.polygon([(c, c), left, tip], fill=(232, 248, 255, 255))
        draw.polygon([(c, c), tip, right], fill=(150, 210, 245, 255))
        # Side barbs, like frost.
        for d in (0.2, 0.28):
            bx, by = c + math.cos(a) * s * d, c - math.sin(a) * s * d
            for side in (1, -1):
                ex = bx + math.cos(a + side * 0.9) * s * 0.06
                ey = by - math.sin(a + side * 0.9) * s * 0.06
                draw.line([(bx, by), (ex, ey)], fill=(225, 246, 255, 255), width=int(s * 0.012))
    r = s * 0.055
    draw.ellipse([c - r, c - r, c + r, c + r], fill=(255, 255, 255, 255))
    return img.resize((size, size), Image.LANCZOS)


# ---- the logo: the emblem behind a gold wordmark ----------------------------------------

def gold_text(text, font, size, offset):
    """The wordmark as an RGBA layer: gold gradient fill and a dark brown outline."""
    w, h = size
    mask = Image.new("L", size, 0)
    ImageDraw.Draw(mask).text(offset, text, font=font, fill=255)
    outline = mask.filter(ImageFilter.MaxFilter(13))
    # The gradient runs over the letters' own height, not the whole picture.
    box = mask.getbbox()
    gold = vertical_gradient((w, box[3] - box[1]), [(0, (255, 246, 196)), (0.45, (240, 192, 64)),
                                                    (0.52, (186, 126, 18)), (0.7, (228, 166, 38)),
                                                    (1, (255, 222, 120))])
    fill = Image.new("RGB", size, (240, 192, 64))
    fill.paste(gold, (0, box[1]))

    layer = Image.new("RGBA", size, (0, 0, 0, 0))
    layer.paste((58, 34, 4, 255), (0, 0), outline)
    layer.paste(fill, (0, 0), mask)
    # A thin bright line along the top of each letter.
    highlight = ImageChops.subtract(mask, mask.transform(size, Image.AFFINE, (1, 0, 0, 0, 1, -4)))
    layer.paste((255, 250, 220), (0, 0), highlight.point(lambda v: v // 2))
    return layer


def logo():
    w, h = 1536, 1024
    img = Image.new("RGBA", (w, h), (0, 0, 0, 0))

    # No soft halo here: the page draws the logo's glow itself, and soft alpha edges
    # would not survive the palette.
    e = emblem(640)
    img.alpha_composite(e, (w // 2 - 320, 70))

    font = ImageFont.truetype(WORDMARK_FONT, 290)
    text = "Kestrune"
    box = font.getbbox(text)
    tw, th = box[2] - box[0], box[3] - box[1]
    offset = ((w - tw) // 2 - box[0], 600 - box[1])
    img = Image.alpha_composite(img, gold_text(text, font, (w, h), offset))
    return img


# ---- the launcher background: a wintry landscape in cold blue and grey ----------------------

def launcher_background():
    w, h = 1024, 682
    rng = random.Random(4)
    img = vertical_gradient((w, h), [(0, (18, 30, 52)), (0.4, (52, 76, 106)), (0.62, (118, 140, 164)),
                                     (1, (150, 170, 190))])
    img = ImageChops.add(img, radial_glow((w, h), (w * 0.74, h * 0.2), 150, (120, 150, 190), 0.5))
    draw = ImageDraw.Draw(img)
    draw.ellipse([w * 0.74 - 34, h * 0.2 - 34, w * 0.74 + 34, h * 0.2 + 34], fill=(226, 236, 246))
    mountain_layer(img, rng, h * 0.52, h * 0.36, (150, 166, 190), peaks=4, snow=(226, 234, 244))
    mountain_layer(img, rng, h * 0.64, h * 0.22, (96, 114, 140), peaks=6, snow=(200, 212, 228))
    mountain_layer(img, rng, h * 0.76, h * 0.1, (58, 74, 98), peaks=8)
    # Snowfield and a frozen lake.
    draw = ImageDraw.Draw(img)
    draw.polygon([(0, h * 0.78), (w * 0.3, h * 0.74), (w * 0.7, h * 0.77), (w, h * 0.73), (w, h), (0, h)],
                 fill=(214, 224, 234))
    draw.ellipse([w * 0.28, h * 0.8, w * 0.78, h * 0.92], fill=(150, 176, 200))
    for _ in range(26):
        x = rng.uniform(0, w)
        if w * 0.25 < x < w * 0.8 and rng.random() < 0.7:
            continue
        pine(draw, x, h * rng.uniform(0.78, 0.98), rng.uniform(60, 150), (30, 44, 62), snow=(200, 214, 228))
    img = img.filter(ImageFilter.GaussianBlur(0.8))
    snowfall(img, rng, 220, (236, 242, 248), 2.0)
    return img


# ---- the background artwork: a landscape at dusk in purple and amber -------------------------

def dusk(size, seed):
    w, h = size
    rng = random.Random(seed)
    img = vertical_gradient((w, h), [(0, (34, 14, 62)), (0.3, (92, 36, 110)), (0.5, (196, 92, 96)),
                                     (0.6, (244, 164, 72)), (0.64, (252, 204, 120)), (1, (40, 18, 58))])
    img = ImageChops.add(img, radial_glow((w, h), (w * 0.56, h * 0.6), w * 0.28, (255, 170, 70), 0.6))
    draw = ImageDraw.Draw(img)
    r = w * 0.06
    draw.ellipse([w * 0.56 - r, h * 0.6 - r, w * 0.56 + r, h * 0.6 + r], fill=(255, 224, 150))
    mountain_layer(img, rng, h * 0.6, h * 0.2, (122, 62, 120), peaks=5)
    mountain_layer(img, rng, h * 0.66, h * 0.12, (86, 38, 96), peaks=7)
    # Lake: the sky mirrored and darkened below the far shore.
    shore = int(h * 0.7)
    reflection = img.crop((0, shore - (h - shore), w, shore)).transpose(Image.FLIP_TOP_BOTTOM)
    reflection = Image.blend(reflection, Image.new("RGB", reflection.size, (30, 14, 50)), 0.45)
    img.paste(reflection, (0, shore))
    mountain_layer(img, rng, h * 0.76, h * 0.05, (44, 18, 58), peaks=9)
    draw = ImageDraw.Draw(img)
    for _ in range(int(w / 60)):
        x = rng.uniform(0, w)
        pine(draw, x, h * rng.uniform(0.86, 1.02), h * rng.uniform(0.08, 0.18), (22, 8, 32))
    for _ in range(int(w / 8)):  # early stars in the upper sky
        x, y, s = rng.uniform(0, w), rng.uniform(0, h * 0.3), rng.uniform(0.6, 2.0) * w / 2048
        draw.ellipse([x - s, y - s, x + s, y + s], fill=(255, 236, 220))
    return img.filter(ImageFilter.GaussianBlur(1.2 * w / 2048))


# ---- the alternate background: northern lights over a frozen sea -------------------------

def aurora(size, seed):
    w, h = size
    rng = random.Random(seed)
    img = vertical_gradient((w, h), [(0, (4, 10, 30)), (0.55, (10, 32, 64)), (0.75, (22, 58, 90)),
                                     (1, (8, 20, 40))])
    # Curtains of light: wavy bands blurred into veils.
    veil = Image.new("RGB", (w, h), (0, 0, 0))
    draw = ImageDraw.Draw(veil)
    for band, colour in enumerate([(40, 220, 170), (90, 160, 255), (160, 90, 220)]):
        phase = rng.uniform(0, math.tau)
        base = h * (0.22 + band * 0.09)
        for x in range(0, w, 3):
            y = base + math.sin(x / w * math.tau * 1.3 + phase) * h * 0.08
            length = h * (0.18 + 0.08 * math.sin(x / w * math.tau * 3 + phase))
            draw.line([(x, y), (x, y + length)], fill=tuple(int(c * 0.55) for c in colour), width=3)
    veil = veil.filter(ImageFilter.GaussianBlur(w / 90))
    img = ImageChops.add(img, veil)
    draw = ImageDraw.Draw(img)
    for _ in range(600):
        x, y, s = rng.uniform(0, w), rng.uniform(0, h * 0.6), rng.uniform(0.5, 1.6)
        draw.ellipse([x - s, y - s, x + s, y + s], fill=(220, 236, 255))
    mountain_layer(img, rng, h * 0.74, h * 0.22, (16, 30, 52), peaks=5, snow=(120, 150, 186))
    # Ice floes on the sea.
    draw.rectangle([0, h * 0.74, w, h], fill=(14, 34, 58))
    for _ in range(40):
        x, y = rng.uniform(-50, w), rng.uniform(h * 0.76, h)
        fw, fh = rng.uniform(60, 260) * (y / h), rng.uniform(8, 30) * (y / h)
        draw.ellipse([x, y, x + fw, y + fh], fill=(150, 186, 214))
    return img.filter(ImageFilter.GaussianBlur(1.0))


def main():
    os.makedirs(IMAGES, exist_ok=True)
    os.makedirs(RESOURCES, exist_ok=True)
    palette_png(logo(), os.path.join(IMAGES, "logo.png"), 192)
    palette_png(launcher_background(), os.path.join(IMAGES, "launcher-background.png"), 128)
    dusk((2048, 2048), 7).save(os.path.join(IMAGES, "background.jpg"), quality=72, optimize=True,
                               progressive=True, subsampling=2)
    aurora((1920, 1080), 11).save(os.path.join(IMAGES, "background-alternate.jpg"), quality=72, optimize=True,
                                  progressive=True, subsampling=2)
    palette_png(emblem(512), os.path.join(RESOURCES, "emblem.png"), 128)
    for folder in (IMAGES, RESOURCES):
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            print(f"{os.path.relpath(path, ROOT)}: {os.path.getsize(path) // 1024} KiB")


if __name__ == "__main__":
    main()
