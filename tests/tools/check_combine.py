#!/usr/bin/python3
"""camavg's combines against astropy's ccdproc, on frames with planted outliers.

usage: check_combine.py make DIR [--width W] [--height H] [--frames N]
       check_combine.py check DIR METHOD IMAGE [--rejected F] [--noise F] [--saturation F]
                        [--dark F] [--flat F] [--planted] [--maximum VALUE]

make writes DIR/outliers.raw (N raw 12-bit frames, big-endian) and DIR/outliers.scenario for
camavg's simulated camera, with outliers planted: hot pixels that flicker on in some frames, a
cosmic-ray streak at full scale in one frame, and one frame much brighter than the rest
(600 counts over a noise of 8).

check combines the same frames with ccdproc as METHOD (camavg's --combine text) and compares:
- the values, to float32 rounding. Both sides divide the same exact integer sum by the same
  kept count (ccdproc's float64 sums of at most 65535 12-bit samples are exact whatever their
  order), or take the mean of the same two middle samples: one rounding to float64, then the
  file's rounding to float32. So the stored float32 must be ccdproc's float64 rounded to
  float32: within half a float32 ulp (2^-24 relative) of it, and in practice equal;
- the rejection counts, exactly;
- the noise of the kept samples against numpy (ddof 1), to float32 rounding;
- the metadata (COMBINE, the thresholds, the iterations, NREJECT);
- with --planted, that the planted outliers were rejected and the values are those of the
  frames without them, where the plain mean is far off;
- with --maximum, that the maximum line is 16 x the combined image's largest value.

ccdproc 2.4.0's Combiner.sigma_clipping makes one pass (it passes maxiters=1 to astropy's
sigma_clip and refuses a maxiters of its own), so sigma-clip:LOW:HIGH:1 is compared with it
as it stands: func=np.ma.median, dev_func=np.ma.std (and 'median' with 'mad_std' for the mad
variant). More passes are compared with the same call into astropy's sigma_clip, with
maxiters, its mask set on the Combiner, then average_combine. Those passes take the functions
by name: astropy 5.2 with np.ma.median on a pass's NaN placeholders gives NaN bounds and
masks every sample after the first pass. minmax is Combiner.clip_extrema (IRAF's minmax;
ccdproc's minmax_clipping clips by value, not by count).
Exits 0 when everything holds, else prints what differs and exits 1.
"""
import argparse
import json
import os
import sys
import warnings

import numpy as np
import tifffile
from astropy.io import fits
from astropy.nddata import CCDData
from astropy.stats import sigma_clip
import astropy.units as u
from ccdproc import Combiner

FULL_SCALE = 4095
problems = []


def check(condition, message):
    if not condition:
        problems.append(message)


def make(a):
    rng = np.random.default_rng(26)
    n, h, w = a.frames, a.height, a.width
    y, x = np.mgrid[0:h, 0:w]
    scene = 300 + 1500 * x / w + 400 * y / h
    frames = np.rint(scene + rng.normal(0, 8, size=(n, h, w)))
    planted = {"hot": [], "streak": [], "bright_frame": int(73 % n), "streak_frame": int(37 % n)}
    # Hot pixels that flicker on in one to four frames each.
    for _ in range(40):
        py, px = int(rng.integers(0, h)), int(rng.integers(0, w))
        on = sorted(int(f) for f in rng.choice(n, size=min(n, int(rng.integers(1, 5))),
                                                  replace=False))
        frames[on, py, px] += 1200
        planted["hot"].append([py, px, on])
    # One frame much brighter (a light left on), then a cosmic-ray streak at full scale.
    frames[planted["bright_frame"]] += 600
    for t in range(min(w, h) // 2):
        py, px = 5 + (3 * t) // 5, 5 + t
        if py < h and px < w and [py, px] not in planted["streak"]:
            frames[planted["streak_frame"], py, px] = FULL_SCALE
            planted["streak"].append([py, px])
    frames = np.clip(frames, 0, FULL_SCALE).astype(">u2")
    frames.tofile(os.path.join(a.dir, "outliers.raw"))
    with open(os.path.join(a.dir, "outliers.scenario"), "w") as f:
        f.write(f"frame.file = outliers.raw\nsensor.width = {w}\nsensor.height = {h}\n")
    with open(os.path.join(a.dir, "outliers.json"), "w") as f:
        json.dump({"width": w, "height": h, "frames": n, **planted}, f)
    return 0


def read(path):
    """Samples and metadata (key -> text) of a TIFF, FITS or PNG file."""
    lower = path.lower()
    if lower.endswith((".tif", ".tiff")):
        with tifffile.TiffFile(path) as tif:
            info = tif.imagej_metadata.get("Info", "") if tif.imagej_metadata else ""
            meta = dict(line.split(" = ", 1) for line in info.splitlines() if " = " in line)
            return tif.asarray(), meta
    if lower.endswith(".png"):
        from PIL import Image
        with Image.open(path) as image:
            return np.array(image, dtype=np.uint16), {}
    with fits.open(path) as hdus:
        header = hdus[0].header
        names = {"COMBINE": "combine", "LSIGMA": "clip_low", "HSIGMA": "clip_high",
                 "CLIPITER": "clip_iterations", "NLOW": "reject_low", "NHIGH": "reject_high",
                 "NREJECT": "rejected_samples", "NCOMBINE": "frames_averaged",
                 "NOISEOF": "noise_of", "CONTENT": "image"}
        meta = {name: str(header[k]) for k, name in names.items() if k in header}
        for k in names:
            if k in header:
                check(header.comments[k] != "", f"{path}: {k} has no comment")
        return np.array(hdus[0].data), meta


def peer(frames, method):
    """ccdproc's combine of the frames: values (float64), rejected counts, the kept mask."""
    ccds = [CCDData(f.astype(np.float64), unit=u.adu) for f in frames]
    combiner = Combiner(ccds)
    no_uncertainty = lambda data, axis=0: np.zeros(data.shape[1:])
    name, *params = method.split(":")
    if name == "median":
        values = combiner.median_combine(uncertainty_func=no_uncertainty).data
        return values, np.zeros(values.shape, dtype=np.int64), combiner.data_arr.mask
    if name == "minmax":
        combiner.clip_extrema(nlow=int(params[0]), nhigh=int(params[1]))
    else:
        low, high, passes = (float(params[0]), float(params[1]), 5) if params else (3.0, 3.0, 5)
        if len(params) == 3:
            passes = int(params[2])
        mad = name == "sigma-clip-mad"
        if passes == 1 and not mad:
            combiner.sigma_clipping(low_thresh=low, high_thresh=high, func=np.ma.median,
                                    dev_func=np.ma.std)
        elif passes == 1:
            combiner.sigma_clipping(low_thresh=low, high_thresh=high, func="median",
                                    dev_func="mad_std")
        else:
            combiner.data_arr.mask = sigma_clip(
                combiner.data_arr.data, sigma_lower=low, sigma_upper=high, axis=0, copy=False,
                maxiters=passes, cenfunc="median", stdfunc="mad_std" if mad else "std",
                masked=True).mask
    counts = combiner.data_arr.mask.sum(axis=0)
    values = combiner.average_combine(uncertainty_func=no_uncertainty).data
    return values, counts, combiner.data_arr.mask


def compare_values(ours, expected, what):
    expected32 = expected.astype(np.float32)
    check(ours.dtype.kind == "f" and ours.dtype.itemsize == 4, f"{what}: samples are {ours.dtype}")
    ours = ours.astype(np.float32)
    check(ours.shape == expected.shape, f"{what}: shape {ours.shape}, not {expected.shape}")
    if ours.shape != expected.shape:
        return
    ulp = np.spacing(np.abs(expected32)).astype(np.float64)
    off = np.abs(ours.astype(np.float64) - expected)
    check(np.all(off <= ulp / 2), f"{what}: {np.count_nonzero(off > ulp / 2)} values more than "
          f"half a float32 ulp from ccdproc's, largest {off.max()}")
    check(np.array_equal(ours, expected32),
          f"{what}: {np.count_nonzero(ours != expected32)} values differ from ccdproc's rounded "
          "to float32")


def run_check(a):
    with open(os.path.join(a.dir, "outliers.json")) as f:
        planted = json.load(f)
    h, w = planted["height"], planted["width"]
    every = np.fromfile(os.path.join(a.dir, "outliers.raw"), dtype=">u2").reshape(-1, h, w)
    values, meta = read(a.image)
    n = int(meta.get("frames_averaged", every.shape[0]))
    # The simulated camera hands the file's frames on in turn.
    frames = every[np.arange(n) % every.shape[0]].astype(np.int64)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected, counts, mask = peer(frames, a.method)
    if a.dark:
        expected = expected - read(a.dark)[0].astype(np.float64)
    if a.flat:
        # camavg keeps the flat normalised to the mean of its pixels above zero, in float32.
        flat = read(a.flat)[0].astype(np.float64)
        expected = expected / (flat / flat[flat > 0].mean()).astype(np.float32)
    compare_values(values, expected, a.image)

    name, *params = a.method.split(":")
    check(meta.get("combine") == name, f"{a.image}: combine = {meta.get('combine')}")
    if name.startswith("sigma-clip"):
        low, high, passes = (params + ["3", "3", "5"][len(params):]) if params else ("3", "3", "5")
        for key, value in (("clip_low", low), ("clip_high", high), ("clip_iterations", passes)):
            check(key in meta and float(meta[key]) == float(value),
                  f"{a.image}: {key} = {meta.get(key)}, not {value}")
    if name == "minmax":
        check(meta.get("reject_low") == params[0] and meta.get("reject_high") == params[1],
              f"{a.image}: reject_low/high {meta}")
    if name != "median":
        check(meta.get("rejected_samples") == str(int(counts.sum())),
              f"{a.image}: rejected_samples = {meta.get('rejected_samples')}, ccdproc rejected "
              f"{int(counts.sum())}")
    else:
        check("rejected_samples" not in meta, f"{a.image}: a median that rejects")

    if a.rejected:
        ours, rmeta = read(a.rejected)
        check(ours.shape == counts.shape and np.array_equal(ours.astype(np.int64), counts),
              f"{a.rejected}: {np.count_nonzero(ours.astype(np.int64) != counts)} counts differ "
              "from ccdproc's")
        if rmeta:
            check(rmeta.get("image") == "rejected frames", f"{a.rejected}: {rmeta}")
    if a.noise:
        ours, nmeta = read(a.noise)
        kept = np.ma.array(frames.astype(np.float64), mask=mask)
        sigma = np.ma.std(kept, axis=0, ddof=1).filled(np.nan)
        sigma[(~mask).sum(axis=0) < 2] = np.nan
        close = np.isclose(ours, sigma, rtol=2e-7, atol=1e-6, equal_nan=True)
        check(np.all(close), f"{a.noise}: {np.count_nonzero(~close)} sigmas differ from numpy's")
        want = "" if name == "median" else "kept samples"
        check(nmeta.get("noise_of", "") == want, f"{a.noise}: noise_of = {nmeta.get('noise_of')}")
    if a.saturation:
        ours, _ = read(a.saturation)
        check(np.array_equal(ours, (frames >= FULL_SCALE).sum(axis=0)),
              f"{a.saturation}: counts differ")

    if a.maximum is not None:
        # The maximum line is 16 x the combined image's largest value, before the file's
        # float32 rounding.
        top = float(np.nanmax(values.astype(np.float64)))
        check(abs(float(a.maximum) - 16 * top) <= 16 * float(np.spacing(np.float32(top))),
              f"maximum line {a.maximum}, the image's largest value times 16 is {16 * top}")
    if a.planted:
        check(n > planted["bright_frame"] and n > planted["streak_frame"], "too few frames")
        bright, streak = planted["bright_frame"], planted["streak_frame"]
        clean = np.ones(frames.shape, dtype=bool)
        clean[bright] = False
        clean[streak][tuple(np.array(planted["streak"]).T)] = False
        for py, px, on in planted["hot"]:
            clean[on, py, px] = False
        truth = np.ma.array(frames, mask=~clean).mean(axis=0).filled(np.nan)
        plain = frames.mean(axis=0)
        rejected, _ = read(a.rejected)
        check(np.all(rejected >= 1), "the bright frame is not rejected everywhere: "
              f"{np.count_nonzero(rejected < 1)} pixels keep it")
        spots = [(py, px, 1) for py, px in planted["streak"]]
        spots += [(py, px, len(on)) for py, px, on in planted["hot"]]
        for py, px, planted_here in spots:
            check(rejected[py, px] >= 1 + planted_here,
                  f"pixel {py},{px}: {rejected[py, px]} rejected, {1 + planted_here} planted")
            check(abs(values[py, px] - truth[py, px]) < 6,
                  f"pixel {py},{px}: {values[py, px]}, without the outliers {truth[py, px]}")
            check(abs(plain[py, px] - truth[py, px]) > 10, "an outlier too small to matter")
        print(f"planted: {len(spots)} outlier pixels and one bright frame rejected; "
              f"largest difference from the outlier-free mean there "
              f"{max(abs(values[py, px] - truth[py, px]) for py, px, _ in spots):.3f} counts")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make")
    m.add_argument("dir")
    m.add_argument("--width", type=int, default=640)
    m.add_argument("--height", type=int, default=480)
    m.add_argument("--frames", type=int, default=101)
    c = sub.add_parser("check")
    c.add_argument("dir")
    c.add_argument("method")
    c.add_argument("image")
    for name in ("rejected", "noise", "saturation", "dark", "flat"):
        c.add_argument("--" + name)
    c.add_argument("--planted", action="store_true")
    c.add_argument("--maximum")
    a = p.parse_args()
    return make(a) if a.command == "make" else run_check(a)


if __name__ == "__main__":
    sys.exit(main())
