/*
 * Stamps one pit into the four maps of a Surface, in place, so they must already be filled and
 * share one size. Inside the radius the relief drops to a cone while albedo, gloss and occlusion
 * shift to cavity values; a ring outside, up to 1.35 radii, is only raised.
 */
#include "bench/scenes/SceneModel.h"

#include <algorithm>
#include <cmath>

namespace scenegen {

void strikePit(Surface &surface, cv::Point2d centre, double radius, const DotPeenStyle &style,
               double depthScale)
{
    // Wall slope times radius: radius 3.6 at 35 degrees gives about 2.5 px before depthScale.
    const double depth = radius * std::tan(style.coneTiltDeg * CV_PI / 180.0) * depthScale;
    const double outer = radius * 1.35;
    const int x0 = std::max(0, int(std::floor(centre.x - outer)));
    const int x1 = std::min(surface.height.cols - 1, int(std::ceil(centre.x + outer)));
    const int y0 = std::max(0, int(std::floor(centre.y - outer)));
    const int y1 = std::min(surface.height.rows - 1, int(std::ceil(centre.y + outer)));
    for (int y = y0; y <= y1; ++y) {
        float *h = surface.height.ptr<float>(y);
        float *a = surface.albedo.ptr<float>(y);
        float *g = surface.gloss.ptr<float>(y);
        float *o = surface.occlusion.ptr<float>(y);
        for (int x = x0; x <= x1; ++x) {
            const double r = std::hypot(x - centre.x, y - centre.y);
            if (r < radius) {
                // Cone wall; the stylus leaves a rough, less reflective (or, on polished metal,
                // more scattering) cavity whose bottom sees less of the light.
                const double t = r / radius;
                // Taking the minimum keeps the deeper of two overlapping pits instead of adding
                // their depths.
                h[x] = std::min(h[x], float(-depth * (1.0 - t)));
                const double edge = std::clamp((radius - r) / 0.8, 0.0, 1.0);
                a[x] = float(a[x] + (style.pitAlbedo - a[x]) * edge);
                g[x] = float(g[x] + (style.pitGloss - g[x]) * edge);
                o[x] = std::min(o[x], float(0.5 + 0.5 * t));
            } else if (r < outer) {
                // Material pushed up around the pit.
                const double t = (r - radius) / (outer - radius);
                // The sine is zero at both ends of the ring, so the rim adds no step there.
                h[x] += float(style.lip * depth * std::sin(CV_PI * t));
            }
        }
    }
}

} // namespace scenegen
