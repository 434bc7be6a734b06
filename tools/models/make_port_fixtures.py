"""Writes the small fixtures with which tests/vision checks that ports.py matches the C++
image steps: three scenes and, per scene, the Python outputs of normalize_illumination,
merge_modules_for_detection (modes 0 and 1) and select_detection_region."""

import json
import os
import random

import cv2
import numpy as np

import ports
import render

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "vision", "ports")


def scenes():
    # A dark-field eyepiece scene, a bright-surround piece and a small dim crop.
    rng = random.Random(4242)
    a = render.render_scene(rng, hard=False, symbol_type=0, frame_size=(640, 480))["work"]
    a = cv2.resize(a, (200, 150), interpolation=cv2.INTER_AREA)
    b = np.full((180, 240), 225, np.uint8)
    piece = render.render_scene(random.Random(7), hard=True, symbol_type=2, frame_size=(640, 480))["work"]
    b[30:150, 30:210] = cv2.resize(piece, (180, 120), interpolation=cv2.INTER_AREA) // 2
    c = render.render_scene(random.Random(99), hard=True, symbol_type=1, frame_size=(640, 480))["work"]
    c = (cv2.resize(c, (120, 90), interpolation=cv2.INTER_AREA) // 4 + 40).astype(np.uint8)
    # Vertical strokes: mode 0 turns its kernels upright here.
    d = np.full((100, 140), 170, np.uint8)
    for x in range(10, 130, 9):
        d[10:90, x:x + 4] = 60 + (x % 5) * 10
    d = cv2.GaussianBlur(d, (3, 3), 0)
    return {"dark_field": a, "bright_surround": b, "dim_small": c, "vertical_strokes": d}


def main():
    os.makedirs(OUT, exist_ok=True)
    regions = {}
    for name, img in scenes().items():
        cv2.imwrite(os.path.join(OUT, f"{name}.png"), img)
        cv2.imwrite(os.path.join(OUT, f"{name}.normalized.png"), ports.normalize_illumination(img))
        for mode in (0, 1):
            cv2.imwrite(os.path.join(OUT, f"{name}.merged{mode}.png"),
                        ports.merge_modules_for_detection(img, mode))
        (x, y, w, h), bright = ports.select_detection_region(img)
        regions[name] = {"x": x, "y": y, "width": w, "height": h, "brightSurround": bright}
    with open(os.path.join(OUT, "regions.json"), "w") as f:
        json.dump(regions, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
