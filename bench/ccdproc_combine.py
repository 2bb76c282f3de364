#!/usr/bin/python3
"""Times astropy's ccdproc combining raw frames, for camavg's benchmark table.

usage: ccdproc_combine.py FRAMES_FILE WIDTH HEIGHT METHOD
FRAMES_FILE holds big-endian 16-bit frames; METHOD is median or sigma-clip. Prints the
seconds the combine took: the Combiner made from the frames (as CCDData in memory), then
median_combine, or sigma_clipping (func=np.ma.median, dev_func=np.ma.std) and
average_combine. Neither computes an uncertainty, as camavg's combine does not.
"""
import sys
import time
import warnings

import numpy as np
import astropy.units as u
from astropy.nddata import CCDData
from ccdproc import Combiner

path, width, height, method = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
frames = np.fromfile(path, dtype=">u2").reshape(-1, height, width)
ccds = [CCDData(f.astype(np.float64), unit=u.adu) for f in frames]
no_uncertainty = lambda data, axis=0: np.zeros(data.shape[1:])
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    start = time.perf_counter()
    combiner = Combiner(ccds)
    if method == "median":
        combiner.median_combine(uncertainty_func=no_uncertainty)
    else:
        combiner.sigma_clipping(low_thresh=3, high_thresh=3, func=np.ma.median, dev_func=np.ma.std)
        combiner.average_combine(uncertainty_func=no_uncertainty)
    print(time.perf_counter() - start)
