#!/usr/bin/python3
"""Derives from the page's pictures the images the page actually shows.

The web view draws in software where there is no GPU, so the page avoids work per frame
and large decoded images:
  - the pictures at the size they are shown in the 440 x 700 window (1x; the originals
    serve 2x screens):
      images/logo-1x.png                 220x147, the logo
      images/background-1x.jpg           700x700, the background artwork (the body's)
      images/background-alternate-1x.jpg 1244x700, the alternate background (the root's)
  - what the backdrop blurs would compute, once: the launcher background as the window
    shows it (scaled to cover 440 x 700, centred), blurred like the panel's 20 px and the
    settings button's 8 px backdrop blur, stored small (blurs hold no detail):
      images/backdrop-blur-20.png, images/backdrop-blur-8.png
  - the logo's glow at the height of its breathing, pre-blurred, with the logo itself cut
    out, to lay over the logo and fade in and out:
      images/logo-glow.png               340x267 (the logo's box plus 60 px each side)

Run after page-images.py, from anywhere: /usr/bin/python3 scripts/gen/page-display-images.py
Needs Debian's python3-pil.
"""

import os

from PIL import Image, ImageChops, ImageFilter

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
IMAGES = os.path.join(ROOT, "frontend", "assets", "images")

WINDOW = (440, 700)
LOGO_SHOWN = (220, 147)  # 220 px wide, 220 * 1024 / 1536 high
GLOW_MARGIN = 60


def cover(img, size):
    """The part of img that background-size: cover, centred, shows in size, at that size."""
    scale = max(size[0] / img.width, size[1] / img.height)
    w, h = round(img.width * scale), round(img.height * scale)
    scaled = img.resize((w, h), Image.LANCZOS)
    left, top = (w - size[0]) // 2, (h - size[1]) // 2
    return scaled.crop((left, top, left + size[0], top + size[1]))


def shadow(alpha, sigma, rgb, opacity):
    """A drop shadow without offset: the alpha blurred with sigma (half the CSS blur radius)."""
    blurred = alpha.filter(ImageFilter.GaussianBlur(sigma))
    a = blurred.point(lambda v: round(v * opacity))
    layer = Image.new("RGBA", alpha.size, rgb + (0,))
    layer.putalpha(a)
    return layer


def logo_glow(logo):
    """drop-shadow(0 0 28px rgba(41,182,246,.9)) drop-shadow(0 0 8px rgba(240,192,64,.4)) of the
    logo as shown, less the logo: alpha is what shows of the glow around the logo."""
    w, h = LOGO_SHOWN
    canvas = (w + 2 * GLOW_MARGIN, h + 2 * GLOW_MARGIN)
    shown = Image.new("RGBA", canvas, (0, 0, 0, 0))
    shown.alpha_composite(logo.resize(LOGO_SHOWN, Image.LANCZOS), (GLOW_MARGIN, GLOW_MARGIN))
    blue = shadow(shown.getchannel("A"), 14, (41, 182, 246), 0.9)
    first = Image.alpha_composite(blue, shown)
    gold = shadow(first.getchannel("A"), 4, (240, 192, 64), 0.4)
    glow = Image.alpha_composite(gold, blue)
    # Where the logo covers, its own pixels show: the glow there is what lies around them.
    keep = ImageChops.invert(shown.getchannel("A"))
    glow.putalpha(ImageChops.multiply(glow.getchannel("A"), keep))
    return glow


def main():
    logo = Image.open(os.path.join(IMAGES, "logo.png")).convert("RGBA")
    logo.resize(LOGO_SHOWN, Image.LANCZOS).save(os.path.join(IMAGES, "logo-1x.png"), optimize=True)
    logo_glow(logo).save(os.path.join(IMAGES, "logo-glow.png"), optimize=True)

    for name, size in (("background", (700, 700)), ("background-alternate", (1244, 700))):
        img = Image.open(os.path.join(IMAGES, f"{name}.jpg")).convert("RGB")
        img.resize(size, Image.LANCZOS).save(os.path.join(IMAGES, f"{name}-1x.jpg"), quality=80, optimize=True,
                                             progressive=True)

    backdrop = cover(Image.open(os.path.join(IMAGES, "launcher-background.png")).convert("RGB"), WINDOW)
    for sigma, shrink in ((20, 4), (8, 2)):
        blurred = backdrop.filter(ImageFilter.GaussianBlur(sigma))
        small = blurred.resize((WINDOW[0] // shrink, WINDOW[1] // shrink), Image.LANCZOS)
        small.save(os.path.join(IMAGES, f"backdrop-blur-{sigma}.png"), optimize=True)

    for name in sorted(os.listdir(IMAGES)):
        path = os.path.join(IMAGES, name)
        print(f"{os.path.relpath(path, ROOT)}: {Image.open(path).size} {os.path.getsize(path) // 1024} KiB")


if __name__ == "__main__":
    main()
