"""Exact Python ports of the image steps that feed the two networks in the scanner.

Each function mirrors its C++ counterpart in vision/ (same OpenCV calls, same rounding), so
training inputs are what the networks see at run time. tests/vision checks the parity on
committed fixtures.
"""

import cv2
import numpy as np

TILES = 6


def _level_at_rank(hist, rank):
    return int(np.searchsorted(np.cumsum(hist), rank, side="right"))


def normalize_illumination(gray):
    h, w = gray.shape
    if w < 16 or h < 16:
        return gray
    whole = np.zeros(256, np.int64)
    white = np.zeros((TILES, TILES), np.float64)
    for ty in range(TILES):
        for tx in range(TILES):
            tile = gray[ty * h // TILES:(ty + 1) * h // TILES, tx * w // TILES:(tx + 1) * w // TILES]
            hist = np.bincount(tile.ravel(), minlength=256)
            whole += hist
            n = tile.size
            white[ty, tx] = _level_at_rank(hist, min(98 * n // 100, n - 1))
    n = gray.size
    black = _level_at_rank(whole, min(2 * n // 100, n - 1))
    levels = np.nonzero(whole)[0]
    value_range = int(levels[-1] - levels[0])
    gmax = int(levels[-1])
    if not ((w <= 160 and h <= 160 and value_range >= 12) or (gmax < 160 and value_range >= 12)
            or white.max() - white.min() > 30):
        return gray

    def nodes(size):
        u = (np.arange(size) + 0.5) * TILES / size - 0.5
        idx = np.clip(np.floor(u).astype(np.int64), 0, TILES - 2)
        frac = np.clip(u - idx, 0.0, 1.0)
        return idx, frac

    r, fy = nodes(h)
    c, fx = nodes(w)
    fx = fx[None, :]
    fy = fy[:, None]
    top = (1.0 - fx) * white[r][:, c] + fx * white[r][:, c + 1]
    bottom = (1.0 - fx) * white[r + 1][:, c] + fx * white[r + 1][:, c + 1]
    wl = np.clip(top * (1.0 - fy) + bottom * fy, 0.0, 255.0)
    t = np.clip((gray.astype(np.float64) - black) / np.maximum(wl - black, 25.0), 0.0, 1.0)
    return np.floor(t * 225.0 + 15.0 + 0.5).astype(np.uint8)


def select_detection_region(gray):
    """Returns ((x, y, w, h), bright_surround)."""
    h, w = gray.shape
    whole = (0, 0, w, h)
    if w < 96 or h < 96:
        return whole, False
    b = max(min(w, h) // 10, 8)
    corner_mean = (cv2.mean(gray[0:b, 0:b])[0] + cv2.mean(gray[0:b, w - b:w])[0] +
                   cv2.mean(gray[h - b:h, 0:b])[0] + cv2.mean(gray[h - b:h, w - b:w])[0]) / 4.0
    centre_mean = cv2.mean(gray[h // 4:h // 4 + h // 2, w // 4:w // 4 + w // 2])[0]
    if corner_mean > 95.0 and corner_mean > centre_mean + 15.0:
        _, mask = cv2.threshold(gray, 0, 255, cv2.THRESH_BINARY_INV | cv2.THRESH_OTSU)
        mask = cv2.morphologyEx(mask, cv2.MORPH_OPEN,
                                cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (7, 7)))
        mask = cv2.morphologyEx(mask, cv2.MORPH_CLOSE,
                                cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (25, 25)))
        contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        best, best_area = None, 0.0
        for contour in contours:
            area = cv2.contourArea(contour)
            if best is None or area > best_area:
                best, best_area = contour, area
        if best is None:
            return whole, True
        rx, ry, rw, rh = cv2.boundingRect(best)
        if rw < 80 or rh < 60:
            return whole, True
        mx = max(int(np.floor(0.08 * rw + 0.5)), 10)
        my = max(int(np.floor(0.14 * rh + 0.5)), 10)
        left = rx + mx if rx > 12 else 0
        right = rx + rw - mx if rx + rw < w - 12 else w
        top = ry + my if ry > 12 else 0
        bottom = ry + rh - my if ry + rh < h - 12 else h
        if right - left >= 64 and bottom - top >= 48:
            return (left, top, right - left, bottom - top), True
        return whole, True
    if w > 600 or h > 600:
        rw = int(np.floor(0.7 * w + 0.5))
        rh = int(np.floor(0.7 * h + 0.5))
        return ((w - rw) // 2, (h - rh) // 2, rw, rh), False
    return whole, False


def merge_modules_for_detection(gray, mode):
    h, w = gray.shape
    if h < 16 or w < 16:
        return gray.copy()
    horizontal = True
    if mode == 0:
        gx = cv2.Sobel(gray, cv2.CV_32F, 1, 0, ksize=3)
        gy = cv2.Sobel(gray, cv2.CV_32F, 0, 1, ksize=3)
        horizontal = cv2.mean(np.abs(gy))[0] >= 0.75 * cv2.mean(np.abs(gx))[0]
    length = w if horizontal else h
    a = min(max((length // 6) | 1, 21), 55)
    e = min(max((length // 4) | 1, 31), 75)
    g = min(max((length // 8) | 1, 17), 35)

    def along(long_side, short_side):
        return (long_side, short_side) if horizontal else (short_side, long_side)

    closed = cv2.morphologyEx(gray, cv2.MORPH_CLOSE,
                              cv2.getStructuringElement(cv2.MORPH_RECT, along(a, 11)))
    background = cv2.GaussianBlur(closed.astype(np.float32), along(g, 3), 0)
    eroded = cv2.erode(cv2.medianBlur(gray, 3), cv2.getStructuringElement(cv2.MORPH_RECT, along(e, 3)))
    floor = cv2.GaussianBlur(eroded.astype(np.float32), along(g, 3), 0)
    v = gray.astype(np.float32)
    value = np.float32(245.0) - np.float32(235.0) * (background - v) / np.maximum(
        np.float32(18.0), background - floor)
    return np.clip(value, 0.0, 255.0).astype(np.uint8)


def rectify_patch(image, quad, size=128):
    """quad: 4x2 corners (0 -> top-left of the patch, clockwise)."""
    src = np.asarray(quad, np.float32).reshape(4, 2)
    dst = np.array([[0.5, 0.5], [size - 0.5, 0.5], [size - 0.5, size - 0.5], [0.5, size - 0.5]],
                   np.float32)
    m = cv2.getPerspectiveTransform(src, dst, cv2.DECOMP_LU)
    return cv2.warpPerspective(image, m, (size, size), flags=cv2.INTER_LINEAR,
                               borderMode=cv2.BORDER_REPLICATE, borderValue=0)


def downscale_working(gray, max_side=600):
    """The detector's downscale rule: longer side at most max_side, INTER_AREA."""
    h, w = gray.shape
    longer = max(w, h)
    if max_side < 192 or longer <= max_side:
        return gray, 1.0, 1.0
    s = max_side / longer
    nw = max(int(np.floor(w * s + 0.5)), 64)
    nh = max(int(np.floor(h * s + 0.5)), 64)
    return cv2.resize(gray, (nw, nh), interpolation=cv2.INTER_AREA), w / nw, h / nh


def network_blob(gray, size):
    """What runCornerNet / runGridNet feed the network: normalised, resized, / 255."""
    return cv2.dnn.blobFromImage(normalize_illumination(gray), 1.0 / 255.0, (size, size), 0,
                                 swapRB=False, crop=False, ddepth=cv2.CV_32F)
