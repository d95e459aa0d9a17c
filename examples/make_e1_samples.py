#!/usr/bin/env python3
"""Writes e1_samples.f32, the input of e1_correlator.json: 4 ms of a simulated real-IF
E1-B signal of PRN 11 (BOC(1,1), 4 samples a chip at 4.092 MHz, carrier at 1 kHz with a
phase of 0.3 rad, code phase 0) with Gaussian noise of unit variance, as little-endian
float32. Deterministic: the noise comes from a seeded generator."""
import math
import pathlib
import random
import struct

HERE = pathlib.Path(__file__).resolve().parent
FS = 4.092e6
IF_HZ = 1000.0
PHASE = 0.3
AMPLITUDE = 2.0
PRN = 11
SAMPLES = 16368  # one 4092-chip code period

line = (HERE.parent / "data" / "galileo" / "e1b.hex").read_text().split()[PRN - 1]
chips = [1.0 - 2.0 * ((int(d, 16) >> (3 - b)) & 1) for d in line for b in range(4)]
rng = random.Random(11)
out = bytearray()
for k in range(SAMPLES):
    chip = chips[k // 4]
    boc = 1.0 if k % 4 < 2 else -1.0
    carrier = math.cos(2.0 * math.pi * IF_HZ * k / FS + PHASE)
    out += struct.pack("<f", AMPLITUDE * chip * boc * carrier + rng.gauss(0.0, 1.0))
(HERE / "e1_samples.f32").write_bytes(bytes(out))
