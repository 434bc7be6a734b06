// Laser and printed marks. A laser fills each module with parallel raster lines; the burn
// varies from module to module, modules grow or shrink with the beam width, corners round off
// and the melt leaves a thin rim. Toner on paper spreads a little and has ragged edges.

#include "bench/scenes/ScopeMark.h"

#include <algorithm>
#include <cmath>

namespace scenegen::scope {
namespace {

double uniform(Rng &rng, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

class FilledModuleMark final : public Mark
{
public:
    FilledModuleMark(MarkKind kind, const SymbolGrid &grid, Rng &rng) : grid(grid)
    {
        const bool laser = kind == MarkKind::Laser;
        gain = laser ? uniform(rng, -0.12, 0.14) : uniform(rng, 0.0, 0.1);
        rounding = laser ? uniform(rng, 0.05, 0.35) : uniform(rng, 0.0, 0.08);
        hatchPitch = laser ? uniform(rng, 0.12, 0.35) : 1.0;
        hatchDepth = laser ? uniform(rng, 0.0, 0.45) : 0.0;
        const double angle = uniform(rng, 0.0, M_PI);
        hatchCos = std::cos(angle);
        hatchSin = std::sin(angle);
        rim = laser ? uniform(rng, 0.0, 0.25) : 0.0;
        edgeSoftness = laser ? uniform(rng, 0.04, 0.12) : uniform(rng, 0.02, 0.06);
        burn.resize(grid.dark.size());
        const double spread = laser ? uniform(rng, 0.0, 0.25) : 0.05;
        for (float &b : burn)
            b = float(std::clamp(1.0 - std::abs(std::normal_distribution<double>(0, spread)(rng)),
                                 0.4, 1.0));
        ragged = laser ? 0.0 : uniform(rng, 0.02, 0.06);
    }

    MarkSample sample(double s, double t) const override
    {
        const int c = int(std::floor(s));
        const int r = int(std::floor(t));
        float cover = 0.0f;
        // A module's own square plus the growth that spills into its neighbours.
        for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) {
                const int rr = r + dr, cc = c + dc;
                if (rr < 0 || cc < 0 || rr >= grid.rows || cc >= grid.cols || !grid.at(rr, cc))
                    continue;
                const float inside = moduleCoverage(s - cc, t - rr, rr, cc);
                cover = std::max(cover, inside * burn[size_t(rr) * size_t(grid.cols) + size_t(cc)]);
            }
        }
        if (cover <= 0.0f)
            return {};
        if (hatchDepth > 0.0) {
            const double phase = (s * hatchCos + t * hatchSin) / hatchPitch;
            const double line = 0.5 + 0.5 * std::cos(2.0 * M_PI * phase);
            cover *= float(1.0 - hatchDepth * line);
        }
        return {std::clamp(cover, 0.0f, 1.0f), 0.0f, 0.0f};
    }

private:
    // Coverage of the module whose cell starts at (0, 0), at (u, v) in module units.
    float moduleCoverage(double u, double v, int r, int c) const
    {
        const double half = 0.5 + gain / 2.0;
        double du = std::abs(u - 0.5), dv = std::abs(v - 0.5);
        if (ragged > 0.0) {
            const double wobble =
                ragged * std::sin(37.0 * (u + 1.3 * r) + 11.0 * v) * std::cos(23.0 * v + 7.0 * c);
            du += wobble;
            dv -= wobble;
        }
        // Distance outside a rounded square of half-size `half` and corner radius `rounding`.
        const double inner = std::max(half - rounding, 0.0);
        const double qx = std::max(du - inner, 0.0), qy = std::max(dv - inner, 0.0);
        const double outside = std::hypot(qx, qy) - rounding;
        const double edge = std::clamp(0.5 - outside / edgeSoftness, 0.0, 1.0);
        double cover = edge;
        if (rim > 0.0 && outside > -0.08 && outside < 0.02)
            cover = std::min(1.0, cover + rim);
        return float(cover);
    }

    SymbolGrid grid;
    double gain = 0.0, rounding = 0.0, hatchPitch = 1.0, hatchDepth = 0.0;
    double hatchCos = 1.0, hatchSin = 0.0, rim = 0.0, edgeSoftness = 0.05, ragged = 0.0;
    std::vector<float> burn;
};

} // namespace

std::unique_ptr<Mark> makeSurfaceMark(MarkKind kind, const SymbolGrid &grid, Rng &rng)
{
    return std::make_unique<FilledModuleMark>(kind, grid, rng);
}

} // namespace scenegen::scope
