#pragma once

// A mark is what the marking process did to the surface, in symbol coordinates: s across the
// columns and t down the rows, in modules, (0, 0) the outer top-left corner of the symbol.
// It says how much of the surface is transformed there and how the surface is tilted (relief),
// and nothing about light: the scene turns it into radiance with the item's material.

#include "bench/scenes/ScopeSymbol.h"

#include <memory>

namespace scenegen::scope {

struct MarkSample
{
    float cover = 0.0f;  // 0 untouched metal .. 1 fully marked
    float slopeS = 0.0f; // surface gradient (depth per module) for relief shading
    float slopeT = 0.0f;
};

class Mark
{
public:
    virtual ~Mark() = default;
    virtual MarkSample sample(double s, double t) const = 0;
};

enum class MarkKind
{
    Printed, // toner on paper
    Laser,   // laser etched or annealed modules (hatched fill)
};

// Printed and laser marks; see ScopeLaserMark.cpp. Dot-peened marks have relief and come from the
// relief model of the dot-peen scenes (ScopeDotPeen.cpp).
std::unique_ptr<Mark> makeSurfaceMark(MarkKind kind, const SymbolGrid &grid, Rng &rng);

} // namespace scenegen::scope
