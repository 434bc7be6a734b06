"""The two networks. Only ops that OpenCV 4.6's ONNX importer reads: Conv (incl. depthwise),
BatchNormalization (folded at export), Relu, Resize (nearest), Add, Transpose, Reshape, Softmax, MatMul,
GlobalAveragePool, Gemm, Sigmoid, Mul (channel-wise)."""

import numpy as np
import torch
import torch.nn as nn


def conv_bn(cin, cout, k=3, s=1, p=None, groups=1):
    if p is None:
        p = k // 2 if isinstance(k, int) else (k[0] // 2, k[1] // 2)
    return nn.Sequential(nn.Conv2d(cin, cout, k, s, p, groups=groups, bias=False),
                         nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


def dw_block(cin, cout, s=1):
    return nn.Sequential(conv_bn(cin, cin, 3, s, 1, groups=cin), conv_bn(cin, cout, 1, 1, 0))


class CornerNet(nn.Module):
    """192x192 grey -> four corners by soft-argmax over 24x24 heatmaps, plus confidences.
    Plain convolutions on a 2x average-pooled input: small enough to train on a shared CPU."""

    HEAT = 24

    def __init__(self):
        super().__init__()
        self.pool = nn.AvgPool2d(2)                                       # 96
        self.stem = nn.Sequential(conv_bn(1, 16, 3, 2), conv_bn(16, 32, 3, 2))  # 24
        self.s16 = nn.Sequential(conv_bn(32, 48, 3, 2), conv_bn(48, 48))  # 12
        self.s32 = nn.Sequential(conv_bn(48, 64, 3, 2), conv_bn(64, 64), conv_bn(64, 64))  # 6
        self.lat32 = conv_bn(64, 32, 1, 1, 0)
        self.lat16 = conv_bn(48, 32, 1, 1, 0)
        self.lat8 = conv_bn(32, 32, 1, 1, 0)
        self.top16 = conv_bn(32, 32)
        self.top8 = conv_bn(32, 32)
        self.heat = nn.Conv2d(32, 4, 1)
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.conf = nn.Sequential(nn.Linear(64 + 32, 64), nn.ReLU(inplace=True), nn.Linear(64, 4))
        n = self.HEAT
        ys, xs = torch.meshgrid(torch.arange(n), torch.arange(n), indexing="ij")
        grid = torch.stack([(xs.flatten() + 0.5) / n, (ys.flatten() + 0.5) / n], 1).float()
        self.register_buffer("coord_grid", grid)  # [n*n, 2]

    def forward(self, x):
        f8 = self.stem(self.pool(x))
        f16 = self.s16(f8)
        f32 = self.s32(f16)
        t16 = self.top16(self.lat16(f16) + self.up(self.lat32(f32)))
        t8 = self.top8(self.lat8(f8) + self.up(t16))
        heat = self.heat(t8).reshape(1 if torch.onnx.is_in_onnx_export() else -1, 4,
                                     self.HEAT * self.HEAT)
        prob = torch.softmax(heat, dim=-1)
        coords = torch.matmul(prob, self.coord_grid)  # [B, 4, 2]
        pooled = torch.cat([f32.mean(dim=(2, 3)), t8.mean(dim=(2, 3))], 1)
        conf_logit = self.conf(pooled)
        return coords, conf_logit, heat


class CornerNetExport(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, input_image):
        coords, conf_logit, _ = self.net(input_image)
        return coords, torch.sigmoid(conf_logit).reshape(1, 4, 1)


SHAPES = [(14, 14), (16, 16), (8, 32)]


class ModuleAreaPool(nn.Module):
    """Square feature map of `cells` cells (stride `stride` px, cell j centred on pixel
    stride * j + 0.5 as the stem's padded convolutions leave it) -> `out` x `out` means over the
    modules' areas. Two MatMuls with a constant matrix, which OpenCV 4.6 reads."""

    def __init__(self, cells, out, stride):
        super().__init__()
        side = cells * stride
        w = np.zeros((cells, out), np.float32)
        for j in range(cells):
            lo_j, hi_j = stride * j + 0.5 - stride / 2, stride * j + 0.5 + stride / 2
            for i in range(out):
                lo, hi = max(lo_j, i * side / out), min(hi_j, (i + 1) * side / out)
                w[j, i] = max(0.0, hi - lo)
        w /= w.sum(0, keepdims=True)
        self.register_buffer("weights", torch.from_numpy(w))

    def forward(self, x):
        x = torch.matmul(x, self.weights)                  # B, C, H, out
        x = torch.matmul(x.transpose(2, 3), self.weights)  # B, C, out (x), out (y)
        return x.transpose(2, 3)


class GridNet(nn.Module):
    """128x128 rectified patch -> shape logits and per-shape module/confidence logit grids."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Sequential(conv_bn(1, 16, 3, 2), conv_bn(16, 24, 3, 2), conv_bn(24, 24))  # 32x32
        # 128 / 14 is not a whole number of stride-4 cells, so a strided conv would centre its
        # outputs up to 0.8 module away from the modules: average the features over each
        # module's area instead.
        self.h14 = self._head(nn.Sequential(conv_bn(24, 16), ModuleAreaPool(32, 14, 4)))
        self.h16 = self._head(conv_bn(24, 16, 4, 2, 1))
        self.h832 = self._head(conv_bn(24, 16, (6, 3), (4, 1), (1, 1)))
        self.shape = nn.Sequential(dw_block(24, 32, 2), dw_block(32, 48, 2))
        self.shape_fc = nn.Linear(48, 3)
        # The heads see a few modules each, too little to tell light marks on dark metal from
        # dark on light (the finder is always 1): a per-channel gate from the whole patch
        # carries the polarity to them. Starts as the identity (weights 0, 2 * sigmoid(0) = 1).
        self.gate = nn.Linear(48, 24)
        nn.init.zeros_(self.gate.weight)
        nn.init.zeros_(self.gate.bias)

    @staticmethod
    def _head(align):
        return nn.Sequential(align, conv_bn(16, 16), conv_bn(16, 16), nn.Conv2d(16, 2, 1))

    def forward(self, x):
        f = self.stem(x)
        pooled = self.shape(f).mean(dim=(2, 3))
        shape_logits = self.shape_fc(pooled)
        gate = 2.0 * torch.sigmoid(self.gate(pooled))
        batch = 1 if torch.onnx.is_in_onnx_export() else -1
        f = f * gate.reshape(batch, self.gate.out_features, 1, 1)
        return shape_logits, self.h14(f), self.h16(f), self.h832(f)


class GridNetExport(nn.Module):
    def __init__(self, net):
        super().__init__()
        self.net = net

    def forward(self, rectified_patch):
        return self.net(rectified_patch)
