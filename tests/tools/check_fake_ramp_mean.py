#!/usr/bin/python3
"""Checks a float TIFF mean of arv-fake-gv-camera's frames with tifffile and numpy: every
sample is the mean of the simulator's Mono16 ramp over the frames taken, sum / N rounded
once to float32, at an exposure where the ramp's scale is 1 + log10(exposure / 10 ms).

usage: check_fake_ramp_mean.py FILE WIDTH HEIGHT EXPOSURE_US ID [ID ...]
Exits 0 when the file holds exactly that, else prints what differs and exits 1.
"""
import sys

import numpy as np
import tifffile


def main():
    path, width, height, exposure = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    ids = [int(v) for v in sys.argv[5:]]
    scale = 1.0 + np.log10(exposure / 10000.0)
    y, x = np.mgrid[0:height, 0:width].astype(np.int64)
    total = np.zeros((height, width))
    for frame in ids:
        ramp = ((256 * x + 256 * frame + 256 * y) % 65535).astype(np.float64) * scale
        total += np.floor(np.clip(ramp, 0, 65535))
    expected = (total / len(ids)).astype(np.float32)
    samples = tifffile.imread(path)
    if samples.shape != expected.shape:
        print(f"{path}: shape {samples.shape}, not {expected.shape}")
        return 1
    if not np.array_equal(samples, expected):
        print(f"{path}: differs at {np.argwhere(samples != expected)[:5].tolist()}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
