#!/usr/bin/python3
"""Writes the seed corpora of the image fuzz targets (grey_image, stored_mean, unpack_pixels)
into tests/fuzz/corpus/, made by tools camavg does not use (Pillow, tifffile, astropy).
Each seed stays under scripts/fuzz's 4096-byte input limit. Run it again only to change them.

usage: make_image_seeds.py [CORPUS_FOLDER]
"""
import io
import pathlib
import sys

import numpy as np
import tifffile
from astropy.io import fits
from PIL import Image

CORPUS = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus")
INFO = "image = mean\nunit = counts\nshutter_register = 20\ngain_register = 0\n"


def save(target, name, data):
    assert len(data) <= 4096, name
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def png(samples):
    out = io.BytesIO()
    Image.fromarray(samples).save(out, format="PNG")
    return out.getvalue()


def tiff(samples, **options):
    out = io.BytesIO()
    tifffile.imwrite(out, samples, **options)
    return out.getvalue()


def grey_image():
    # format byte (0 PNG, 1 TIFF), width - 1, height - 1, then the file
    eight = (np.arange(32) * 7 % 256).astype(np.uint8).reshape(4, 8)
    sixteen = (np.arange(32) * 2047 % 65536).astype(np.uint16).reshape(4, 8)
    size = bytes([7, 3])
    save("grey_image", "png8", b"\0" + size + png(eight))
    save("grey_image", "png16", b"\0" + size + png(sixteen))
    save("grey_image", "png_rgb", b"\0" + size + png(np.zeros((4, 8, 3), np.uint8)))
    save("grey_image", "tiff8", b"\1" + size + tiff(eight))
    save("grey_image", "tiff16", b"\1" + size + tiff(sixteen))
    save("grey_image", "tiff16_big_endian", b"\1" + size + tiff(sixteen, byteorder=">"))
    save("grey_image", "tiff16_deflate", b"\1" + size + tiff(sixteen, compression="zlib"))
    tiled = (np.arange(16 * 32) % 4096).astype(np.uint16).reshape(32, 16)
    save("grey_image", "tiff16_tiled", b"\1" + bytes([15, 31]) + tiff(tiled, tile=(16, 16)))


def stored_mean():
    # format byte (0 TIFF, 1 FITS), then the file; a 640 x 480 mean fits only compressed, in
    # one strip
    mean = np.full((480, 640), 12.5, np.float32)
    small = {"compression": "zlib", "compressionargs": {"level": 9}}
    for order, name in (("<", "little_endian"), (">", "big_endian")):
        data = tiff(mean, imagej=True, byteorder=order, metadata={"Info": INFO},
                    rowsperstrip=480, **small)
        save("stored_mean", "tiff_" + name, b"\0" + data)
    save("stored_mean", "tiff_pages",
         b"\0" + tiff(np.stack([mean] * 2), imagej=True, metadata={"Info": INFO},
                      rowsperstrip=480, **small))
    save("stored_mean", "tiff_tiled",
         b"\0" + tiff(mean, tile=(240, 320), description=INFO, **small))
    # FITS has no compression of its primary image: the header and the first samples.
    hdu = fits.PrimaryHDU(mean)
    hdu.header["CONTENT"] = "mean"
    hdu.header["SHUTTER"] = 20
    hdu.header["GAINREG"] = 0
    out = io.BytesIO()
    hdu.writeto(out)
    save("stored_mean", "fits_mean", b"\1" + out.getvalue()[:4000])


def unpack_pixels():
    # format byte (the index in MONO_FORMATS), then the packed bytes
    ramp = bytes(range(256))
    for index, name in enumerate(["mono16", "mono14", "mono12", "mono12p", "mono12packed",
                                  "mono10", "mono10p", "mono10packed", "mono8"]):
        save("unpack_pixels", name, bytes([index]) + ramp[: 30 + index])


grey_image()
stored_mean()
unpack_pixels()
