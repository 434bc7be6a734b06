"""Trains CornerNet or GridNet on rendered scenes, CPU only, resumable.

  /usr/bin/python3 train.py corner --minutes 80 --seed 1 --out runs/corner
  /usr/bin/python3 train.py grid   --minutes 80 --seed 2 --out runs/grid

Producer processes render samples into a queue; the trainer keeps a replay buffer so it never
waits for rendering. Learning rate follows a cosine over the time budget; a checkpoint is
written every few minutes and on exit, and a rerun with the same --out resumes.
"""

import argparse
import math
import multiprocessing as mp
import os
import queue
import random
import time

import numpy as np
import torch
import torch.nn.functional as F

import data
import models


def render_items(kind, rng, vary):
    # Training over-represents what the networks find hardest: light marks on dark metal (the
    # grid's polarity) and corners moved on their own (strong perspective).
    return [data.corner_sample(rng, skew_share=0.75, vary=vary)] if kind == "corner" else \
        data.grid_samples(rng, light_share=0.3, vary=vary)


def producer(kind, seed, q, vary):
    import cv2
    cv2.setNumThreads(1)
    rng = random.Random(seed)
    while True:
        for item in render_items(kind, rng, vary):
            q.put(item)


class Buffer:
    def __init__(self, capacity):
        self.capacity = capacity
        self.items = []
        self.next = 0
        self.added = 0

    def add(self, item):
        self.added += 1
        if len(self.items) < self.capacity:
            self.items.append(item)
        else:
            self.items[self.next] = item
            self.next = (self.next + 1) % self.capacity

    def batch(self, rng, n):
        picks = [self.items[rng.randrange(len(self.items))] for _ in range(n)]
        return {k: torch.from_numpy(np.stack([p[k] for p in picks])) for k in picks[0]}


def best_cyclic_start(coords, t, valid, wh):
    """Each quad re-started at the corner that fits the prediction best. The detector tries all
    four cyclic starts and the corner refinement restores the symbol's own order, so a prediction
    that starts at another corner is as good. A fixed geometric start would flip between two
    corners as the symbol turns past it and teach the confidence to doubt every such symbol."""
    idx = (torch.arange(4)[:, None] + torch.arange(4)[None, :]) % 4  # [start, corner]
    shifted = t[:, idx]                                               # [B, start, corner, 2]
    err = ((coords.detach()[:, None] - shifted) * wh[:, None, None, :]).norm(dim=3)
    start = (err * valid[:, idx]).sum(2).argmin(1)
    order = idx[start]                                                # [B, corner]
    return t.gather(1, order[..., None].expand(-1, -1, 2)), valid.gather(1, order)


NEGATIVE_CONF_WEIGHT = 2.0  # a negative sample's confidence loss against a positive's


def corner_loss(net, b):
    x = b["x"].float().unsqueeze(1) / 255.0
    coords, conf_logit, heat = net(x)
    t, valid = best_cyclic_start(coords, b["target"], b["valid"], b["wh"])
    pos = b["pos"]
    mask = valid * pos[:, None]

    def over_true_corners(per_corner):
        return (per_corner * mask).sum() / mask.sum().clamp(min=1)

    # Dense supervision of the heatmaps: a Gaussian of 0.75 cells around each true corner.
    cells = net.coord_grid  # [n*n, 2], normalised cell centres
    d2 = ((cells[None, None] - t[:, :, None, :]) * net.HEAT).pow(2).sum(-1)
    target_heat = torch.softmax(-d2 / (2 * 0.75 ** 2), dim=-1)
    heat_loss = over_true_corners(-(target_heat * torch.log_softmax(heat, dim=-1)).sum(-1))
    diff192 = (coords - t) * 192.0
    coord = over_true_corners(F.smooth_l1_loss(diff192, torch.zeros_like(diff192), reduction="none").sum(2))
    diff_px = (coords - t) * b["wh"][:, None, :]
    # Confidence = this corner is close enough for the classical refinement to take over:
    # within about 15 % of the symbol's side (or one module, whichever is larger).
    corners_px = t * b["wh"][:, None, :]
    side = (corners_px - corners_px.roll(1, dims=1)).norm(dim=2).mean(1)
    scale = torch.maximum(0.15 * side, b["module"])[:, None]
    conf_target = torch.exp(-(diff_px.norm(dim=2).detach() / scale) ** 2) * mask
    # Errors measured against that same tolerance, so that small symbols, whose tolerance is a
    # pixel or two at 192, weigh as much as large ones.
    rel_diff = diff_px / scale[..., None]
    rel = over_true_corners(F.smooth_l1_loss(rel_diff, torch.zeros_like(rel_diff), beta=0.25,
                                             reduction="none").sum(2))
    # Fragments of symbols look like small symbols: a false accept on them weighs double.
    weight = torch.where(pos > 0, 1.0, NEGATIVE_CONF_WEIGHT)[:, None].expand_as(conf_logit)
    conf = F.binary_cross_entropy_with_logits(conf_logit, conf_target, weight=weight)
    err192 = diff192.norm(dim=2).detach()
    med = err192[mask > 0].median().item() if mask.sum() > 0 else float("nan")
    return 0.05 * coord + rel + heat_loss + 2.0 * conf, {"coord": coord.item(), "rel": rel.item(),
                                                        "heat": heat_loss.item(), "conf": conf.item(),
                                                        "med192": med}


def grid_loss(net, b):
    x = b["x"].float().unsqueeze(1) / 255.0
    shape_logits, *heads = net(x)
    shape = b["shape"]
    shape_on = b["shape_on"]
    ce = (F.cross_entropy(shape_logits, shape, reduction="none") * shape_on).sum() / \
        shape_on.sum().clamp(min=1)
    labels = [b["g14"], b["g16"], b["g832"]]
    module = torch.zeros(())
    conf = torch.zeros(())
    other = torch.zeros(())
    acc_num = acc_den = 0.0
    for k, head in enumerate(heads):
        logit, conf_logit = head[:, 0], head[:, 1]
        is_k = ((shape == k).float() * b["grid_on"])[:, None, None].expand_as(logit)
        n = is_k.sum().clamp(min=1)
        module = module + (F.binary_cross_entropy_with_logits(logit, labels[k], reduction="none") *
                           is_k).sum() / n * (is_k.sum() > 0)
        right = ((logit.detach() >= 0).float() == labels[k]).float()
        conf = conf + (F.binary_cross_entropy_with_logits(conf_logit, right, reduction="none") *
                       is_k).sum() / n * (is_k.sum() > 0)
        not_k = 1.0 - is_k
        other = other + (F.binary_cross_entropy_with_logits(conf_logit, torch.zeros_like(conf_logit),
                                                            reduction="none") * not_k).sum() / \
            not_k.sum().clamp(min=1)
        acc_num += (right * is_k).sum().item()
        acc_den += is_k.sum().item()
    loss = ce + module + 0.5 * conf + 0.2 * other
    shape_acc = ((shape_logits.argmax(1) == shape).float() * shape_on).sum() / shape_on.sum().clamp(min=1)
    return loss, {"ce": ce.item(), "module": module.item(), "acc": acc_num / max(acc_den, 1),
                  "shape_acc": shape_acc.item()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("net", choices=["corner", "grid"])
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out", required=True)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--workers", type=int, default=1,
                    help="render processes; 0 renders one scene per step in the trainer itself")
    ap.add_argument("--vary", type=float, default=0.0,
                    help="share of scenes drawn from the renderer's wider (randomised) ranges")
    ap.add_argument("--batch", type=int, default=0)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--init", help="start from these weights (a checkpoint of another run)")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)
    net = models.CornerNet() if args.net == "corner" else models.GridNet()
    loss_fn = corner_loss if args.net == "corner" else grid_loss
    batch = args.batch or (32 if args.net == "corner" else 64)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    ckpt_path = os.path.join(args.out, "ckpt.pt")
    elapsed0, step = 0.0, 0
    if args.init and not os.path.exists(ckpt_path):
        ck = torch.load(args.init)
        weights = ck["model"] if "model" in ck else ck
        own = net.state_dict()
        # Layers whose shape changed since those weights start fresh.
        kept = {k: v for k, v in weights.items() if k in own and own[k].shape == v.shape}
        net.load_state_dict(kept, strict=False)
        print(f"initialised from {args.init} ({len(kept)}/{len(own)} tensors)", flush=True)
    if os.path.exists(ckpt_path):
        ck = torch.load(ckpt_path)
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        elapsed0, step = ck["elapsed"], ck["step"]
        print(f"resumed at step {step}, {elapsed0 / 60:.1f} min", flush=True)

    ctx = mp.get_context("fork")
    q = ctx.Queue(maxsize=2000)
    procs = [ctx.Process(target=producer, args=(args.net, args.seed * 1000 + step + i, q, args.vary),
                         daemon=True)
             for i in range(args.workers)]
    for p in procs:
        p.start()
    buf = Buffer(6000 if args.net == "corner" else 12000)
    rng = random.Random(args.seed)

    def save():
        torch.save({"model": net.state_dict(), "opt": opt.state_dict(),
                    "elapsed": elapsed0 + time.time() - start, "step": step}, ckpt_path + ".tmp")
        os.replace(ckpt_path + ".tmp", ckpt_path)

    inline_rng = random.Random(args.seed * 1000 + step + 999)
    if args.workers == 0:
        import cv2
        cv2.setNumThreads(1)

    def fetch():
        return render_items(args.net, inline_rng, args.vary) if args.workers == 0 else [q.get()]

    while len(buf.items) < 300:
        for item in fetch():
            buf.add(item)
    start = time.time()
    last_save = start
    budget = args.minutes * 60
    stats = {}
    net.train()
    while True:
        if args.workers == 0:
            for item in fetch():
                buf.add(item)
        for _ in range(64 if args.workers else 0):
            try:
                buf.add(q.get_nowait())
            except queue.Empty:
                break
        frac = (elapsed0 + time.time() - start) / budget
        if frac >= 1.0:
            break
        warm = min(1.0, (step + 1) / 100)
        lr = args.lr * warm * 0.5 * (1 + math.cos(math.pi * frac))
        for g in opt.param_groups:
            g["lr"] = lr
        loss, info = loss_fn(net, buf.batch(rng, batch))
        opt.zero_grad()
        loss.backward()
        opt.step()
        step += 1
        for k, v in info.items():
            if not math.isnan(v):
                stats[k] = stats.get(k, v) * 0.98 + v * 0.02
        if step % 50 == 0:
            print(f"step {step} t={(elapsed0 + time.time() - start) / 60:.1f}m lr={lr:.2e} "
                  f"seen={buf.added} " + " ".join(f"{k}={v:.4f}" for k, v in stats.items()), flush=True)
        if time.time() - last_save > 180:
            save()
            last_save = time.time()
    save()
    torch.save(net.state_dict(), os.path.join(args.out, "final.pt"))
    print("done", step, flush=True)
    for p in procs:
        p.terminate()


if __name__ == "__main__":
    main()
