"""Recovers trainable torch weights from an exported ONNX file (to fine-tune committed models).

  /usr/bin/python3 from_onnx.py corner ../../resources/models/jewel_corner_mv3.onnx runs/corner_onnx.pt

The export folds each BatchNorm into its convolution. The folded convolution is loaded as is and
its BatchNorm is rebuilt from the statistics of rendered inputs (scale = the output's standard
deviation, shift = its mean plus the folded bias), so the network computes the same function in
eval mode and nearly the same in train mode.
"""

import argparse

import numpy as np
import onnx
import torch
from onnx import numpy_helper

import export
import models


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["corner", "grid"])
    ap.add_argument("onnx")
    ap.add_argument("out")
    ap.add_argument("--samples", type=int, default=256)
    args = ap.parse_args()

    torch.set_num_threads(1)
    model = onnx.load(args.onnx)
    inits = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in model.graph.initializer}
    net = models.CornerNet() if args.net == "corner" else models.GridNet()
    modules = dict(net.named_modules())
    state = net.state_dict()
    folded = {}  # conv module name -> folded bias
    for node in model.graph.node:
        if node.op_type not in ("Conv", "Gemm"):
            continue
        path = node.name.split("/")[-2]  # "/net/stem/stem.0/stem.0.0/Conv" -> "stem.0.0"
        w, b = inits[node.input[1]], inits[node.input[2]]
        if path + ".weight" in state and (path + ".bias") in state:  # plain conv / linear
            state[path + ".weight"].copy_(w)
            state[path + ".bias"].copy_(b)
            continue
        state[path + ".weight"].copy_(w)  # conv of a conv_bn: Sequential(conv, bn, relu)
        folded[path] = b
    assert len(folded) == sum(isinstance(m, torch.nn.BatchNorm2d) for m in modules.values())
    for conv, b in folded.items():
        bn = conv.rsplit(".", 1)[0] + ".1"
        eps = modules[bn].eps
        state[bn + ".running_mean"].zero_()
        state[bn + ".running_var"].fill_(1.0 - eps)
        state[bn + ".weight"].fill_(1.0)
        state[bn + ".bias"].copy_(b)
    net.load_state_dict(state)
    net.eval()

    # The golden-input sampler of the exporter, stacked into one batch.
    x = torch.from_numpy(np.concatenate(export.inputs(args.net, args.samples, 31337)))
    with torch.no_grad():
        reference = net(x)
    stats = {}
    hooks = [modules[c].register_forward_hook(
        lambda _m, _i, out, c=c: stats.__setitem__(c, (out.mean((0, 2, 3)), out.var((0, 2, 3)))))
        for c in folded]
    with torch.no_grad():
        net(x)
    for h in hooks:
        h.remove()
    for conv, b in folded.items():
        bn = conv.rsplit(".", 1)[0] + ".1"
        mean, var = stats[conv]
        eps = modules[bn].eps
        state[bn + ".running_mean"].copy_(mean)
        state[bn + ".running_var"].copy_(var)
        state[bn + ".weight"].copy_(torch.sqrt(var + eps))
        state[bn + ".bias"].copy_(mean + b)
    net.load_state_dict(state)
    with torch.no_grad():
        again = net(x)
        worst = max(float((a - r).abs().max()) for a, r in zip(again, reference))
        net.train()
        train_mode = net(x)
        drift = max(float((a - r).abs().max()) for a, r in zip(train_mode[:2], reference[:2]))
    print(f"eval-mode difference {worst:.2e}, train-mode difference {drift:.3f}")
    torch.save({"model": net.state_dict()}, args.out)


if __name__ == "__main__":
    main()
