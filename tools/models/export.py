"""Exports trained weights to the two ONNX files the scanner embeds and checks them.

  /usr/bin/python3 export.py --corner runs/corner/final.pt --grid runs/grid/final.pt

Writes resources/models/jewel_corner_mv3.onnx and jewel_grid_cnn.onnx (IR 8, opset 17, fixed
names and shapes), checks that OpenCV's dnn module reads each from memory and matches torch on
32 rendered inputs, and writes the golden fixture used by tests/vision.
"""

import argparse
import json
import os
import random

import cv2
import numpy as np
import onnx
import torch

import data
import models
import onnx_fix

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
MODEL_DIR = os.path.join(ROOT, "resources", "models")
GOLDEN_DIR = os.path.join(ROOT, "tests", "data", "vision", "models")

SPECS = {
    "corner": ("jewel_corner_mv3.onnx", "input_image", 192, ["corner_coords", "corner_conf"]),
    "grid": ("jewel_grid_cnn.onnx", "rectified_patch", 128,
             ["shape_logits", "grid_14x14", "grid_16x16", "grid_8x32"]),
}


def load_weights(path):
    state = torch.load(path, map_location="cpu")
    return state["model"] if "model" in state else state


def export(kind, weights):
    name, input_name, size, outputs = SPECS[kind]
    net = models.CornerNet() if kind == "corner" else models.GridNet()
    net.load_state_dict(load_weights(weights))
    net.eval()
    wrapper = (models.CornerNetExport if kind == "corner" else models.GridNetExport)(net).eval()
    path = os.path.join(MODEL_DIR, name)
    os.makedirs(MODEL_DIR, exist_ok=True)
    torch.onnx.export(wrapper, torch.zeros(1, 1, size, size), path, input_names=[input_name],
                      output_names=outputs, opset_version=17, do_constant_folding=True)
    wrapper.eval()  # export restores the caller's mode; make sure torch references are eval
    model = onnx_fix.inline_identity_initializers(onnx.load(path))
    model.ir_version = 8
    onnx.checker.check_model(model)
    assert model.ir_version == 8 and [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] == [17]
    onnx.save(model, path)
    return wrapper, path


def inputs(kind, n, seed):
    rng = random.Random(seed)
    xs = []
    while len(xs) < n:
        if kind == "corner":
            xs.append(data.corner_sample(rng)["x"])
        else:
            xs.extend(s["x"] for s in data.grid_samples(rng, count=2))
    return [x.astype(np.float32)[None, None] / 255.0 for x in xs[:n]]


def check_opencv(kind, wrapper, path, seed=777):
    _, input_name, size, outputs = SPECS[kind]
    buf = np.frombuffer(open(path, "rb").read(), np.uint8)
    net = cv2.dnn.readNetFromONNX(buf)
    net.setPreferableBackend(cv2.dnn.DNN_BACKEND_OPENCV)
    net.setPreferableTarget(cv2.dnn.DNN_TARGET_CPU)
    worst = 0.0
    for x in inputs(kind, 32, seed):
        net.setInput(x, input_name)
        got = net.forward(outputs)
        with torch.no_grad():
            ref = wrapper(torch.from_numpy(x))
        for g, r in zip(got, ref):
            assert g.shape == tuple(r.shape), (g.shape, r.shape)
            worst = max(worst, float(np.abs(g - r.numpy()).max()))
    assert worst <= 1e-4, f"{kind}: OpenCV differs from torch by {worst}"
    return worst


def write_golden(kind, wrapper, seed=4711):
    _, input_name, size, outputs = SPECS[kind]
    x = inputs(kind, 1, seed)[0]
    img = np.rint(x[0, 0] * 255).astype(np.uint8)
    os.makedirs(GOLDEN_DIR, exist_ok=True)
    cv2.imwrite(os.path.join(GOLDEN_DIR, f"{kind}_input.png"), img)
    with torch.no_grad():
        ref = wrapper(torch.from_numpy(img.astype(np.float32)[None, None] / 255.0))
    out = {n: [float(v) for v in r.numpy().ravel()] for n, r in zip(outputs, ref)}
    with open(os.path.join(GOLDEN_DIR, f"{kind}_outputs.json"), "w") as f:
        json.dump(out, f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corner")
    ap.add_argument("--grid")
    args = ap.parse_args()
    cv2.setNumThreads(1)
    for kind, weights in (("corner", args.corner), ("grid", args.grid)):
        if not weights:
            continue
        wrapper, path = export(kind, weights)
        worst = check_opencv(kind, wrapper, path)
        write_golden(kind, wrapper)
        print(f"{kind}: {path} {os.path.getsize(path) / 1024:.0f} KiB, OpenCV vs torch max |d| {worst:.2e}")


if __name__ == "__main__":
    main()
