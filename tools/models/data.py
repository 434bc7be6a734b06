"""Training samples for the two networks, made the way the detector feeds them."""

import math
import random

import cv2
import numpy as np

import ports
import render

CORNER_SIZE = 192
PATCH_SIZE = 128
SHAPE_DIMS = [(14, 14), (16, 16), (8, 32)]
UNIT = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float64)


def _u8_blob(img, size):
    blob = ports.network_blob(img, size)[0, 0]
    return np.clip(np.rint(blob * 255.0), 0, 255).astype(np.uint8)


def _stage_b(img, quad):
    (x, y, w, h), _ = ports.select_detection_region(img)
    merged = ports.merge_modules_for_detection(img[y:y + h, x:x + w], 0)
    return merged, (None if quad is None else quad - np.array([x, y], np.float32))


def corner_sample(rng: random.Random, hard=None, negative=None, stage_b=None, skew_share=0.5,
                  vary=0.0):
    if negative is None:
        negative = rng.random() < 0.15
    if hard is None:
        hard = rng.random() < 0.5
    s = render.render_scene(rng, hard=hard, negative=negative, skew_share=skew_share, vary=vary)
    img, quad = s["work"], s["quad"]
    if stage_b is None:
        stage_b = rng.random() < 0.3
    if stage_b and min(img.shape) >= 80:
        img, quad = _stage_b(img, quad)
    h, w = img.shape
    target = np.zeros((4, 2), np.float32)
    valid = np.zeros(4, np.float32)
    if quad is not None:
        target = (quad / np.array([w, h], np.float32)).astype(np.float32)
        valid = np.all((target >= -0.01) & (target <= 1.01), axis=1).astype(np.float32)
    return {
        "x": _u8_blob(img, CORNER_SIZE),
        "target": target,
        "valid": valid,
        "pos": np.float32(quad is not None),
        "module": np.float32(s["module_px"]),
        "wh": np.array([w, h], np.float32),
    }


def _seen_labels(grid, order):
    """The grid as it appears in a patch whose corner j is canonical corner order[j]."""
    rows, cols = grid.shape
    c = UNIT[list(order)]
    # patch (a, b) -> symbol (u, v) is affine for these corner permutations
    origin, ea, eb = c[0], c[1] - c[0], c[3] - c[0]
    swapped = abs(ea[1]) > 0.5  # patch x runs along the symbol's rows
    rs, cs = (cols, rows) if swapped else (rows, cols)
    b, a = np.meshgrid((np.arange(rs) + 0.5) / rs, (np.arange(cs) + 0.5) / cs, indexing="ij")
    u = origin[0] + a * ea[0] + b * eb[0]
    v = origin[1] + a * ea[1] + b * eb[1]
    r = np.clip((v * rows).astype(int), 0, rows - 1)
    cc = np.clip((u * cols).astype(int), 0, cols - 1)
    return grid[r, cc], swapped


def _template_patch(img, quad, n=PATCH_SIZE):
    """Like the classical locator's patch: merged (mode 1), sampled along the quad, stretched."""
    merged = ports.merge_modules_for_detection(img, 1)
    v, u = np.meshgrid((np.arange(n) + 0.5) / n, (np.arange(n) + 0.5) / n, indexing="ij")
    q = quad.astype(np.float64)
    pt = ((1 - v)[..., None] * ((1 - u)[..., None] * q[0] + u[..., None] * q[1]) +
          v[..., None] * ((1 - u)[..., None] * q[3] + u[..., None] * q[2]))
    s = cv2.remap(merged, (pt[..., 0] - 0.5).astype(np.float32), (pt[..., 1] - 0.5).astype(np.float32),
                  cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE).astype(np.float32)
    return np.clip((s - 162.0) * 1.45 + 127.5, 10, 245).astype(np.uint8)


def grid_samples(rng: random.Random, count=3, hard=None, light_share=0.12, vary=0.0):
    """Several patches of one scene: list of dicts with x, shape, labels, masks."""
    if hard is None:
        hard = rng.random() < 0.5
    negative = rng.random() < 0.05
    s = render.render_scene(rng, hard=hard, negative=negative, light_share=light_share, vary=vary)
    img, quad, grid, stype, mpx = s["work"], s["quad"], s["grid"], s["type"], s["module_px"]
    out = []
    if negative:
        h, w = img.shape
        for _ in range(count):
            cx, cy = rng.uniform(0.2, 0.8) * w, rng.uniform(0.2, 0.8) * h
            side = rng.uniform(0.15, 0.5) * min(w, h)
            q = np.array([[cx - side, cy - side], [cx + side, cy - side], [cx + side, cy + side],
                          [cx - side, cy + side]], np.float32)
            patch = ports.rectify_patch(img, q, PATCH_SIZE)
            out.append(_pack(patch, 0, None, stype, False, True))
        return out
    for _ in range(count):
        r = rng.random()
        source, q0 = img, quad.copy()
        template = False
        if stype == 2 and r > 0.9:
            template = True
        elif r > 0.6 and min(img.shape) >= 80:
            source, q0 = _stage_b(img, quad)
        big = rng.random() < 0.1
        sigma = (0.4 if big else 0.15) * mpx
        q = q0 + np.array([[rng.gauss(0, sigma), rng.gauss(0, sigma)] for _ in range(4)], np.float32)
        if template:
            patch = _template_patch(source, q)
            labels, swapped = _seen_labels(grid, (0, 1, 2, 3))
        else:
            order = [0, 1, 2, 3]
            if rng.random() < 0.1:
                order = [0, 3, 2, 1]  # mirrored
            if stype == 2:
                start = rng.choice([0, 2]) if rng.random() < 0.9 else rng.choice([1, 3])
            else:
                start = rng.randrange(4)
            order = order[start:] + order[:start]
            patch = ports.rectify_patch(source, q[order], PATCH_SIZE)
            labels, swapped = _seen_labels(grid, order)
        out.append(_pack(patch, stype, labels, stype, swapped, False))
    return out


def _pack(patch, stype, labels, _true_type, swapped, negative):
    x = ports.normalize_illumination(patch)
    g = [np.zeros(d, np.float32) for d in SHAPE_DIMS]
    if labels is not None and not swapped:
        g[stype] = labels.astype(np.float32)
    return {
        "x": np.ascontiguousarray(x, np.uint8),
        "shape": np.int64(stype),
        "g14": g[0], "g16": g[1], "g832": g[2],
        "grid_on": np.float32(0.0 if (negative or swapped) else 1.0),
        "shape_on": np.float32(0.0 if negative else 1.0),
    }
