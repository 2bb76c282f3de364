#!/usr/bin/python3
"""Makes the small EMVA 1288 dataset beside this script (run once; the output is committed).

A 64 x 48 sensor of known parameters, drawn with numpy alone: QE 0.5, K 0.25 DN/e-, read
noise 5 e-, dark current 2000 e-/s, full well 8000 e-, DSNU 2 e-, PRNU 1.5 %, offset 40 DN,
12 bits. Ten exposure steps ending just past saturation, two frames each, and eight frames at
the middle step; bright frames are 16-bit PNG, dark frames 16-bit TIFF, all in a subfolder
named with Windows separators, as the EMVA's published datasets are.
"""
import os
import sys

import numpy as np
import tifffile
from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))
frames = os.path.join(here, "frames")
os.makedirs(frames, exist_ok=True)
rng = np.random.default_rng(1288)
H, W = 48, 64
qe, K, read, dark_e_s, full, dsnu, prnu, offset, bits = 0.5, 0.25, 5.0, 2000.0, 8000.0, 2.0, 0.015, 40.0, 12
photons_per_us = 40.0
offset_map = rng.normal(0, dsnu, (H, W))
gain_map = 1 + prnu * rng.normal(0, 1, (H, W))


def frame(t_us, light):
    mu_p = photons_per_us * t_us if light else 0.0
    e = rng.poisson(qe * mu_p * gain_map) + rng.poisson(dark_e_s * t_us * 1e-6, (H, W))
    e = np.minimum(e, full)
    dn = offset + K * (e + offset_map + rng.normal(0, read, (H, W)))
    return np.clip(np.round(dn), 0, 2**bits - 1).astype(np.uint16)


lines = ["v 3.0", "# a small simulated sensor; see make_dataset.py", f"n {bits} {W} {H}"]
steps = np.linspace(10, 420, 10)  # us; the full well is reached at 400 us
for j, t in enumerate(steps):
    n = 8 if j == 4 else 2
    lines.append(f"b {int(round(t * 1000))} {photons_per_us * t:.1f}")
    for i in range(n):
        name = f"b{j:02d}_{i:03d}.png"
        Image.fromarray(frame(t, True)).save(os.path.join(frames, name))
        lines.append("i frames\\" + name)
    lines.append(f"d {int(round(t * 1000))}")
    for i in range(n):
        name = f"d{j:02d}_{i:03d}.tif"
        tifffile.imwrite(os.path.join(frames, name), frame(t, False))
        lines.append("i frames\\" + name)
with open(os.path.join(here, "EMVA1288_Data.txt"), "w") as out:
    out.write("\n".join(lines) + "\n")

# Images outside the dataset, for the reader's own tests: the first bright frame as 8-bit
# PNG and TIFF (its samples divided by 16), and as an RGB PNG, which is refused.
first = np.asarray(Image.open(os.path.join(frames, "b00_000.png")), dtype=np.uint16)
eight = (first >> 4).astype(np.uint8)
Image.fromarray(eight).save(os.path.join(frames, "grey8.png"))
tifffile.imwrite(os.path.join(frames, "grey8.tif"), eight)
Image.fromarray(eight).convert("RGB").save(os.path.join(frames, "rgb.png"))
