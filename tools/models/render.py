"""Renderer of realistic microscope scenes with one DataMatrix symbol (or none).

Laser-engraved or dot-peened marks on brushed, curved, scratched metal, both polarities,
glare, blur, noise, MJPEG-like compression, perspective, bend, the eyepiece disc; frames of
640x480 to 1920x1080 (or square crops), then the detector's own downscale rule. Corners use
the pixel-edge convention (pixel i spans [i, i + 1]) and the canonical order: 0 top end of
the left solid edge, 1 the timing corner, 2 right end of the bottom solid edge, 3 the L corner.
"""

import math
import random

import cv2
import numpy as np

import ecc200
import ports

FRAME_SIZES = [(640, 480), (1280, 720), (1920, 1080), (800, 600)]
MOD = 10  # pixels per module in symbol space


def _cone_dot(ink, rim, cx, cy, rad, strength, light_dir, lit):
    """A conical pit: dark towards its tip, the slope facing the light bright, a shadow beside it."""
    x0, x1 = int(cx - rad * 1.6) - 1, int(cx + rad * 1.6) + 2
    y0, y1 = int(cy - rad * 1.6) - 1, int(cy + rad * 1.6) + 2
    x0, y0 = max(x0, 0), max(y0, 0)
    x1, y1 = min(x1, ink.shape[1]), min(y1, ink.shape[0])
    if x1 <= x0 or y1 <= y0:
        return
    yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float32)
    dx, dy = (xx + 0.5 - cx) / rad, (yy + 0.5 - cy) / rad
    r = np.sqrt(dx * dx + dy * dy)
    inside = np.clip((1.0 - r) * rad, 0, 1)  # anti-aliased edge
    facing = dx * math.cos(light_dir) + dy * math.sin(light_dir)
    depth = np.clip(1.0 - r, 0, 1)
    dark = inside * strength * np.clip(0.35 + 0.65 * depth - lit * facing * 0.6, 0, 1)
    bright = inside * np.clip(-facing, 0, 1) * lit
    ox, oy = dx - 0.5 * math.cos(light_dir), dy - 0.5 * math.sin(light_dir)
    shadow = np.clip(1.15 - np.sqrt(ox * ox + oy * oy), 0, 1) * (1 - inside) * 0.5 * lit
    win = ink[y0:y1, x0:x1]
    np.maximum(win, dark + shadow, out=win)
    rw = rim[y0:y1, x0:x1]
    np.maximum(rw, bright, out=rw)


def _ink_map(grid, rng, style, fill, dot_radius, missing, jitter, cone=False):
    """Mark coverage in symbol space (float32, 0..1) with a margin of 2 modules, plus rim map."""
    rows, cols = len(grid), len(grid[0])
    margin = 2 * MOD
    h, w = rows * MOD + 2 * margin, cols * MOD + 2 * margin
    ink = np.zeros((h, w), np.float32)
    rim = np.zeros((h, w), np.float32)
    shift = 3
    scale = 1 << shift
    light_dir = rng.uniform(0, 2 * math.pi)
    for r in range(rows):
        for c in range(cols):
            if not grid[r][c]:
                continue
            strength = rng.uniform(0.75, 1.0)
            cx = margin + (c + 0.5) * MOD
            cy = margin + (r + 0.5) * MOD
            if style == "dots":
                if rng.random() < missing:
                    continue
                cx += rng.gauss(0, jitter * MOD * 0.5)
                cy += rng.gauss(0, jitter * MOD * 0.5)
                rad = dot_radius * MOD * rng.uniform(0.9, 1.1)
                if cone:
                    _cone_dot(ink, rim, cx - 0.5, cy - 0.5, rad, strength, light_dir, cone)
                    continue
                centre = (int((cx - 0.5) * scale), int((cy - 0.5) * scale))
                cv2.circle(ink, centre, int(rad * scale), strength, -1, cv2.LINE_AA, shift)
                off = (int((cx - 0.5 + 0.25 * rad * math.cos(light_dir)) * scale),
                       int((cy - 0.5 + 0.25 * rad * math.sin(light_dir)) * scale))
                cv2.circle(rim, off, int(rad * 1.05 * scale), 1.0, max(1, int(0.18 * rad * scale)),
                           cv2.LINE_AA, shift)
            else:
                half = 0.5 * fill * MOD
                x0, y0 = cx - half - 0.5, cy - half - 0.5
                x1, y1 = cx + half - 0.5, cy + half - 0.5
                pts = np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]]) * scale
                cv2.fillConvexPoly(ink, pts.astype(np.int32), strength, cv2.LINE_AA, shift)
    if style != "dots":
        k = rng.choice([0, 3, 5])
        if k:
            ink = cv2.GaussianBlur(ink, (k, k), 0)
            ink = np.clip((ink - 0.5) * 2.2 + 0.5, 0, 1) * ink.max()
        if rng.random() < 0.4:  # laser hatch texture inside the marks
            yy = np.arange(h, dtype=np.float32)[:, None]
            hatch = 0.85 + 0.15 * np.sin(yy * rng.uniform(0.8, 2.0))
            ink *= hatch
    elif not cone:
        rim = np.clip(rim - ink, 0, 1)
    return ink, rim, margin


def _surface(rng, h, w, level, scale_px):
    """Brushed metal: anisotropic noise, gradient, vignetting, curvature shading, scratches."""
    lh, lw = max(8, h // 4), max(8, w // 4)
    noise = np.random.default_rng(rng.randrange(1 << 30)).standard_normal((lh, lw)).astype(np.float32)
    length = rng.randrange(5, 41) | 1
    kernel = np.zeros((length, length), np.float32)
    kernel[length // 2, :] = 1.0 / length
    angle = rng.uniform(0, 180)
    rot = cv2.getRotationMatrix2D((length / 2 - 0.5, length / 2 - 0.5), angle, 1.0)
    kernel = cv2.warpAffine(kernel, rot, (length, length))
    kernel /= max(kernel.sum(), 1e-6)
    brushed = cv2.filter2D(noise, -1, kernel)
    brushed = cv2.resize(brushed, (w, h), interpolation=cv2.INTER_LINEAR)
    surf = (level + brushed * rng.uniform(3, 25)).astype(np.float32)
    yy = (np.arange(h, dtype=np.float32)[:, None] + 0.5)
    xx = (np.arange(w, dtype=np.float32)[None, :] + 0.5)
    ga = rng.uniform(0, 2 * math.pi)
    surf += (np.cos(ga) * (xx / w - 0.5) + np.sin(ga) * (yy / h - 0.5)) * rng.uniform(0, 90)
    if rng.random() < 0.5:  # cylinder shading of a ring or bent piece
        ca = rng.uniform(0, math.pi)
        t = np.cos(ca) * (xx / w - 0.5) + np.sin(ca) * (yy / h - 0.5)
        surf *= 1.0 - rng.uniform(0.1, 0.5) * (2 * t) ** 2
    vig = rng.uniform(0, 0.5)
    surf *= 1.0 - vig * (((xx / w - 0.5) ** 2 + (yy / h - 0.5) ** 2) * 2)
    for _ in range(rng.randrange(0, 12)):
        p0 = (rng.randrange(w), rng.randrange(h))
        a = rng.uniform(0, 2 * math.pi)
        ln = rng.uniform(0.05, 0.8) * max(w, h)
        p1 = (int(p0[0] + ln * math.cos(a)), int(p0[1] + ln * math.sin(a)))
        cv2.line(surf, p0, p1, float(level + rng.uniform(-80, 60)),
                 rng.choice([1, 1, 2, max(1, int(scale_px * 0.3))]), cv2.LINE_AA)
    for _ in range(rng.randrange(0, 3)):  # hallmark-like text
        text = "".join(rng.choice("AU585750925SILVRK0123456789") for _ in range(rng.randrange(2, 6)))
        org = (rng.randrange(w), rng.randrange(h))
        cv2.putText(surf, text, org, rng.choice([0, 1, 2, 3, 4]), rng.uniform(0.8, 3.5) * w / 1000,
                    float(level + rng.choice([-1, 1]) * rng.uniform(30, 90)),
                    rng.randrange(1, 6), cv2.LINE_AA)
    if rng.random() < 0.3:  # edge of the piece
        a = rng.uniform(0, 2 * math.pi)
        d = rng.uniform(0.3, 0.5)
        side = np.cos(a) * (xx / w - 0.5) + np.sin(a) * (yy / h - 0.5) > d
        surf = np.where(side, np.float32(rng.uniform(5, 60)) + brushed * 5, surf)
    return surf


# Materials of the varied scenes: grey level ranges (dark-on-light, light-on-dark), brushing
# amplitude, fine grain and how mirror-like the surface is (broad reflection bands).
MATERIALS = {
    "steel": ((95, 200), (35, 110), (6, 25), (1, 5), 0.3),
    "silver": ((140, 235), (45, 120), (3, 15), (1, 4), 0.6),
    "gold": ((110, 210), (40, 110), (3, 18), (1, 4), 0.5),
    "rose_gold": ((100, 195), (40, 105), (3, 18), (1, 4), 0.5),
    "white_gold": ((140, 230), (45, 120), (3, 15), (1, 4), 0.6),
    "platinum": ((115, 205), (40, 110), (3, 14), (1, 4), 0.5),
    "polished": ((120, 235), (25, 100), (0, 4), (0, 2), 1.0),
    "matte": ((90, 200), (40, 110), (0, 5), (4, 14), 0.0),
    "paper": ((175, 245), (175, 245), (0, 2), (2, 8), 0.0),
}


def _varied_surface(vr, h, w, material, light, module_px):
    """Metal or paper of a given material: brushing, grain, mirror reflections of the room."""
    lo_hi, dark, brush, grain, mirror = MATERIALS[material]
    level = vr.uniform(*(dark if light else lo_hi))
    gen = np.random.default_rng(vr.randrange(1 << 30))
    yy = (np.arange(h, dtype=np.float32)[:, None] + 0.5) / h - 0.5
    xx = (np.arange(w, dtype=np.float32)[None, :] + 0.5) / w - 0.5
    surf = np.full((h, w), level, np.float32)
    amp = vr.uniform(*brush)
    if amp > 0.5:
        lh, lw = max(8, h // 4), max(8, w // 4)
        noise = gen.standard_normal((lh, lw)).astype(np.float32)
        length = vr.randrange(5, 41) | 1
        kernel = np.zeros((length, length), np.float32)
        kernel[length // 2, :] = 1.0 / length
        rot = cv2.getRotationMatrix2D((length / 2 - 0.5, length / 2 - 0.5), vr.uniform(0, 180), 1.0)
        kernel = cv2.warpAffine(kernel, rot, (length, length))
        brushed = cv2.filter2D(noise, -1, kernel / max(kernel.sum(), 1e-6))
        surf += cv2.resize(brushed, (w, h), interpolation=cv2.INTER_LINEAR) * amp * 3
    g = vr.uniform(*grain)
    if g > 0.5:
        fine = gen.standard_normal((h, w)).astype(np.float32)
        surf += cv2.GaussianBlur(fine, (0, 0), vr.uniform(0.5, 1.5)) * g * 2
    if mirror > 0 and vr.random() < mirror:  # a polished piece mirrors the room: broad soft bands
        for _ in range(vr.randrange(1, 4)):
            a = vr.uniform(0, math.pi)
            t = math.cos(a) * xx + math.sin(a) * yy - vr.uniform(-0.5, 0.5)
            width = vr.uniform(0.03, 0.3)
            surf += np.exp(-(t / width) ** 2) * vr.uniform(-1, 1) * level * vr.uniform(0.2, 0.8)
    ga = vr.uniform(0, 2 * math.pi)
    surf += (math.cos(ga) * xx + math.sin(ga) * yy) * vr.uniform(0, 80)
    vig = vr.uniform(0, 0.5)
    surf *= 1.0 - vig * ((xx ** 2 + yy ** 2) * 2)
    if material != "paper":
        for _ in range(vr.randrange(0, 8)):
            p0 = (vr.randrange(w), vr.randrange(h))
            a = vr.uniform(0, 2 * math.pi)
            ln = vr.uniform(0.05, 0.8) * max(w, h)
            p1 = (int(p0[0] + ln * math.cos(a)), int(p0[1] + ln * math.sin(a)))
            cv2.line(surf, p0, p1, float(level + vr.uniform(-70, 70)),
                     vr.choice([1, 1, 2, max(1, int(module_px * 0.3))]), cv2.LINE_AA)
    return surf, level


def _band(vr, quad, fw, fh, rows, module_px):
    """A narrow curved item (ring shank) along the symbol's long side: mask of the band and
    shading across it. The band leaves 0.5-3 modules beside the symbol."""
    p = quad.astype(np.float64)
    along = (p[1] - p[0]) / max(np.linalg.norm(p[1] - p[0]), 1e-6)
    normal = np.array([-along[1], along[0]])
    centre = p.mean(axis=0)
    half = 0.5 * np.linalg.norm(p[3] - p[0]) + vr.uniform(0.5, 3.0) * module_px
    yy, xx = np.mgrid[0:fh, 0:fw].astype(np.float32)
    d = (xx + 0.5 - centre[0]) * normal[0] + (yy + 0.5 - centre[1]) * normal[1]
    d = d / half
    inside = np.clip((1.0 - np.abs(d)) * half / max(1.0, vr.uniform(0.5, 2.5)), 0, 1)
    shade = 1.0 - vr.uniform(0.2, 0.7) * np.clip(d + vr.uniform(-0.3, 0.3), -1, 1) ** 2
    return inside.astype(np.float32), shade.astype(np.float32)


def _ring_light(vr, frame, fw, fh, quad, module_px):
    """Reflection of a ring light: a broken ellipse of LED segments, often across the symbol."""
    layer = np.zeros((fh, fw), np.float32)
    near = vr.random() < 0.6
    cx = quad[:, 0].mean() + vr.uniform(-1, 1) * module_px * 8 if near else vr.uniform(0, fw)
    cy = quad[:, 1].mean() + vr.uniform(-1, 1) * module_px * 8 if near else vr.uniform(0, fh)
    ax = vr.uniform(0.1, 0.6) * min(fw, fh)
    ay = ax * vr.uniform(0.4, 1.0)
    angle = vr.uniform(0, 180)
    thick = max(1, int(vr.uniform(0.3, 2.0) * module_px))
    segments = vr.choice([1, 8, 12, 16, 24])
    if segments == 1:
        cv2.ellipse(layer, (int(cx), int(cy)), (int(ax), int(ay)), angle, 0, 360, 1.0, thick, cv2.LINE_AA)
    else:
        step = 360.0 / segments
        duty = vr.uniform(0.3, 0.8)
        for k in range(segments):
            cv2.ellipse(layer, (int(cx), int(cy)), (int(ax), int(ay)), angle, k * step,
                        k * step + step * duty, 1.0, thick, cv2.LINE_AA)
    layer = cv2.GaussianBlur(layer, (0, 0), vr.uniform(0.5, 2.5))
    peak = vr.uniform(200, 320)
    return frame * (1 - layer) + layer * peak


def _specular_blobs(vr, frame, fw, fh, quad, module_px):
    """Small saturated highlights with fairly hard edges, some right on the symbol."""
    layer = np.zeros((fh, fw), np.float32)
    for _ in range(vr.randrange(1, 6)):
        if vr.random() < 0.6:
            cx = quad[:, 0].mean() + vr.uniform(-0.7, 0.7) * np.ptp(quad[:, 0])
            cy = quad[:, 1].mean() + vr.uniform(-0.7, 0.7) * np.ptp(quad[:, 1])
        else:
            cx, cy = vr.uniform(0, fw), vr.uniform(0, fh)
        ax = max(1.0, vr.uniform(0.2, 2.0) * module_px)
        ay = max(1.0, ax * vr.uniform(0.2, 1.0))
        cv2.ellipse(layer, (int(cx), int(cy)), (int(ax), int(ay)), vr.uniform(0, 180), 0, 360,
                    1.0, -1, cv2.LINE_AA)
    layer = cv2.GaussianBlur(layer, (0, 0), vr.uniform(0.4, 2.0))
    return frame * (1 - layer) + layer * vr.uniform(250, 330)


def _varied_disc(vr, frame, fw, fh, quad, module_px):
    """Eyepiece disc of any size and position that holds the symbol, dark noisy surround."""
    ccx, ccy = quad[:, 0].mean(), quad[:, 1].mean()
    need = max(np.hypot(quad[:, 0] - ccx, quad[:, 1] - ccy)) + vr.uniform(0.5, 2.5) * module_px
    radius = max(need * 1.02, vr.uniform(0.2, 0.8) * min(fw, fh))
    ang = vr.uniform(0, 2 * math.pi)
    off = vr.uniform(0, 1) * max(0.0, radius - need)
    ecx, ecy = ccx + off * math.cos(ang), ccy + off * math.sin(ang)
    mask = np.zeros((fh, fw), np.float32)
    cv2.circle(mask, (int(ecx), int(ecy)), int(radius), 1.0, -1, cv2.LINE_AA)
    mask = cv2.GaussianBlur(mask, (0, 0), vr.uniform(0.5, 12))
    outside = np.full((fh, fw), vr.uniform(0, 30), np.float32)
    if vr.random() < 0.3:  # a faint halo at the rim
        halo = np.zeros((fh, fw), np.float32)
        cv2.circle(halo, (int(ecx), int(ecy)), int(radius), 1.0, max(2, int(radius * 0.05)), cv2.LINE_AA)
        outside += cv2.GaussianBlur(halo, (0, 0), radius * 0.03 + 1) * vr.uniform(20, 80)
    return frame * mask + outside * (1 - mask)


def _defocus(frame, radius):
    k = int(math.ceil(radius)) * 2 + 1
    kernel = np.zeros((k, k), np.float32)
    cv2.circle(kernel, (k // 2, k // 2), max(1, int(round(radius))), 1.0, -1, cv2.LINE_AA)
    return cv2.filter2D(frame, -1, kernel / kernel.sum())


def _symbol_quad(rng, frame_w, frame_h, rows, cols, hard, skew_share=0.5):
    """Homography from symbol space (edge convention, no margin) to the frame, plus bend."""
    short = min(frame_w, frame_h)
    aspect = cols / rows
    # module size: symbol side 10-70 % of the short side, and at least about 20 px after scaling
    work_scale = min(1.0, 600 / max(frame_w, frame_h))
    min_side = max(0.10 * short, 22 / work_scale)
    max_side = 0.70 * short
    side = math.exp(rng.uniform(math.log(min_side), math.log(max_side)))
    if aspect > 1:
        sw, sh = side * min(aspect, 2.9) * rng.uniform(0.95, 1.05), side * rng.uniform(0.95, 1.05)
        sw = min(sw, 0.92 * frame_w)
        sh = sw / aspect * rng.uniform(0.9, 1.15)
    else:
        sw = sh = side
    angle = rng.uniform(0, 2 * math.pi)
    tilt = rng.uniform(0, 0.25 if hard else 0.12)
    base = np.array([[0, 0], [sw, 0], [sw, sh], [0, sh]], np.float64) - [sw / 2, sh / 2]
    # perspective: squeeze one side
    ta = rng.uniform(0, 2 * math.pi)
    dirv = np.array([math.cos(ta), math.sin(ta)])
    proj = base @ dirv / max(sw, sh)
    base = base * (1 + tilt * proj)[:, None]
    # a tilted, curved piece: each corner moves on its own as well
    skew = rng.uniform(0, 0.14 if hard else 0.07) if rng.random() < skew_share else 0.0
    base = base + np.array([[rng.uniform(-skew, skew) * min(sw, sh) for _ in range(2)]
                            for _ in range(4)])
    rot = np.array([[math.cos(angle), -math.sin(angle)], [math.sin(angle), math.cos(angle)]])
    pts = base @ rot.T
    ext = np.abs(pts).max(axis=0)
    fit = min(1.0, (frame_w / 2 - 6) / ext[0], (frame_h / 2 - 6) / ext[1])
    pts *= fit
    ext *= fit
    cx = rng.uniform(ext[0] + 4, frame_w - ext[0] - 4) if frame_w > 2 * ext[0] + 8 else frame_w / 2
    cy = rng.uniform(ext[1] + 4, frame_h - ext[1] - 4) if frame_h > 2 * ext[1] + 8 else frame_h / 2
    return pts + [cx, cy]


def render_scene(rng: random.Random, hard=False, negative=False, symbol_type=None,
                 frame_size=None, light_share=0.12, skew_share=0.5, vary=0.0):
    """One scene. Returns dict with 'work' (uint8 working image), 'quad' (4x2, working pixels,
    canonical order) or None, 'grid', 'type', 'module_px' (working pixels), 'light' (light marks
    on dark metal; `light_share` of the scenes). `skew_share` of the scenes have corners moved
    on their own. `vary` of the scenes are drawn from wider ranges (material, lighting, polarity,
    eyepiece disc, curved narrow items, cone-shaped dots, optics); with 0 the scenes are exactly
    those of the default ranges."""
    vr = random.Random(rng.randrange(1 << 30)) if vary > 0 else None
    v = vr is not None and vr.random() < vary
    grid, stype, text = ecc200.random_symbol(rng, symbol_type)
    rows, cols = len(grid), len(grid[0])
    fw, fh = frame_size or rng.choice(FRAME_SIZES)
    if frame_size is None and rng.random() < 0.15:
        fw = fh = rng.randrange(300, 900)
    # Large frames are simulated at a lower resolution: the working image is at most 600 px
    # anyway, and this keeps generation fast enough to feed training.
    sim = min(1.0, 960.0 / max(fw, fh))
    fw, fh = int(round(fw * sim)), int(round(fh * sim))
    polarity_light = rng.random() < light_share
    level = rng.uniform(40, 120) if polarity_light else rng.uniform(100, 225)

    material = None
    if v:
        material = vr.choice(list(MATERIALS))
        polarity_light = material != "paper" and vr.random() < max(light_share, 0.35)

    quad = _symbol_quad(rng, fw, fh, rows, cols, hard, skew_share)
    if v and vr.random() < 0.3:  # larger modules than the default range reaches
        centre = quad.mean(axis=0)
        grow = vr.uniform(1.0, 1.3)
        grown = centre + (quad - centre) * grow
        if grown[:, 0].min() > 4 and grown[:, 1].min() > 4 and grown[:, 0].max() < fw - 4 \
                and grown[:, 1].max() < fh - 4:
            quad = grown
    module_px = math.dist(quad[0], quad[1]) / cols
    if v:
        surf, level = _varied_surface(vr, fh, fw, material, polarity_light, module_px)
    else:
        surf = _surface(rng, fh, fw, level, module_px)

    style = "dots" if rng.random() < 0.3 else "engraved"
    fill = rng.uniform(0.8, 1.05)
    cone = False
    if v:
        style = "dots" if material != "paper" and vr.random() < 0.35 else "engraved"
        cone = vr.uniform(0.3, 1.0) if style == "dots" and vr.random() < 0.6 else False
        if material == "paper":
            fill = vr.uniform(0.9, 1.05)
    ink, rim, margin = _ink_map(grid, rng, style, fill, rng.uniform(0.30, 0.48),
                                rng.uniform(0, 0.03), rng.uniform(0, 0.12), cone)

    if negative and rng.random() < 0.5:
        # cut-off fragment: keep only a corner piece of the marks
        hh, ww = ink.shape
        keep = np.zeros_like(ink)
        y0, x0 = rng.randrange(hh // 2), rng.randrange(ww // 2)
        keep[y0:y0 + hh // 3, x0:x0 + ww // 3] = 1
        ink *= keep
        rim *= keep
    elif negative:
        ink[:] = 0
        rim[:] = 0

    # Symbol space (edge convention, origin at the module area's corner) -> frame.
    src = np.array([[0, 0], [cols * MOD, 0], [cols * MOD, rows * MOD], [0, rows * MOD]], np.float32)
    hom = cv2.getPerspectiveTransform(src, quad.astype(np.float32))
    inv = np.linalg.inv(hom)
    bend = rng.uniform(-0.35, 0.35) * MOD if (rng.random() < 0.3) else 0.0
    band = v and material != "paper" and stype == 2 and vr.random() < 0.5
    wrap = 0.0
    if band:  # 8x32 along a ring's shank: rows bend, modules narrow towards the ends
        bend = vr.uniform(-1.2, 1.2) * MOD
        wrap = vr.uniform(0.4, 2.0)
    x0 = int(max(0, quad[:, 0].min() - 3 * module_px - 4))
    x1 = int(min(fw, quad[:, 0].max() + 3 * module_px + 4))
    y0 = int(max(0, quad[:, 1].min() - 3 * module_px - 4))
    y1 = int(min(fh, quad[:, 1].max() + 3 * module_px + 4))
    py = np.arange(y0, y1, dtype=np.float64)[:, None] + 0.5  # pixel centres, edge convention
    px = np.arange(x0, x1, dtype=np.float64)[None, :] + 0.5
    den = inv[2, 0] * px + inv[2, 1] * py + inv[2, 2]
    sx = (inv[0, 0] * px + inv[0, 1] * py + inv[0, 2]) / den
    sy = (inv[1, 0] * px + inv[1, 1] * py + inv[1, 2]) / den
    if wrap > 0:
        t = (sx / (cols * MOD) - 0.5) * 2 * math.sin(wrap / 2)
        sx = (0.5 + np.arcsin(np.clip(t, -1, 1)) / wrap) * cols * MOD
    u = np.clip(sx / (cols * MOD), 0, 1)
    sy = sy - bend * 4 * u * (1 - u)
    mapx = (sx + margin - 0.5).astype(np.float32)
    mapy = (sy + margin - 0.5).astype(np.float32)
    # area-average the 10 px/module ink when modules are small in the frame
    shrink = module_px / MOD
    ink_s, rim_s = ink, rim
    if shrink < 0.5:
        k = int(min(9, 0.5 / shrink)) | 1
        ink_s = cv2.blur(ink, (k, k))
        rim_s = cv2.blur(rim, (k, k))
    a = cv2.remap(ink_s, mapx, mapy, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    b = cv2.remap(rim_s, mapx, mapy, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)

    contrast = rng.uniform(12, 120) if hard else rng.uniform(35, 130)
    if v:
        contrast = vr.uniform(80, 170) if material == "paper" else vr.uniform(15, 140)
    patch = surf[y0:y1, x0:x1]
    if polarity_light:
        patch += a * contrast
    else:
        # deep scratches and vignetting can take the metal below 0; a root of that is NaN, which
        # the blur spreads into a black blot
        patch -= a * contrast * np.sqrt(np.maximum(patch, 0) / max(level, 1))
    patch += b * contrast * rng.uniform(0.0, 0.8)
    frame = surf
    if band:
        inside, shade = _band(vr, quad, fw, fh, rows, module_px)
        surround = vr.uniform(3, 60) if vr.random() < 0.8 else vr.uniform(150, 230)
        frame = frame * shade * inside + np.float32(surround) * (1 - inside)

    # glare
    n_glare = rng.choice([0, 0, 1, 1, 2, 3]) if hard else rng.choice([0, 0, 0, 1])
    for _ in range(n_glare):
        gl = np.zeros((fh // 4 + 1, fw // 4 + 1), np.float32)
        near = rng.random() < 0.6
        cx = (quad[:, 0].mean() + rng.uniform(-1, 1) * module_px * cols * 0.6) if near else rng.uniform(0, fw)
        cy = (quad[:, 1].mean() + rng.uniform(-1, 1) * module_px * rows * 0.6) if near else rng.uniform(0, fh)
        ax = rng.uniform(0.5, 4 if hard else 2) * module_px
        ay = ax * rng.uniform(0.15, 1.0)
        cv2.ellipse(gl, (int(cx / 4), int(cy / 4)), (max(1, int(ax / 4)), max(1, int(ay / 4))),
                    rng.uniform(0, 180), 0, 360, 1.0, -1)
        gl = cv2.GaussianBlur(gl, (0, 0), max(0.6, ax / 16))
        gl = cv2.resize(gl, (fw, fh), interpolation=cv2.INTER_LINEAR)
        frame = cv2.addWeighted(frame, 1.0, frame * gl, -1.0, 0) + gl * np.float32(rng.uniform(240, 300))

    if v and vr.random() < 0.35:
        frame = _ring_light(vr, frame, fw, fh, quad, module_px)
    if v and vr.random() < 0.45:
        frame = _specular_blobs(vr, frame, fw, fh, quad, module_px)

    # eyepiece disc
    if v:
        if vr.random() < 0.4:
            frame = _varied_disc(vr, frame, fw, fh, quad, module_px)
    elif rng.random() < 0.4:
        mask = np.zeros((fh, fw), np.float32)
        ccx, ccy = quad[:, 0].mean(), quad[:, 1].mean()
        need = max(np.hypot(quad[:, 0] - ccx, quad[:, 1] - ccy)) + 2 * module_px
        radius = max(need * 1.05, rng.uniform(0.35, 0.6) * min(fw, fh))
        ecx = ccx + rng.uniform(-1, 1) * max(0, radius - need)
        ecy = ccy + rng.uniform(-1, 1) * max(0, radius - need)
        cv2.circle(mask, (int(ecx), int(ecy)), int(radius), 1.0, -1, cv2.LINE_AA)
        mask = cv2.GaussianBlur(mask, (0, 0), rng.uniform(1, 8))
        outside = rng.uniform(2, 35) if rng.random() < 0.8 else rng.uniform(200, 250)
        frame = frame * mask + np.float32(outside) * (1 - mask)

    # optics and sensor
    sigma = rng.uniform(0, 0.6 if hard else 0.3) * module_px
    if sigma > 0.3:
        frame = cv2.GaussianBlur(frame, (0, 0), sigma)
    if rng.random() < (0.25 if hard else 0.1):
        ln = int(rng.uniform(2, 0.5 * module_px + 3)) | 1
        k = np.zeros((ln, ln), np.float32)
        k[ln // 2, :] = 1.0 / ln
        rot = cv2.getRotationMatrix2D((ln / 2 - 0.5, ln / 2 - 0.5), rng.uniform(0, 180), 1.0)
        k = cv2.warpAffine(k, rot, (ln, ln))
        frame = cv2.filter2D(frame, -1, k / max(k.sum(), 1e-6))
    noise = rng.uniform(0, 12 if hard else 6)
    if v:
        if vr.random() < 0.25:
            frame = _defocus(frame, vr.uniform(0.2, 0.6) * module_px)
        frame = np.clip(frame, 0, 255)
        frame = frame + np.sqrt(frame) * np.float32(vr.uniform(0, 0.8)) * \
            np.random.default_rng(vr.randrange(1 << 30)).standard_normal(frame.shape).astype(np.float32)
        noise = vr.uniform(0, 14)
    if noise > 0.5:
        n = np.empty(frame.shape, np.float32)
        cv2.setRNGSeed(rng.randrange(1 << 30))
        cv2.randn(n, 0.0, noise)
        frame = frame + n
    frame = np.clip(frame, 0, 255).astype(np.uint8)
    if v and vr.random() < 0.2:  # the camera's own scaler
        f = vr.uniform(0.5, 0.9)
        small = cv2.resize(frame, (max(8, int(fw * f)), max(8, int(fh * f))), interpolation=cv2.INTER_AREA)
        frame = cv2.resize(small, (fw, fh), interpolation=cv2.INTER_LINEAR)
    jpeg = rng.random() < 0.8
    q = rng.randrange(40 if hard else 60, 96) if jpeg else 0
    if v:
        jpeg, q = vr.random() < 0.85, vr.randrange(20, 96)
    if jpeg:
        ok, buf = cv2.imencode(".jpg", frame, [cv2.IMWRITE_JPEG_QUALITY, q])
        frame = cv2.imdecode(buf, cv2.IMREAD_GRAYSCALE)

    work, sx_, sy_ = ports.downscale_working(frame)
    quad_w = quad / np.array([sx_, sy_])
    return {
        "work": work,
        "quad": None if negative else quad_w.astype(np.float32),
        "grid": np.array(grid, np.uint8),
        "type": stype,
        "text": text,
        "module_px": module_px / sx_,
        "style": style,
        "light": polarity_light,
        "material": material,
    }


if __name__ == "__main__":
    import sys
    rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    for i in range(12):
        s = render_scene(rng, hard=i % 2 == 1, negative=i == 11)
        img = cv2.cvtColor(s["work"], cv2.COLOR_GRAY2BGR)
        if s["quad"] is not None:
            for k, p in enumerate(s["quad"]):
                cv2.circle(img, (int(p[0]), int(p[1])), 3, [(0, 0, 255), (0, 255, 0), (255, 0, 0), (0, 255, 255)][k], -1)
        cv2.imwrite(f"/tmp/scene_{i}.png", img)
        print(i, s["work"].shape, s["type"], round(s["module_px"], 2))
