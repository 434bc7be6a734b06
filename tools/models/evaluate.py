"""Measures the exported models on a held-out seed (never used in training) with OpenCV's
dnn module, single-threaded, exactly as the scanner runs them.

  /usr/bin/python3 evaluate.py --seed 90001 --count 300 --corner-count 1000 > runs/eval.json
  /usr/bin/python3 evaluate.py --vary 1 ... > runs/eval_varied.json   # scenes from the wider ranges only
"""

import argparse
import json
import random
import time

import cv2
import numpy as np
import torch

import check_encoder
import data
import ports
import render
from export import MODEL_DIR, SPECS
from train import best_cyclic_start

SHAPE_DIMS = data.SHAPE_DIMS


def load(kind, model_dir=MODEL_DIR):
    name, input_name, size, outputs = SPECS[kind]
    net = cv2.dnn.readNetFromONNX(np.fromfile(f"{model_dir}/{name}", np.uint8))
    net.setPreferableBackend(cv2.dnn.DNN_BACKEND_OPENCV)
    net.setPreferableTarget(cv2.dnn.DNN_TARGET_CPU)

    def run(x_u8):
        net.setInput(x_u8.astype(np.float32)[None, None] / 255.0, input_name)
        return net.forward(outputs)
    return run


def grid_logit_score(logits, conf_logits, rows, cols):
    """Port of the detector's pattern check: (value, agreement)."""
    expected = []
    for c in range(cols):
        expected.append((0, c, c % 2 == 0, True))
        expected.append((rows - 1, c, True, True))
    for r in range(1, rows - 1):
        expected.append((r, 0, True, True))
        expected.append((r, cols - 1, (rows - 1 - r) % 2 == 0, True))
    if (rows, cols) == (8, 32):
        for r in range(1, 7):
            expected.append((r, 15, r % 2 == 1, False))
            expected.append((r, 16, True, False))
    light_timing = [(r, c) for r, c, dark, _ in expected
                    if not dark and (r == 0 or (c == cols - 1 and 1 <= r <= rows - 2))]
    if not light_timing or np.mean([logits[r, c] < 0 for r, c in light_timing]) < 0.35:
        return 0.0, 0.0
    agree = sum((logits[r, c] >= 0) == dark for r, c, dark, _ in expected)
    margin = sum(logits[r, c] if dark else -logits[r, c] for r, c, dark, border in expected if border)
    n = len(expected)
    q = float(np.mean(1 / (1 + np.exp(-conf_logits))))
    return 0.15 * margin / n + 4 * agree / n + 1.5 * q, agree / n


def choose_grid(outs):
    """runGridNet's choice of shape; returns (shape, logits, conf logits, agreement)."""
    l = outs[0].ravel()
    heads = [o.reshape(2, *d) for o, d in zip(outs[1:], SHAPE_DIMS)]
    j = 2 if l[2] > max(l[0], l[1]) else (1 if l[0] < l[1] else 0)
    value, agreement = grid_logit_score(heads[j][0], heads[j][1], *SHAPE_DIMS[j])
    if agreement < 0.85:
        best = value + 0.25 * l[j]
        for k in range(3):
            if k == j:
                continue
            v, a = grid_logit_score(heads[k][0], heads[k][1], *SHAPE_DIMS[k])
            if v + 0.25 * l[k] > best:
                best, j, agreement = v + 0.25 * l[k], k, a
    return j, heads[j][0], heads[j][1], agreement


# Mean side of the symbol in the 192x192 input: a 14x14 symbol under 20 px has modules of
# about one input pixel.
SIDE_BINS = (("under 20 px", 20.0), ("20-40 px", 40.0), ("40 px or more", float("inf")))


def eval_corner(run, seed, count, vary=0.0):
    res = {}
    # A fixed offset per set: str hashes change from one Python process to the next.
    for offset, (tag, hard, negative) in enumerate((("moderate", False, False), ("hard", True, False),
                                                    ("negative", None, True))):
        rng = random.Random(seed + 101 * (offset + 1))
        errs, accepted, good_accept, times = [], 0, 0, []
        by_side = {name: [0, 0] for name, _ in SIDE_BINS}
        for _ in range(count):
            s = data.corner_sample(rng, hard=hard, negative=negative, stage_b=False, vary=vary)
            t0 = time.perf_counter()
            coords, conf = run(s["x"])
            times.append(time.perf_counter() - t0)
            coords = np.clip(coords.reshape(4, 2), 0, 1)
            if not negative:
                # The detector tries every cyclic start, so errors count from the best one.
                t, v = best_cyclic_start(*(torch.from_numpy(np.asarray(a, np.float32))[None] for a in
                                           (coords, s["target"], s["valid"], s["wh"])))
                s["target"], s["valid"] = t[0].numpy(), v[0].numpy()
            conf = conf.ravel()
            ok = conf.mean() >= 0.5 and min(1.0, conf.min()) >= 0.4
            accepted += ok
            if not negative:
                e192 = np.linalg.norm((coords - s["target"]) * 192.0, axis=1)
                errs.extend(e192[s["valid"] > 0].tolist())
                epx = np.linalg.norm((coords - s["target"]) * s["wh"], axis=1)
                good_accept += ok and epx.max() <= s["module"]
                quad192 = s["target"] * 192.0
                side192 = np.linalg.norm(quad192 - np.roll(quad192, 1, 0), axis=1).mean()
                name = next(n for n, upper in SIDE_BINS if side192 < upper)
                by_side[name][0] += ok
                by_side[name][1] += 1
        r = {"samples": count, "accepted": accepted / count,
             "latency_ms_median": 1000 * float(np.median(times))}
        if not negative:
            r["median_corner_error_px192"] = float(np.median(errs))
            r["p90_corner_error_px192"] = float(np.percentile(errs, 90))
            r["accepted_within_1_module"] = good_accept / count
            r["accepted_by_side192"] = {n: {"samples": t, "accepted": a / max(t, 1)}
                                        for n, (a, t) in by_side.items()}
        res[tag] = r
    return res


def eval_grid(run, seed, count, records, vary=0.0):
    res = {}
    for tag, hard in (("moderate", False), ("hard", True)):
        rng = random.Random(seed + 17 + hard)
        correct = total = shape_ok = confident = decoded = decodable = 0
        light_correct = light_total = 0
        bins = np.zeros((10, 2))
        times = []
        for _ in range(count):
            s = render.render_scene(rng, hard=hard, vary=vary)
            grid, stype, mpx = s["grid"], s["type"], s["module_px"]
            starts = [0, 2] if stype == 2 else [0, 1, 2, 3]
            order = [0, 1, 2, 3]
            start = rng.choice(starts)
            order = order[start:] + order[:start]
            q = s["quad"] + np.array([[rng.gauss(0, 0.15 * mpx) for _ in range(2)] for _ in range(4)],
                                     np.float32)
            patch = ports.normalize_illumination(ports.rectify_patch(s["work"], q[order]))
            labels, _ = data._seen_labels(grid, order)
            t0 = time.perf_counter()
            outs = run(patch)
            times.append(time.perf_counter() - t0)
            shape_ok += int(np.argmax(outs[0].ravel()) == stype)
            head = outs[1 + stype].reshape(2, *SHAPE_DIMS[stype])
            right = (head[0] >= 0) == (labels > 0)
            correct += right.sum()
            total += right.size
            if s["light"]:
                light_correct += right.sum()
                light_total += right.size
            p = 1 / (1 + np.exp(-head[1].ravel()))
            idx = np.minimum((p * 10).astype(int), 9)
            np.add.at(bins, (idx, 0), 1)
            np.add.at(bins, (idx, 1), right.ravel())
            j, logits, _, agreement = choose_grid(outs)
            confident += agreement >= 0.72
            if s["text"] is not None:
                # Decoding needs the canonical start, which the detector reaches by trying all.
                patch0 = ports.normalize_illumination(ports.rectify_patch(s["work"], q))
                j0, logits0, conf0, agreement0 = choose_grid(run(patch0))
                decodable += 1
                if agreement0 >= 0.72:
                    bits = (logits0 >= 0).astype(np.uint8).tolist()
                    text = check_encoder.dmtx_read(bits, 6, 4) or check_encoder.dmtx_read(bits, 5, 2)
                    decoded += text is not None and text.endswith(s["text"])
                    records.append({"set": tag, "rows": len(bits), "cols": len(bits[0]),
                                    "text": s["text"], "bits": "".join(str(b) for r in bits for b in r),
                                    "conf": [round(float(v), 4) for v in
                                             (1 / (1 + np.exp(-conf0))).ravel()]})
                else:
                    records.append({"set": tag, "rows": 0, "cols": 0, "text": s["text"]})
        res[tag] = {
            "patches": count,
            "module_accuracy": correct / total,
            "module_accuracy_light_on_dark": light_correct / max(light_total, 1),
            "shape_accuracy": shape_ok / count,
            "confident_rate": confident / count,
            "decode_rate_libdmtx": decoded / max(decodable, 1),
            "latency_ms_median": 1000 * float(np.median(times)),
            "reliability": [{"bin": f"{k / 10:.1f}-{(k + 1) / 10:.1f}", "n": int(bins[k, 0]),
                             "right": round(float(bins[k, 1] / bins[k, 0]), 4) if bins[k, 0] else None}
                            for k in range(10)],
        }
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=90001)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--corner-count", type=int, default=0,
                    help="CornerNet samples per set (default --count); acceptance rates near the "
                         "targets need more than the patches do")
    ap.add_argument("--grids", default="runs/eval_grids.jsonl",
                    help="predicted grids for bench_soft_decode (the C++ soft decoder)")
    ap.add_argument("--models", default=MODEL_DIR, help="folder with the two .onnx files")
    ap.add_argument("--vary", type=float, default=0.0,
                    help="share of scenes from the renderer's wider ranges (0: the default set)")
    args = ap.parse_args()
    cv2.setNumThreads(1)
    records = []
    out = {"seed": args.seed, "vary": args.vary,
           "corner": eval_corner(load("corner", args.models), args.seed, args.corner_count or args.count,
                                 args.vary),
           "grid": eval_grid(load("grid", args.models), args.seed, args.count, records, args.vary)}
    with open(args.grids, "w") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
