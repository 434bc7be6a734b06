#!/usr/bin/python3
"""Tiny ONNX stand-ins for CornerNet and GridNet, used by the vision tests.

They honour the model contract (names, shapes, opset 17, IR 8) but compute fixed or trivially
simple outputs, so the tests can check the detector's gates, clamping, shape choice and pipeline
without the trained weights. Run with /usr/bin/python3 (Debian's python3-onnx, python3-opencv):

    /usr/bin/python3 tools/neural_stubs/make_stub_models.py [out_dir]

Every model is verified to load and run in OpenCV's dnn module before it is written.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data", "neural_stubs")
SHAPES = [(14, 14, "grid_14x14"), (16, 16, "grid_16x16"), (8, 32, "grid_8x32")]


class Graph:
    def __init__(self, input_name, side):
        self.input_name = input_name
        self.side = side
        self.nodes, self.inits, self.outputs = [], [], []
        self.count = 0
        self.gap = self.node("GlobalAveragePool", [input_name])

    def name(self, prefix):
        self.count += 1
        return f"{prefix}_{self.count}"

    def node(self, op, inputs, out=None, **attrs):
        out = out or self.name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def const(self, values, dtype=np.float32):
        name = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(values, dtype=dtype), name))
        return name

    def conv1x1(self, x, weight, bias, out=None):
        weight = np.asarray(weight, np.float32).reshape(-1, 1, 1, 1)
        return self.node("Conv", [x, self.const(weight), self.const(np.asarray(bias, np.float32).ravel())],
                         out, kernel_shape=[1, 1])

    def constant_output(self, name, values, shape):
        """GAP -> 1x1 conv with zero weights -> reshape: the bias comes out unchanged."""
        values = np.asarray(values, np.float32).ravel()
        conv = self.conv1x1(self.gap, np.zeros(values.size), values)
        self.node("Reshape", [conv, self.const(shape, np.int64)], name)
        self.outputs.append((name, list(shape)))

    def output(self, name, shape):
        self.outputs.append((name, list(shape)))

    def save(self, file_name):
        graph = helper.make_graph(
            self.nodes, file_name,
            [helper.make_tensor_value_info(self.input_name, TensorProto.FLOAT,
                                           [1, 1, self.side, self.side])],
            [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in self.outputs],
            self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                                  producer_name="quorvanta-stubs")
        model.ir_version = 8
        onnx.checker.check_model(model)
        data = model.SerializeToString()
        check_loads(data, self.input_name, self.side, [n for n, _ in self.outputs])
        with open(os.path.join(OUT, file_name), "wb") as f:
            f.write(data)


def check_loads(data, input_name, side, outputs):
    import cv2
    net = cv2.dnn.readNetFromONNX(np.frombuffer(data, np.uint8))
    net.setInput(np.random.rand(1, 1, side, side).astype(np.float32), input_name)
    net.forward(outputs)


# ---- CornerNet stand-ins -------------------------------------------------------------------
CENTRE = [0.25, 0.25, 0.75, 0.25, 0.75, 0.75, 0.25, 0.75]


def corner_stub(file_name, coords, conf, coords_name="corner_coords", conf_name="corner_conf"):
    g = Graph("input_image", 192)
    g.constant_output(coords_name, coords, [1, 4, 2])
    g.constant_output(conf_name, conf, [1, 4, 1])
    g.save(file_name)


def corner_block_mean_stub(file_name):
    """Confidences = means of the blob's 32x32 blocks, as many as the blob has: 36 at 192, one
    (unreadable as four) at 32, and a failing pass below 32. Tells the blob side and scaling."""
    g = Graph("input_image", 192)
    g.constant_output("corner_coords", CENTRE, [1, 4, 2])
    weight = np.full((1, 1, 32, 32), 1.0 / 1024.0, np.float32)
    blocks = g.node("Conv", ["input_image", g.const(weight), g.const([0.0])],
                    kernel_shape=[32, 32], strides=[32, 32])
    g.node("Reshape", [blocks, g.const([1, -1, 1], np.int64)], "corner_conf")
    g.output("corner_conf", [1, 36, 1])
    g.save(file_name)


# ---- GridNet stand-ins ---------------------------------------------------------------------
def expected_pattern(rows, cols):
    """Map (r, c) -> expected dark (1) / light (0) for finder, timing and 8x32 alignment."""
    cells = {}
    for c in range(cols):
        cells[(0, c)] = 1 if c % 2 == 0 else 0
        cells[(rows - 1, c)] = 1
    for r in range(1, rows - 1):
        cells[(r, 0)] = 1
        cells[(r, cols - 1)] = 1 if (rows - 1 - r) % 2 == 0 else 0
    if (rows, cols) == (8, 32):
        for r in range(1, 7):
            cells[(r, 15)] = 1 if r % 2 == 1 else 0
            cells[(r, 16)] = 1
    return cells


def logit_grid(rows, cols, flip_dark=0, timing_all_dark=False, wrong_alignment=False):
    """Module logits (+3 dark, -3 light) of a clean pattern with chosen faults."""
    grid = np.full((rows, cols), -3.0, np.float32)
    pattern = expected_pattern(rows, cols)
    for (r, c), dark in pattern.items():
        grid[r, c] = 3.0 if dark else -3.0
    border_dark = [(r, c) for (r, c), dark in sorted(pattern.items())
                   if dark and (r in (0, rows - 1) or c in (0, cols - 1))]
    for r, c in border_dark[:flip_dark]:
        grid[r, c] = -3.0
    if timing_all_dark:
        grid[0, :] = 3.0
        grid[1:rows - 1, cols - 1] = 3.0
    if wrong_alignment:
        for r in range(1, 7):
            grid[r, 15] = -grid[r, 15]
            grid[r, 16] = -grid[r, 16]
    return grid


def grid_stub(file_name, shape_logits, heads, shape_name="shape_logits"):
    """heads: name -> ('grid', module logits) | ('bad', None) (a too-small output)."""
    g = Graph("rectified_patch", 128)
    g.constant_output(shape_name, shape_logits, [1, 3])
    for rows, cols, name in SHAPES:
        kind, logits = heads.get(name, ("bad", None))
        if kind == "bad":
            g.constant_output(name, np.zeros(8), [1, 2, 2, 2])
        else:
            conf = np.full((rows, cols), 2.0, np.float32)
            g.constant_output(name, np.concatenate([logits.ravel(), conf.ravel()]),
                              [1, 2, rows, cols])
    g.save(file_name)


def grid_reader_stub(file_name, shape_logits=(0.0, 0.0, 0.0)):
    """Reads the patch itself: each head samples the patch at its module centres; dark pixels
    give positive logits, and the confidence logit grows with the distance from mid-grey."""
    g = Graph("rectified_patch", 128)
    g.constant_output("shape_logits", shape_logits, [1, 3])
    for rows, cols, name in SHAPES:
        sampled = g.node("Resize", ["rectified_patch", "", "", g.const([1, 1, rows, cols], np.int64)],
                         mode="linear", coordinate_transformation_mode="half_pixel")
        module = g.conv1x1(sampled, [-20.0], [10.0])
        conf = g.conv1x1(g.node("Abs", [module]), [0.5], [-1.0])
        g.node("Concat", [module, conf], name, axis=1)
        g.output(name, [1, 2, rows, cols])
    g.save(file_name)


def main():
    os.makedirs(OUT, exist_ok=True)
    corner_stub("corner_centre.onnx", CENTRE, [0.9, 0.9, 0.9, 0.9])
    corner_stub("corner_clamped.onnx", [-0.2, -0.2, 1.3, -0.2, 1.3, 1.3, -0.2, 1.3],
                [0.9, 0.8, 0.7, 0.6])
    corner_stub("corner_low_min.onnx", CENTRE, [0.9, 0.9, 0.9, 0.35])
    corner_stub("corner_at_threshold.onnx", CENTRE, [0.5, 0.5, 0.5, 0.5])
    corner_stub("corner_wrong_names.onnx", CENTRE, [0.9] * 4, "coords", "conf")
    corner_block_mean_stub("corner_block_mean.onnx")
    corner_stub("corner_not_a_number.onnx", [float("nan")] * 8, [0.9, float("nan"), 0.9, 0.9])

    g14, g16, g832 = (logit_grid(r, c) for r, c, _ in SHAPES)
    grid_stub("grid_all_perfect.onnx", [0.0, 1.0, 0.0],
              {"grid_14x14": ("grid", g14), "grid_16x16": ("grid", g16),
               "grid_8x32": ("grid", g832)})
    grid_stub("grid_compete.onnx", [1.0, 0.0, 0.5],
              {"grid_14x14": ("grid", logit_grid(14, 14, flip_dark=15)),
               "grid_16x16": ("grid", g16)})
    grid_stub("grid_keep_first.onnx", [1.0, 0.0, 0.0],
              {"grid_14x14": ("grid", logit_grid(14, 14, flip_dark=7)),
               "grid_16x16": ("grid", g16)})
    grid_stub("grid_ten_faults.onnx", [1.0, 0.0, 0.0],
              {"grid_14x14": ("grid", logit_grid(14, 14, flip_dark=10))})
    grid_stub("grid_invalid_first.onnx", [0.0, 1.0, 0.0], {"grid_14x14": ("grid", g14)})
    grid_stub("grid_timing_fail.onnx", [0.0, 1.0, 0.0],
              {"grid_16x16": ("grid", logit_grid(16, 16, timing_all_dark=True))})
    grid_stub("grid_8x32_alignment_wrong.onnx", [0.0, 0.0, 1.0],
              {"grid_8x32": ("grid", logit_grid(8, 32, wrong_alignment=True)),
               "grid_14x14": ("grid", g14)})
    grid_stub("grid_wrong_names.onnx", [0.0, 1.0, 0.0], {"grid_16x16": ("grid", g16)},
              shape_name="logits")
    grid_reader_stub("grid_reader.onnx")
    nan16 = np.full((16, 16), np.nan, np.float32)
    grid_stub("grid_not_a_number.onnx", [0.0, 1.0, 0.0], {"grid_16x16": ("grid", nan16)})


if __name__ == "__main__":
    main()
