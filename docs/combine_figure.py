#!/usr/bin/python3
"""Draws docs/combine-outliers.png, the README's figure of the Combining section, from the
worked example's files in the current folder (outliers.raw and outliers.json from
tests/tools/check_combine.py make, mean.tif, clean.tif and rej.png from camavg):
the plain mean, the sigma clip and the rejection counts, the same corner of each, and the
error of each against the mean of the frames without their outliers."""
import json
import sys

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import tifffile
from PIL import Image

planted = json.load(open("outliers.json"))
h, w = planted["height"], planted["width"]
frames = np.fromfile("outliers.raw", dtype=">u2").reshape(-1, h, w).astype(np.float64)
clean = np.ones(frames.shape, dtype=bool)
clean[planted["bright_frame"]] = False
clean[planted["streak_frame"]][tuple(np.array(planted["streak"]).T)] = False
for py, px, on in planted["hot"]:
    clean[on, py, px] = False
truth = np.ma.array(frames, mask=~clean).mean(axis=0).filled(np.nan)
mean, clip = tifffile.imread("mean.tif"), tifffile.imread("clean.tif")
rejected = np.array(Image.open("rej.png"))

corner = (slice(0, 160), slice(0, 240))
fig, axes = plt.subplots(2, 3, figsize=(12, 6.2), constrained_layout=True)
for ax, image, title in zip(axes[0], (mean, clip, rejected),
                            ("mean (camavg's default)", "--combine sigma-clip",
                             "--rejected: samples rejected")):
    shown = ax.imshow(image[corner], cmap="gray" if image is not rejected else "viridis")
    ax.set_title(title)
    ax.axis("off")
    fig.colorbar(shown, ax=ax, shrink=0.8)
for ax, image, title in zip(axes[1], (mean, clip),
                            ("mean - outlier-free mean", "sigma clip - outlier-free mean")):
    shown = ax.imshow((image - truth)[corner], cmap="RdBu_r", vmin=-15, vmax=15)
    ax.set_title(title)
    ax.axis("off")
    fig.colorbar(shown, ax=ax, shrink=0.8, label="counts")
axes[1][2].hist(rejected.ravel(), bins=np.arange(rejected.max() + 2) - 0.5, log=True)
axes[1][2].set_xlabel("samples rejected at a pixel (of 101)")
axes[1][2].set_ylabel("pixels")
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "combine-outliers.png", dpi=80)
for name, image in (("mean", mean), ("sigma clip", clip)):
    err = np.abs(image - truth)
    print(f"{name}: largest error {err.max():.2f} counts, mean error {err.mean():.3f} counts, "
          f"pixels more than 1 count off: {np.count_nonzero(err > 1)}")
print("rejected per pixel:", np.bincount(rejected.ravel())[:8])
