#!/usr/bin/python3
"""Writes a 640 x 480 float mean as other tools write them, for the tests of what camavg
reads: TIFF with tifffile (ImageJ's Info text, as camavg stores it), FITS with astropy.

usage: make_mean.py OUT [--value V] [--not-finite N] [--big-endian] [--tiled] [--pages P]
                        [--shutter TEXT]
  --value V         every sample (default 10; sample k is V + k % 7 / 8)
  --not-finite N    the first N samples are NaN, +inf, -inf, NaN, ... in turn
  --big-endian      TIFF in big-endian byte order, as ImageJ itself saves
  --tiled           TIFF in 64 x 64 tiles
  --pages P         TIFF of P pages, each the same mean
  --shutter TEXT    the stored shutter register (shutter_register, SHUTTER) as it stands
  --gzip            the file gzip-compressed, under the name OUT all the same
"""
import argparse
import gzip
import os

import numpy as np
import tifffile
from astropy.io import fits

WIDTH, HEIGHT = 640, 480


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--value", type=float, default=10.0)
    p.add_argument("--not-finite", type=int, default=0)
    p.add_argument("--big-endian", action="store_true")
    p.add_argument("--tiled", action="store_true")
    p.add_argument("--pages", type=int, default=1)
    p.add_argument("--shutter", default="20")
    p.add_argument("--gzip", action="store_true")
    a = p.parse_args()
    write(a)
    if a.gzip:
        with open(a.out, "rb") as plain:
            data = plain.read()
        with gzip.open(a.out + ".gz-tmp", "wb") as packed:
            packed.write(data)
        os.replace(a.out + ".gz-tmp", a.out)


def write(a):

    mean = (a.value + (np.arange(WIDTH * HEIGHT) % 7) / 8).astype(np.float32)
    mean[: a.not_finite] = np.resize(np.array([np.nan, np.inf, -np.inf], np.float32),
                                     a.not_finite)
    mean = mean.reshape(HEIGHT, WIDTH)

    if a.out.lower().endswith((".fits", ".fit", ".fts")):
        hdu = fits.PrimaryHDU(mean)
        hdu.header["CONTENT"] = "mean"
        hdu.header["SHUTTER"] = int(a.shutter)
        hdu.header["GAINREG"] = 0
        hdu.writeto(a.out, overwrite=True)
        return
    info = f"image = mean\nunit = counts\nshutter_register = {a.shutter}\ngain_register = 0\n"
    data = np.stack([mean] * a.pages) if a.pages > 1 else mean
    byteorder = ">" if a.big_endian else "<"
    if a.tiled:
        tifffile.imwrite(a.out, data, byteorder=byteorder, tile=(64, 64), description=info)
    else:
        tifffile.imwrite(a.out, data, byteorder=byteorder, imagej=True, metadata={"Info": info})


if __name__ == "__main__":
    main()
