"""Writes resources/models/MODEL_CARD.md from the evaluation output and the training logs.

  /usr/bin/python3 write_card.py runs/eval.json runs/soft_decode.txt [runs/eval_varied.json runs/soft_varied.txt]
  /usr/bin/python3 write_card.py --varied-only runs/eval_varied.json runs/soft_varied.txt

The second form only replaces the section on randomised scenes in the existing card.
"""

import json
import os
import re
import subprocess
import sys

from export import MODEL_DIR


# Last log lines of earlier runs, whose logs are not kept with the sources.
RECORDED = {
    "runs/corner.log":
        "step 1150 t=47.8m lr=4.82e-04 seen=5456 coord=60.3181 heat=5.0290 conf=0.0218 med192=43.3366",
    "runs/corner2.log":
        "step 3950 t=19.0m lr=1.05e-08 seen=10695 coord=12.5622 heat=3.0097 conf=0.4864 med192=5.0147",
    "runs/corner3.log":
        "step 10200 t=27.0m lr=1.40e-09 seen=17890 coord=8.4722 heat=2.7682 conf=0.4332 med192=3.3883",
    "runs/grid.log":
        "step 3700 t=73.9m lr=3.91e-09 seen=34615 ce=0.0713 module=0.8666 acc=0.8807 shape_acc=0.9742",
    "runs/grid2.log":
        "step 2200 t=26.9m lr=3.92e-08 seen=38951 ce=0.0566 module=0.8266 acc=0.8827 shape_acc=0.9760",
    "runs/corner4.log":
        "step 55700 t=95.0m lr=3.00e-10 seen=136869 coord=6.4667 heat=2.5909 conf=0.3285 med192=2.0680",
    "runs/grid3.log":
        "step 7750 t=79.0m lr=5.89e-07 seen=86078 ce=0.0340 module=0.6126 acc=0.9116 shape_acc=0.9869",
    "runs/grid5.log":
        "step 22800 t=102.4m lr=4.37e-05 seen=277660 ce=0.0328 module=0.3237 acc=0.9564 shape_acc=0.9870",
    "runs/corner6.log":
        "step 64550 t=102.3m lr=2.98e-05 seen=217312 coord=5.2569 heat=2.5274 conf=0.3059 med192=1.8467",
    "runs/corner8a.log":
        "step 59450 t=100.0m lr=3.29e-10 seen=247730 coord=5.7675 rel=0.8552 heat=2.5617 conf=0.3094 med192=1.7678",
    "runs/corner10.log":
        "step 35050 t=84.9m lr=9.70e-10 seen=220477 coord=4.6341 rel=0.7699 heat=2.5091 conf=0.3130 med192=1.6901",
}


def varied_section(path, soft_path):
    """Held-out figures on scenes drawn only from the renderer's wider ranges."""
    if not path or not os.path.exists(path):
        return ""
    ev = json.load(open(path))
    c, g = ev["corner"], ev["grid"]
    soft = open(soft_path).read().strip() if soft_path and os.path.exists(soft_path) else "not run"
    rows = "\n".join(
        f"| {t} | {c[t]['samples']} | {c[t]['accepted']:.1%} | "
        + (f"{c[t]['accepted_within_1_module']:.1%} |" if t != "negative" else "- |")
        for t in ("moderate", "hard", "negative"))
    grid_rows = "\n".join(
        f"| {t} | {g[t]['patches']} | {g[t]['module_accuracy']:.2%} | {g[t]['module_accuracy_light_on_dark']:.2%} | "
        f"{g[t]['shape_accuracy']:.1%} | {g[t]['decode_rate_libdmtx']:.1%} |" for t in ("moderate", "hard"))
    return f"""
## Held-out metrics on randomised scenes (seed {ev['seed']}, `evaluate.py --vary 1`)

Every scene drawn from the renderer's wider ranges (materials, ring light, glare blobs, discs,
narrow curved 8x32 items, cone-shaped dots, optics); the same measures as above.

| CornerNet set | Samples | Accepted | Accepted and every corner within 1 module |
|---|---|---|---|
{rows}

| GridNet set | Patches | Module accuracy | Light-on-dark patches only | Shape accuracy | Decoded (libdmtx) |
|---|---|---|---|---|---|
{grid_rows}

```
{soft}
```
"""


def last_step(log):
    if not os.path.exists(log):
        return RECORDED.get(log, "n/a")
    lines = [l for l in open(log) if l.startswith("step ")]
    return lines[-1].strip() if lines else "n/a"


VARIED_HEADING = "\n## Held-out metrics on randomised scenes"


def replace_varied(path, soft_path):
    card_path = os.path.join(MODEL_DIR, "MODEL_CARD.md")
    card = open(card_path).read()
    if VARIED_HEADING in card:
        card = card[:card.index(VARIED_HEADING)]
    with open(card_path, "w") as f:
        f.write(card + varied_section(path, soft_path))


def main():
    if sys.argv[1] == "--varied-only":
        replace_varied(sys.argv[2], sys.argv[3])
        return
    ev = json.load(open(sys.argv[1]))
    soft = open(sys.argv[2]).read().strip() if len(sys.argv) > 2 and os.path.exists(sys.argv[2]) else "not run"
    varied = varied_section(sys.argv[3] if len(sys.argv) > 3 else None, sys.argv[4] if len(sys.argv) > 4 else None)
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    c, g = ev["corner"], ev["grid"]
    sizes = {k: os.path.getsize(os.path.join(MODEL_DIR, f)) // 1024
             for k, f in (("corner", "jewel_corner_mv3.onnx"), ("grid", "jewel_grid_cnn.onnx"))}
    rel = lambda t: "\n".join(f"| {b['bin']} | {b['n']} | {b['right'] if b['right'] is not None else '-'} |"
                              for b in g[t]["reliability"])
    by_side = "\n".join(
        f"| {n} | {c['moderate']['accepted_by_side192'][n]['samples']} | "
        f"{c['moderate']['accepted_by_side192'][n]['accepted']:.1%} | "
        f"{c['hard']['accepted_by_side192'][n]['samples']} | {c['hard']['accepted_by_side192'][n]['accepted']:.1%} |"
        for n in c["moderate"]["accepted_by_side192"])
    text = f"""# Model card: jewel_corner_mv3.onnx and jewel_grid_cnn.onnx

Both models are made by `tools/models` (scripts at commit {commit}; exact commands and seeds in
`tools/models/README.md`). ONNX IR 8, opset 17, float32, static shapes; checked to load in
OpenCV 4.6's dnn module from memory and to match torch within 1e-4.

| Model | Input | Outputs | Size |
|---|---|---|---|
| jewel_corner_mv3.onnx | "input_image" 1x1x192x192 | "corner_coords" 1x4x2, "corner_conf" 1x4x1 (sigmoid inside) | {sizes['corner']} KiB |
| jewel_grid_cnn.onnx | "rectified_patch" 1x1x128x128 | "shape_logits" 1x3, "grid_14x14" 1x2x14x14, "grid_16x16" 1x2x16x16, "grid_8x32" 1x2x8x32 | {sizes['grid']} KiB |

## Training data

Rendered on the fly by `tools/models/render.py`, never stored: random UINs (and 20 % random
codewords) as 14x14, 16x16 (40 % with FNC1) and 8x32 ECC200 symbols (encoder checked with
libdmtx), 70 % laser-engraved and 30 % dot-peened, 12 % light-on-dark (30 % for GridNet since
its fourth run), brushed and curved metal
with scratches, hallmark text and piece edges, 0-3 glare spots, blur up to 0.6 module, motion
blur, noise up to sigma 12, JPEG 40-95, perspective up to 25 % (in half of the scenes since the fourth corner run
also each corner moved on its own by up to 7 % of the side, 14 % in hard scenes; in 75 % of the scenes in the fifth
corner run), row bend, the eyepiece disc in
40 % of frames, frames of 640x480, 800x600, 1280x720, 1920x1080 and square crops, then the
detector's downscale rule (longer side 600, INTER_AREA). Half of the scenes "hard" (full
ranges), half "moderate" (contrast >= 35, blur <= 0.3 module, noise <= 6, at most one glare).
CornerNet: 85 % positives, 15 % negatives (no symbol or a cut-off fragment); 70 % stage-A inputs,
30 % stage-B inputs (detection region, merged mode 0). GridNet: patches by the exact rectifyPatch
recipe from the true quad with corner jitter (sigma 0.15 module, 10 % at 0.4), all four starts for
squares, starts 0/2 for 8x32 (10 % upright, shape-only), 10 % mirrored, 60 % raw / 30 % merged /
10 % template-style sources, 5 % negative patches.

## Training

CPU only, on a machine shared with other jobs (8 cores, load well above 8 during training).
AdamW with a cosine schedule over each run's time budget; corner batch 32, grid batch 64; a
continued run takes the previous run's weights with a fresh optimiser and schedule.

- CornerNet, first run (seed 1, lr 2e-3, 2 torch threads, 2 render workers; symbol's own corner
  order; stopped here): `{last_step('runs/corner.log')}`
- CornerNet, second run (seed 3, from those weights, geometric corner order, lr 1.5e-3, 19 min):
  `{last_step('runs/corner2.log')}`
- CornerNet, third run (seed 5, from the second run's weights, lr 1e-3, 3 torch threads,
  1 render worker, 27 min): `{last_step('runs/corner3.log')}`
- GridNet, first run (seed 2, lr 2e-3, 1 torch thread, 1 render worker, 74 min):
  `{last_step('runs/grid.log')}`
- GridNet, second run (seed 6, from those weights, lr 1e-3, 3 torch threads, 1 render worker,
  27 min): `{last_step('runs/grid2.log')}`
- CornerNet, fourth run (seed 7, from the third run's weights, lr 1e-3, 2 torch threads,
  3 render workers (4 in its first 2 minutes), 95 min): `{last_step('runs/corner4.log')}`
- GridNet, third run (seed 8, from the second run's weights, lr 1.5e-3, 2 torch threads,
  3 render workers, 80 min; the 14x14 head replaced, see below): `{last_step('runs/grid3.log')}`
- GridNet, fourth run (`runs/grid5`; seed 12, from the third run's weights with the new polarity
  gate, 30 % light-on-dark scenes, lr 1.5e-3, 2 torch threads, 3 render workers, a 115-min
  schedule stopped at its 102-min checkpoint, learning rate then 3 % of its peak):
  `{last_step('runs/grid5.log')}`
- CornerNet, fifth run (`runs/corner6`, beside it; seed 13, from the fourth run's weights, corners
  moved on their own in 75 % of the scenes, lr 1e-3, 2 torch threads, 3 render workers, stopped
  the same way): `{last_step('runs/corner6.log')}`
- CornerNet, sixth run (`runs/corner8a`; seed 14, from the fifth run's weights, corner errors also
  measured against the confidence's tolerance, negatives' confidence loss doubled, lr 1e-3,
  1 torch thread, 3 render workers, its whole 100-min schedule):
  `{last_step('runs/corner8a.log')}`
- CornerNet, seventh run (`runs/corner10`; seed 15, from the sixth run's weights, each sample's
  loss taken at the cyclic start of the true quad that fits the prediction best, lr 1e-3,
  1 torch thread, 4 render workers, its whole 85-min schedule):
  `{last_step('runs/corner10.log')}`

The first two GridNet runs read 14x14 grids through a strided convolution whose output cells sat
up to 0.8 module away from the module centres (128 / 14 is not a whole number of feature cells),
which held 14x14 module accuracy near 86 %. The third run's 14x14 head averages the features
over each module's area (two MatMuls with a constant matrix); the other layers kept their
weights.

Each module head sees a few modules only, too little to tell light marks on dark metal from dark
marks on light metal, and the finder is always 1: up to the third run GridNet read light-on-dark
symbols half right and half inverted. From the fourth run a per-channel gate computed from the
shape branch's pooled features (Gemm, sigmoid, channel-wise Mul; it starts as the identity)
carries the polarity to the heads, and light-on-dark scenes are 30 % of its training scenes.

Up to the sixth run CornerNet learnt its corners from a fixed geometric start (the corner met
first clockwise from the left of the quad's centre). A symbol turned so that a corner lies near
that direction flips between two starts, so a good prediction was often scored a whole side
away and its confidence trained towards 0: such symbols were rejected although found. The
detector tries all four cyclic starts, so from the seventh run each sample's loss takes the
start that fits the prediction best, and the evaluation measures errors the same way.

## Held-out metrics (seed {ev['seed']}, OpenCV dnn, one thread)

Rendered with the default shares (12 % light-on-dark, corners moved on their own in half of the
scenes). Each set has a fixed seed offset from the seed above, so every evaluation draws the
same samples.

CornerNet (stage-A inputs; error in pixels of the 192x192 input, from the best of the four cyclic
starts, as the detector tries them all; "accepted" = mean >= 0.5 and min >= 0.4):

| Set | Samples | Median error | p90 error | Accepted | Accepted and every corner within 1 module |
|---|---|---|---|---|---|
| moderate positives | {c['moderate']['samples']} | {c['moderate']['median_corner_error_px192']:.1f} | {c['moderate']['p90_corner_error_px192']:.1f} | {c['moderate']['accepted']:.1%} | {c['moderate']['accepted_within_1_module']:.1%} |
| hard positives | {c['hard']['samples']} | {c['hard']['median_corner_error_px192']:.1f} | {c['hard']['p90_corner_error_px192']:.1f} | {c['hard']['accepted']:.1%} | {c['hard']['accepted_within_1_module']:.1%} |
| negatives | {c['negative']['samples']} | - | - | {c['negative']['accepted']:.1%} | - |

Accepted by the symbol's mean side in the 192x192 input (a 14x14 symbol under 20 px has modules
of about one input pixel):

| Side | Moderate samples | Accepted | Hard samples | Accepted |
|---|---|---|---|---|
{by_side}

GridNet (patches from the true quad with 0.15-module jitter, any start; decode = canonical start,
agreement >= 0.72, grid re-rendered and read by libdmtx):

| Set | Patches | Module accuracy | Light-on-dark patches only | Shape accuracy | Confident (agreement >= 0.72) | Decoded (libdmtx) |
|---|---|---|---|---|---|---|
| moderate | {g['moderate']['patches']} | {g['moderate']['module_accuracy']:.2%} | {g['moderate']['module_accuracy_light_on_dark']:.2%} | {g['moderate']['shape_accuracy']:.1%} | {g['moderate']['confident_rate']:.1%} | {g['moderate']['decode_rate_libdmtx']:.1%} |
| hard | {g['hard']['patches']} | {g['hard']['module_accuracy']:.2%} | {g['hard']['module_accuracy_light_on_dark']:.2%} | {g['hard']['shape_accuracy']:.1%} | {g['hard']['confident_rate']:.1%} | {g['hard']['decode_rate_libdmtx']:.1%} |

Through the program's own soft decoder (`bench_soft_decode`, erasures and flips on, the same
grids and confidences):

```
{soft}
```

Confidence calibration (sigmoid of the confidence logit of the true shape's head; share of
modules read right per bin):

| Bin (moderate) | Modules | Right |
|---|---|---|
{rel('moderate')}

| Bin (hard) | Modules | Right |
|---|---|---|
{rel('hard')}

Forward latency (OpenCV dnn, one thread, median on the loaded machine): CornerNet
{c['moderate']['latency_ms_median']:.1f} ms, GridNet {g['moderate']['latency_ms_median']:.1f} ms
(`bench/models/bench_models` measures it on a quiet machine).
{varied}"""
    with open(os.path.join(MODEL_DIR, "MODEL_CARD.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
