#!/usr/bin/env python3
"""check_png_samples.py RAW WIDTH HEIGHT PNG...

Each PNG, as Pillow decodes it, must be a WIDTH x HEIGHT 16-bit greyscale image whose samples
are RAW's (big-endian 16-bit, row-major). One line per file; exit status 1 at the first that
differs or that Pillow cannot read."""
import sys

import numpy as np
from PIL import Image


def main():
    raw, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    expected = np.fromfile(raw, dtype=">u2").reshape(height, width).astype(np.int64)
    for path in sys.argv[4:]:
        with Image.open(path) as image:
            # 16-bit greyscale is mode I (I;16 in later releases); 8-bit would be L.
            if (image.format != "PNG" or image.size != (width, height)
                    or image.mode not in ("I", "I;16", "I;16B")):
                print(f"{path}: {image.format} {image.mode} {image.size}")
                return 1
            got = np.asarray(image).astype(np.int64)
        if not np.array_equal(got, expected):
            r, c = np.argwhere(got != expected)[0]
            print(f"{path}: sample ({r}, {c}) is {got[r, c]}, not {expected[r, c]}")
            return 1
        print(f"{path}: same")
    return 0


if __name__ == "__main__":
    sys.exit(main())
