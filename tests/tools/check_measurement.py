#!/usr/bin/python3
"""Checks camavg's measurement files with readers camavg does not use: tifffile for TIFF,
astropy for FITS, numpy for the arithmetic, recomputed from the raw frames of the run.

usage: check_measurement.py FRAMES_FILE BITS [--mean F] [--noise F] [--saturation F]
                            [--dark F] [--flat F] [--sensor WxH] [--region WxH+X+Y]
                            [--binning B]
The frames are the sensor's (640 x 480 unless --sensor); the files hold the region of them
(the whole sensor unless --region, in binned pixels), each binned pixel the average of the
sensor pixels it covers, truncated, as the simulated camera bins.
Exits 0 when every given file holds what it must, else prints what differs and exits 1.
"""
import argparse
import sys

import numpy as np
import tifffile
from astropy.io import fits

problems = []


def check(condition, message):
    if not condition:
        problems.append(message)


def read(path):
    """Samples (float64) and metadata (key -> text) of a TIFF or FITS file."""
    if path.lower().endswith((".tif", ".tiff")):
        with tifffile.TiffFile(path) as tif:
            check(tif.is_imagej, f"{path}: not recognised as an ImageJ file")
            info = tif.imagej_metadata.get("Info", "") if tif.imagej_metadata else ""
            meta = dict(line.split(" = ", 1) for line in info.splitlines() if " = " in line)
            return tif.asarray(), meta
    with fits.open(path) as hdus:
        header = hdus[0].header
        keys = {"CONTENT": "image", "NCOMBINE": "frames_averaged", "BITDEPTH": "bit_depth",
                "EXPTIME": "exposure_s", "SHUTTER": "shutter_register", "NFRAMES": "frames_asked",
                "XORGSUBF": "offset_x", "YORGSUBF": "offset_y", "XBINNING": "binning_x",
                "YBINNING": "binning_y"}
        meta = {name: str(header[k]) for k, name in keys.items() if k in header}
        check("GAIN" not in header, f"{path}: GAIN would be read as e-/ADU")
        check("DATE-OBS" in header and "INSTRUME" in header, f"{path}: DATE-OBS or INSTRUME missing")
        return np.array(hdus[0].data), meta


def main():
    p = argparse.ArgumentParser()
    p.add_argument("frames")
    p.add_argument("bits", type=int)
    for name in ("mean", "noise", "saturation", "dark", "flat", "region"):
        p.add_argument("--" + name)
    p.add_argument("--sensor", default="640x480")
    p.add_argument("--binning", type=int, default=1)
    a = p.parse_args()

    width, height = (int(v) for v in a.sensor.split("x"))
    sensor = np.fromfile(a.frames, dtype=">u2").reshape(-1, height, width).astype(np.int64)
    b = a.binning
    binned = sensor[:, : height // b * b, : width // b * b]
    binned = binned.reshape(sensor.shape[0], height // b, b, width // b, b).sum(axis=(2, 4)) // (b * b)
    if a.region:
        size, x, y = a.region.split("+")
        w, h = (int(v) for v in size.split("x"))
        x, y = int(x), int(y)
    else:
        w, h, x, y = width // b, height // b, 0, 0
    raw = binned[:, y : y + h, x : x + w].astype(np.float64)
    geometry = {"offset_x": str(x), "offset_y": str(y), "binning_x": str(b), "binning_y": str(b)}
    n = raw.shape[0]
    mean = raw.mean(axis=0)
    if a.dark:
        mean = mean - read(a.dark)[0].astype(np.float64)
    flat = None
    if a.flat:
        flat = read(a.flat)[0].astype(np.float64)
        flat = flat / flat[flat > 0].mean()
        mean = mean / flat

    if a.mean:
        samples, meta = read(a.mean)
        check(samples.dtype.kind == "f" and samples.dtype.itemsize == 4,
              f"{a.mean}: samples are {samples.dtype}")
        check(samples.shape == (h, w), f"{a.mean}: shape {samples.shape}, not {(h, w)}")
        for key, value in geometry.items():
            check(meta.get(key) == value, f"{a.mean}: {key} {meta.get(key)}, not {value}")
        expected = mean.astype(np.float32)
        if a.dark or a.flat:
            ok = np.allclose(samples, expected, rtol=1e-6, atol=1e-4)
        else:
            ok = np.array_equal(samples, expected)  # sum / N, rounded once to float
        check(ok, f"{a.mean}: mean differs, largest {np.max(np.abs(samples - expected))}")
        check(meta.get("image") == "mean", f"{a.mean}: image = {meta.get('image')}")
        check(meta.get("frames_averaged") == str(n), f"{a.mean}: frames_averaged {meta}")
        check(meta.get("bit_depth") == str(a.bits), f"{a.mean}: bit_depth {meta}")
        check("exposure_s" in meta and "shutter_register" in meta, f"{a.mean}: {meta}")
    if a.noise:
        samples, meta = read(a.noise)
        sigma = raw.std(axis=0, ddof=1)
        if flat is not None:
            sigma = sigma / flat
        check(np.allclose(samples, sigma, rtol=2e-7, atol=1e-6),
              f"{a.noise}: sigma differs, largest {np.max(np.abs(samples - sigma))}")
        check(meta.get("image") == "noise", f"{a.noise}: image = {meta.get('image')}")
    if a.saturation:
        full = 2 ** a.bits - 1
        counts = (raw >= full).sum(axis=0)
        samples, meta = read(a.saturation)
        check(samples.dtype.kind == "u" and samples.dtype.itemsize == 2,
              f"{a.saturation}: samples are {samples.dtype}")
        check(meta.get("image") == "saturated frames", f"{a.saturation}: {meta}")
        check(np.array_equal(samples, counts), f"{a.saturation}: counts differ")
        check(counts.max() > 0, "the frames never reach full scale: a weak check")

    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
