#!/usr/bin/python3
"""camavg's per-pixel noise against the EMVA 1288 reference implementation, run as a black
box on the same frames.

usage: check_noise_against_emva1288.py CAMAVG EMVA1288_SOURCE WORK_DIR

For each exposure a pair of frames A, B goes through `camavg --noise` and, as TIFF images,
into an EMVA 1288 dataset. The reference's temporal variance of a pair is
mean((A - B)^2) / 2 - (mean A - mean B)^2 / 2; the mean of camavg's per-pixel sample
variance is mean((A - B)^2) / 2, so the two differ by exactly (mean A - mean B)^2 / 2.
"""
import logging
import os
import subprocess
import sys

import numpy as np
import tifffile

HEIGHT, WIDTH = 480, 640


def main():
    camavg, emva_source, work = sys.argv[1:4]
    sys.path.insert(0, emva_source)
    from emva1288 import process

    os.makedirs(work, exist_ok=True)
    rng = np.random.default_rng(1288)
    lines = ["v 3.0", "n 12 640 480"]
    ours = {}
    # Three exposures of pairs, and a stack at one of them, which the reference wants for its
    # spatial figures (it leaves the stack out of the temporal ones).
    for step, (texp, level, count) in enumerate(((1e6, 500, 2), (2e6, 1000, 6), (3e6, 1500, 2))):
        for kind, mu in (("b", level), ("d", 40)):
            frames = rng.normal(mu, np.sqrt(mu / 2 + 4), size=(count, HEIGHT, WIDTH))
            frames = np.clip(frames.round(), 0, 4095).astype(">u2")
            if kind == "b":
                lines.append(f"b {int(texp)} {level * 2}")
            else:
                lines.append(f"d {int(texp)}")
            for i in range(count):
                name = f"{kind}{step}_{i}.tif"
                tifffile.imwrite(os.path.join(work, name), frames[i].astype(np.uint16))
                lines.append(f"i {name}")
            if count != 2:
                continue
            frames.tofile(os.path.join(work, f"{kind}{step}.raw"))
            with open(os.path.join(work, "pair.scenario"), "w") as f:
                f.write(f"frame.file = {kind}{step}.raw\n")
            noise = f"{kind}{step}-noise.tif"
            subprocess.run([camavg, "--camera", "sim", "--scenario", "pair.scenario", "-n", "2",
                            "-o", f"{kind}{step}-mean.tif", "--noise", noise],
                           cwd=work, check=True, capture_output=True)
            sigma = tifffile.imread(os.path.join(work, noise)).astype(np.float64)
            a, b = frames.astype(np.float64)
            ours[(kind, texp)] = (sigma ** 2).mean() - (a.mean() - b.mean()) ** 2 / 2
    with open(os.path.join(work, "EMVA1288_Data.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

    quiet = logging.ERROR
    descriptor = process.ParseEmvaDescriptorFile(os.path.join(work, "EMVA1288_Data.txt"),
                                                 loglevel=quiet)
    data = process.Data1288(process.LoadImageData(descriptor.images, loglevel=quiet).data,
                            loglevel=quiet).data["temporal"]
    failures = 0
    for i, texp in enumerate(data["texp"]):
        for kind, key in (("b", "s2_y"), ("d", "s2_ydark")):
            reference = data[key][i]
            mine = ours[(kind, texp)]
            agree = abs(mine - reference) <= 1e-6 * abs(reference)
            print(f"{kind} texp {texp:.0f} ns: reference {reference:.9f}, camavg {mine:.9f}"
                  f"{'' if agree else '  DIFFERENT'}")
            failures += not agree
    return 1 if failures or len(data["texp"]) != 2 else 0


if __name__ == "__main__":
    sys.exit(main())
