#pragma once

// Test symbols: libdmtx as an independent ECC200 encoder, plus a small own encoder for tails
// libdmtx never writes (the second pad variant).

#include "decoder/DecodeRecords.h"
#include "decoder/Ecc200Geometry.h"

#include <QImage>

#include <random>
#include <vector>

namespace testsym {

struct Encoded
{
    ModuleGrid grid;
    Codewords codewords; // data then error correction, as libdmtx computed them
};

// type 0/1/2 = 14x14, 16x16, 8x32; any other = 10x10 .. 26x26 etc. by libdmtx size index.
Encoded encodeDmtx(const QByteArray &text, int type, bool fnc1 = false);
Encoded encodeDmtxSizeIdx(const QByteArray &text, int dmtxSizeIdx);

// Systematic RS parity with roots alpha^1..alpha^e, on field arithmetic of its own.
Codewords rsParity(const Codewords &data, int e);

// A UIN symbol with our own tail (pad variant 0 or 1), no FNC1.
ModuleGrid encodeOwn(const QString &uin, int type, int padVariant);

QString randomUin(std::mt19937 &rng);

// Grid transforms.
ModuleGrid antiDiagonal(const ModuleGrid &g);
ModuleGrid rotate180(const ModuleGrid &g);
ModuleGrid rotate90(const ModuleGrid &g); // clockwise
ModuleGrid mirrorLeftRight(const ModuleGrid &g);

// Renders a grid with `scale` pixels per module and a quiet zone of `quiet` modules.
QImage render(const ModuleGrid &g, int scale, int quiet, bool inverted = false);

} // namespace testsym

namespace testsym {
// A grey frame of `canvas` size, background `background`, holding the grid drawn with `scale`
// pixels per module (light quiet zone of 2 modules), rotated by `angle` degrees about its centre,
// placed with its centre at `centre`; inverted swaps the symbol's dark and light.
QImage frame(const ModuleGrid &g, int scale, double angle, bool inverted, QSize canvas,
             QPointF centre, int background = 128);
} // namespace testsym
