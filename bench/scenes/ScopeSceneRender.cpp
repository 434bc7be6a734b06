// Turns a plan into camera frames: geometry of the item, radiance from the material under the
// ring light, the eyepiece disc, then the camera.

#include "bench/scenes/ScopeScene.h"

#include "bench/scenes/SceneField.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace scenegen::scope {
namespace {

double uniform(Rng &rng, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// A sigma of 0 returns 0 without a draw, as the standard distribution requires a positive sigma.
// The first frame relies on this for spots that stay in place.
double gauss(Rng &rng, double sigma)
{
    return sigma > 0 ? std::normal_distribution<double>(0.0, sigma)(rng) : 0.0;
}

// Where the symbol lies in one frame: a homography from the projected plane (in modules) to
// the frame, and the ring band that bends the plane.
struct Placement
{
    cv::Matx33d toFrame;
    cv::Matx33d toPlane;
    double sc = 0;     // centre column of the band
    double radius = 0; // band radius in modules, 0 = flat
    // Row shift at the band's outline; it grows with the square of the distance from the centre
    // column.
    double bend = 0;
    // In the order TL, TR, BR, BL, in pixels, with curvature and bow already applied.
    std::vector<cv::Point2f> corners;
};

// Arc position on the band for a projected position, and back.
double arcFromProjected(double sp, const Placement &p)
{
    if (p.radius <= 0)
        return sp;
    // The clamp keeps rounding or a point beyond the band from giving asin an argument outside
    // -1..1, which would yield NaN.
    const double x = std::clamp((sp - p.sc) / p.radius, -1.0, 1.0);
    return p.sc + p.radius * std::asin(x);
}

// The inverse of arcFromProjected within a quarter turn of the centre column. With a radius of 40,
// a point 16 modules along the surface appears 40 * sin(0.4) = 15.6 modules from the centre.
double projectedFromArc(double s, const Placement &p)
{
    if (p.radius <= 0)
        return s;
    return p.sc + p.radius * std::sin((s - p.sc) / p.radius);
}

// Builds the mapping from four corner pairs: each corner is scaled, narrowed for the keystone,
// rotated, then displaced at random. The displacements are drawn even when perspective is 0. With
// a generator restarted from the same seed they repeat, so only centre and rotation tell the
// frames apart.
Placement place(const ScenePlan &plan, cv::Point2d centre, double rotationDeg, Rng &rng)
{
    Placement p;
    // An empty grid counts as 16x16, so that the homography and the corners exist for scenes
    // without a symbol too.
    const double rows = plan.grid.empty() ? 16 : plan.grid.rows;
    const double cols = plan.grid.empty() ? 16 : plan.grid.cols;
    p.sc = cols / 2.0;
    p.radius = plan.cylinderModules;
    p.bend = plan.bendModules;
    const double a = rotationDeg * M_PI / 180.0;
    const double m = plan.modulePx;
    const cv::Point2f plane[4] = {
        {0, 0}, {float(cols), 0}, {float(cols), float(rows)}, {0, float(rows)}};
    cv::Point2f frame[4];
    const double size = std::max(rows, cols) * m;
    for (int i = 0; i < 4; ++i) {
        // Comparing floats for equality works here because the corners hold exactly the values
        // they are compared with.
        const bool onShortSide = plan.keystoneSide == 0   ? plane[i].y == 0
                                 : plan.keystoneSide == 1 ? plane[i].x == float(cols)
                                 : plan.keystoneSide == 2 ? plane[i].y == float(rows)
                                                          : plane[i].x == 0;
        // Shortens one side about its own middle. With keystone 0.3, side 0 and 16 modules of 10
        // px, the top edge shrinks from 160 to 112 px while the bottom keeps 160.
        const double narrow = onShortSide ? 1.0 - plan.keystone : 1.0;
        // Top and bottom sides run along x, left and right ones along y; only the coordinate along
        // the side may shrink, or the side would move instead.
        const bool alongX = plan.keystoneSide % 2 == 0;
        const double x = (plane[i].x - cols / 2.0) * m * (alongX ? narrow : 1.0);
        const double y = (plane[i].y - rows / 2.0) * m * (alongX ? 1.0 : narrow);
        frame[i] = cv::Point2f(float(centre.x + x * std::cos(a) - y * std::sin(a) +
                                     uniform(rng, -1, 1) * plan.perspective * size),
                               float(centre.y + x * std::sin(a) + y * std::cos(a) +
                                     uniform(rng, -1, 1) * plan.perspective * size));
    }
    p.toFrame = cv::Matx33d(cv::getPerspectiveTransform(plane, frame));
    p.toPlane = p.toFrame.inv();
    // Outer corners as they appear: the band's ends come closer and the rows bow.
    for (int i = 0; i < 4; ++i) {
        // The forward path: surface to projected column, bow, then frame. surfaceAt takes the same
        // steps backwards, so a change to one needs the matching change in the other.
        const double sp = projectedFromArc(plane[i].x, p);
        const double u = p.radius > 0 ? (sp - p.sc) / p.radius : 0.0;
        const double tp = plane[i].y + p.bend * u * u;
        const cv::Vec3d f = p.toFrame * cv::Vec3d(sp, tp, 1.0);
        // Dividing by the third component is what makes the mapping a perspective one.
        p.corners.emplace_back(float(f[0] / f[2]), float(f[1] / f[2]));
    }
    return p;
}

// Position on the item's surface in modules, s across the columns and t down the rows, counted
// from the symbol's top left corner.
struct SurfacePoint
{
    double s = 0, t = 0;
    bool onItem = true;
    double facing = 1.0; // cosine of the band's tilt towards the camera
};

// Maps a frame position back to the surface: undo the perspective, then the curvature, then the
// bow, and finally test against the band's edges. Positions outside the symbol are valid and give
// values below 0 or beyond the grid.
SurfacePoint surfaceAt(double x, double y, const Placement &p, const ScenePlan &plan)
{
    const cv::Vec3d q = p.toPlane * cv::Vec3d(x, y, 1.0);
    SurfacePoint sp;
    const double s = q[0] / q[2], t = q[1] / q[2];
    sp.s = s;
    sp.t = t;
    if (p.radius > 0) {
        const double u = (s - p.sc) / p.radius;
        // Past the outline of the cylinder there is no surface. Returning here also keeps the
        // square root below from a negative argument.
        if (std::abs(u) >= 1.0) {
            sp.onItem = false;
            return sp;
        }
        sp.s = arcFromProjected(s, p);
        sp.t = t - p.bend * u * u;
        // Cosine of the surface angle whose sine is u: at u = 0.6 it is 0.8, so the diffuse light
        // there drops by a fifth.
        sp.facing = std::sqrt(1.0 - u * u);
    }
    // The band is centred on the symbol's middle row: with 8 rows and a half width of 6 the metal
    // runs from t = -2 to 10. Without a grid there is no middle row to measure from, so the test
    // is skipped.
    if (plan.bandHalfModules > 0 && !plan.grid.empty() &&
        std::abs(sp.t - plan.grid.rows / 2.0) > plan.bandHalfModules)
        sp.onItem = false;
    return sp;
}

// What a mirror-like surface sees: the room, the ring light, hot spots and stripes. Computed
// at a quarter of the resolution and blurred by the roughness of the finish.
cv::Mat environment(const ScenePlan &plan, const std::vector<GlareSpot> &glare, cv::Size size)
{
    const int f = 4;
    // Whole division may drop a few pixels at the edge; the resize at the end stretches the result
    // over the full frame again.
    const cv::Size small(size.width / f, size.height / f);
    cv::Mat env(small, CV_32F, cv::Scalar(plan.envLevel));
    for (int y = 0; y < small.height; ++y) {
        float *row = env.ptr<float>(y);
        for (int x = 0; x < small.width; ++x) {
            // The full-resolution position at the middle of the 4x4 block that this small pixel
            // stands for.
            const double px = x * f + f / 2.0, py = y * f + f / 2.0;
            double v = 0;
            if (plan.ring) {
                const double r = std::hypot(px - plan.ringCentre.x, py - plan.ringCentre.y);
                // Distance from the ring's circle in units of its width, so the light peaks on the
                // circle and falls off both inwards and outwards.
                const double d = (r - plan.ringRadius) / plan.ringWidth;
                v += plan.ringAmplitude * std::exp(-0.5 * d * d);
            }
            for (const GlareSpot &g : glare) {
                const double dx = px - g.centre.x, dy = py - g.centre.y;
                // Turns the offset into the spot's own axes: u lies along its angle and takes the
                // major sigma, w lies across and takes the minor one.
                const double u = dx * std::cos(g.angle) + dy * std::sin(g.angle);
                const double w = -dx * std::sin(g.angle) + dy * std::cos(g.angle);
                v += g.amplitude * std::exp(-0.5 * (u * u / (g.sigmaMajor * g.sigmaMajor) +
                                                    w * w / (g.sigmaMinor * g.sigmaMinor)));
            }
            if (plan.streakAmplitude > 0) {
                // Measured from the planned centre and not the drifted one, so the streak stays
                // put while the item moves beneath it.
                const double dx = px - plan.centre.x, dy = py - plan.centre.y;
                const double across =
                    -dx * std::sin(plan.streakAngle) + dy * std::cos(plan.streakAngle);
                const double d = across / plan.streakWidth;
                v += plan.streakAmplitude * std::exp(-0.5 * d * d);
            }
            row[x] += float(v);
        }
    }
    // The sigma counts small pixels: roughness 0.3 gives 4.1, about 16 px in the full frame. The
    // 0.5 leaves a slight softness even on a perfect mirror.
    const double sigma = 0.5 + plan.material.roughness * 12.0;
    cv::GaussianBlur(env, env, cv::Size(0, 0), sigma);
    cv::Mat full;
    cv::resize(env, full, size, 0, 0, cv::INTER_LINEAR);
    return full;
}

// Scratches and pits painted into the texture around the symbol.
void damageTexture(SurfaceTexture &tex, const ScenePlan &plan, Rng &rng)
{
    // In pixels; a scene without a symbol uses 200 so that its damage still has an extent.
    const double size =
        plan.grid.empty() ? 200 : std::max(plan.grid.rows, plan.grid.cols) * plan.modulePx;
    for (int i = 0; i < plan.scratches; ++i) {
        const double a = uniform(rng, 0, M_PI);
        const double off = uniform(rng, -0.3, 0.3) * size;
        // The offset runs at right angles to the scratch, so it misses the centre by at most 0.3
        // of the symbol size.
        const cv::Point2d mid = plan.centre + cv::Point2d(-std::sin(a) * off, std::cos(a) * off);
        // Half the scratch's length. Both halves together span 1.6 symbol sizes, so a scratch goes
        // right through the symbol.
        const cv::Point2d d(std::cos(a) * size * 0.8, std::sin(a) * size * 0.8);
        // Hairline scratches where the scene has a symbol; bare-metal negatives get coarse ones.
        const double widthModules =
            plan.grid.empty() ? uniform(rng, 0.15, 0.5) : uniform(rng, 0.08, 0.18);
        // Thin scratches round down to nothing, so one pixel is the least: 8 px modules at 0.1
        // give 0.8, cut to 0 and raised to 1.
        const int width = std::max(1, int(plan.modulePx * widthModules));
        // Either a dark groove or a bright one. Drawing replaces the texture's factors and does
        // not multiply them.
        const double level = uniform(rng, 0.0, 1.0) < 0.5 ? 0.55 : 1.5;
        cv::line(tex.diffuseFactor, mid - d, mid + d, cv::Scalar(level), width, cv::LINE_AA);
        cv::line(tex.specularFactor, mid - d, mid + d, cv::Scalar(level), width, cv::LINE_AA);
    }
    for (int i = 0; i < plan.pits; ++i) {
        // Up to 0.7 of the size from the centre, so some pits land beside the symbol, whose edge
        // is at 0.5 when it is not rotated.
        const cv::Point2d c = plan.centre + cv::Point2d(uniform(rng, -0.7, 0.7) * size,
                                                        uniform(rng, -0.7, 0.7) * size);
        const int r = std::max(1, int(plan.modulePx * uniform(rng, 0.2, 0.4)));
        cv::circle(tex.diffuseFactor, c, r, cv::Scalar(uniform(rng, 0.1, 0.5)), -1, cv::LINE_AA);
        cv::circle(tex.specularFactor, c, r, cv::Scalar(0.2), -1, cv::LINE_AA);
    }
    if (!plan.stamp.empty()) {
        // Struck digits beside the symbol: rough, dark walls in a little oval.
        const double side = plan.grid.empty() ? 200 : plan.grid.rows * plan.modulePx;
        const double a = plan.rotationDeg * M_PI / 180.0;
        // Half the symbol's width plus 0.7 to 1 of its height, taken along its rows. For 16x16
        // modules of 10 px the stamp's centre is 192 to 240 px away.
        const double away = (plan.grid.empty() ? 100 : 0.5 * plan.grid.cols * plan.modulePx) +
                            side * uniform(rng, 0.7, 1.0);
        const cv::Point2d at = plan.centre + cv::Point2d(std::cos(a), std::sin(a)) * away;
        const double scale = side / 55.0 * uniform(rng, 0.7, 1.0);
        const int thick = std::max(2, int(scale * 2.5));
        int base = 0;
        const cv::Size text =
            cv::getTextSize(plan.stamp, cv::FONT_HERSHEY_SIMPLEX, scale, thick, &base);
        // putText takes the lower left corner of the text, so half its width and height are taken
        // off to centre it. Digits and oval stay upright; only their place follows the rotation.
        const cv::Point origin(int(at.x - text.width / 2.0), int(at.y + text.height / 2.0));
        const cv::Size2f oval(text.width * 1.3f, text.height * 2.0f);
        cv::ellipse(tex.diffuseFactor, cv::RotatedRect(at, oval, 0), cv::Scalar(0.35),
                    std::max(2, thick / 2), cv::LINE_AA);
        cv::ellipse(tex.specularFactor, cv::RotatedRect(at, oval, 0), cv::Scalar(0.2),
                    std::max(2, thick / 2), cv::LINE_AA);
        cv::putText(tex.diffuseFactor, plan.stamp, origin, cv::FONT_HERSHEY_SIMPLEX, scale,
                    cv::Scalar(0.3), thick, cv::LINE_AA);
        cv::putText(tex.specularFactor, plan.stamp, origin, cv::FONT_HERSHEY_SIMPLEX, scale,
                    cv::Scalar(0.15), thick, cv::LINE_AA);
    }
}

// The field's engraving and stamp, a prong and a stone as factors of the surface texture.
// On polished metal in dark field the cut walls scatter the ring light like frosted marks.
void fieldTexture(SurfaceTexture &tex, const ScenePlan &plan, cv::Size size)
{
    // Half the symbol's diagonal and two modules more, given to the layout together with the
    // centre.
    const double reach =
        0.5 * std::hypot(plan.grid.rows, plan.grid.cols) * plan.modulePx + 2 * plan.modulePx;
    // The seed comes from the plan and not from a generator, so the layout takes no draws from the
    // caller. The xor gives it another seed than the one that place starts from.
    const scenegen::FieldLayout field =
        scenegen::fieldLayout(size, plan.centre, reach, plan.geometrySeed ^ 0x5eedf1e1dULL);
    // Cuts scatter half as strongly as the marks when those are light: a mark factor of 10 gives
    // cuts a factor of 5. Otherwise they darken the metal.
    const double cutDiffuse = plan.lightMarks ? 0.5 * plan.markDiffuse : 0.45;
    // Blends by the cut's strength: 0 leaves the texture as it was, 1 multiplies it by the full
    // cut factor.
    tex.diffuseFactor = tex.diffuseFactor.mul(1.0 + field.cut * (cutDiffuse - 1.0));
    tex.specularFactor = tex.specularFactor.mul(1.0 - field.cut * 0.8);
    if (field.domeRadius > 0) {
        // A rounded, polished claw: shaded towards its rim, a highlight on its top.
        cv::Mat on, top;
        cv::threshold(field.dome, on, 0.0, 1.0, cv::THRESH_BINARY);
        // The high power keeps the highlight small: a dome value of 0.5 shrinks to 0.004, while 1
        // stays 1.
        cv::pow(field.dome, 8.0, top);
        // Adding the masked difference replaces the old factor where the dome is above 0 and
        // changes nothing elsewhere.
        tex.diffuseFactor += on.mul(0.3 + field.dome * 0.5 - tex.diffuseFactor);
        tex.specularFactor += on.mul(0.5 + top * 8.0 - tex.specularFactor);
    }
    // The stone comes last, so where it overlaps cuts or claw it hides them in proportion to its
    // coverage.
    const cv::Mat covered = 1.0 - field.stone;
    tex.diffuseFactor = tex.diffuseFactor.mul(covered) + field.stone.mul(0.1 + field.facet * 1.2);
    tex.specularFactor = tex.specularFactor.mul(covered) + field.stone.mul(0.2 + field.facet * 5.0);
}

// Works in linear light up to the tone curve. The order is part of the model: exposure is measured
// before the eyepiece darkens anything, blur comes before saturation, and noise comes after the
// blur so that it stays sharp from pixel to pixel. mark may be null; then only the item is drawn.
cv::Mat renderFrame(const ScenePlan &plan, const Mark *mark, const SurfaceTexture &tex,
                    const Placement &placement, const std::vector<GlareSpot> &glare, cv::Size size,
                    Rng &rng)
{
    const cv::Mat env = environment(plan, glare, size);
    const cv::Vec3f kd = plan.material.diffuse;
    const cv::Vec3f ksCol = plan.material.specular * plan.material.ks;
    const bool hasSymbol = mark && !plan.grid.empty();

    // The symbol's box in the frame, with room for the band edges.
    cv::Rect box(0, 0, 0, 0);
    if (hasSymbol || plan.bandHalfModules > 0) {
        std::vector<cv::Point2f> pts = placement.corners;
        box = cv::boundingRect(pts);
        // Three modules and 4 px of room on each side, so the margin grows with the symbol.
        const int pad = int(plan.modulePx * 3 + 4);
        // Clipped to the frame, because the box later serves as a region of the image; a symbol
        // wholly outside leaves it empty.
        box = cv::Rect(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad) &
              cv::Rect(0, 0, size.width, size.height);
    }
    // Light from behind a band item, set before exposure and therefore scaled along with the
    // metal.
    const double darkBackground = 0.04;

    cv::Mat radiance(size, CV_32FC3);
    // The centres of the four quarters of a pixel. Averaging them smooths module and band edges
    // that cross a pixel.
    const double offs[4][2] = {{-0.25, -0.25}, {0.25, -0.25}, {-0.25, 0.25}, {0.25, 0.25}};
    for (int y = 0; y < size.height; ++y) {
        cv::Vec3f *out = radiance.ptr<cv::Vec3f>(y);
        const float *td = tex.diffuseFactor.ptr<float>(y);
        const float *ts = tex.specularFactor.ptr<float>(y);
        const float *e = env.ptr<float>(y);
        const bool rowInBox = y >= box.y && y < box.y + box.height;
        for (int x = 0; x < size.width; ++x) {
            double cover = 0.0, facing = 1.0, onItem = 1.0;
            const bool inBox = rowInBox && x >= box.x && x < box.x + box.width;
            // A flat item without edges needs no lookup outside the box, which spares the mapping
            // for most of a large frame. Curved or narrow items need it everywhere, but one sample
            // will do there.
            if (inBox || plan.bandHalfModules > 0 || plan.cylinderModules > 0) {
                double c = 0, f = 0, o = 0;
                const int samples = inBox ? 4 : 1;
                for (int k = 0; k < samples; ++k) {
                    const double dx = inBox ? offs[k][0] : 0, dy = inBox ? offs[k][1] : 0;
                    const SurfacePoint sp = surfaceAt(x + 0.5 + dx, y + 0.5 + dy, placement, plan);
                    if (!sp.onItem)
                        continue;
                    o += 1;
                    f += sp.facing;
                    if (hasSymbol && inBox)
                        c += mark->sample(sp.s, sp.t).cover;
                }
                cover = c / samples;
                // Averaged over the samples that hit the item, while onItem is the share that hit.
                // Without a hit facing stays 1 and has no effect, as onItem is then 0.
                facing = o > 0 ? f / o : 1.0;
                onItem = o / samples;
            }
            // Cover moves the factor from 1 to markDiffuse: with 10, half cover gives 1 + 0.5 * 9
            // = 5.5. Tilt dims this scattered share only.
            const double d =
                td[x] * plan.diffuseLight * facing * (1.0 + cover * (plan.markDiffuse - 1.0));
            // The mirror share takes its light from the environment image and shrinks or grows
            // towards markSpecular in the same way.
            const double sp = ts[x] * e[x] * (1.0 - cover * (1.0 - plan.markSpecular));
            cv::Vec3f v;
            for (int ch = 0; ch < 3; ++ch)
                v[ch] =
                    float(onItem * (kd[ch] * d + ksCol[ch] * sp) + (1.0 - onItem) * darkBackground);
            out[x] = v;
        }
    }

    // Exposure: the metal around the symbol at the planned level.
    const cv::Rect around =
        box.area() > 0 ? box
                       : cv::Rect(size.width / 4, size.height / 4, size.width / 2, size.height / 2);
    cv::Mat grey;
    cv::cvtColor(radiance(around), grey, cv::COLOR_BGR2GRAY);
    // Laid out as one row so that a single sort orders all pixels and a percentile becomes an
    // index.
    cv::Mat sorted = grey.reshape(1, 1).clone();
    cv::sort(sorted, sorted, cv::SORT_ASCENDING);
    // Light marks: the camera exposes for the bright marks, and the polished metal stays dark.
    const float level = sorted.at<float>(0, int(sorted.cols * (plan.lightMarks ? 0.97 : 0.75)));
    // A measured level of 0.5 and a planned one of 0.6 scale the image by 1.2. The floor of 0.001
    // prevents division by zero on a black view.
    radiance *= plan.exposure / std::max(level, 1e-3f);

    if (plan.disc) {
        for (int y = 0; y < size.height; ++y) {
            cv::Vec3f *out = radiance.ptr<cv::Vec3f>(y);
            for (int x = 0; x < size.width; ++x) {
                const double r = std::hypot(x - plan.discCentre.x, y - plan.discCentre.y);
                // A linear ramp centred on the rim: with an edge of 10 px the disc is fully open 5
                // px inside the radius, half open on it and closed 5 px outside.
                const double inside =
                    std::clamp((plan.discRadius - r) / plan.discEdge + 0.5, 0.0, 1.0);
                const double rr = r / plan.discRadius;
                // The fall-off grows with the square of the distance and reaches the full vignette
                // share at the rim.
                const double light = inside * (1.0 - plan.vignette * rr * rr);
                out[x] =
                    out[x] * float(light) + cv::Vec3f::all(float((1.0 - inside) * plan.surround));
            }
        }
    }

    if (plan.lensVignette > 0) {
        const cv::Point2d mid(size.width / 2.0, size.height / 2.0);
        // Squared distance from the middle to a corner, so the ratio below runs from 0 to about 1
        // and no root is needed.
        const double far2 = mid.x * mid.x + mid.y * mid.y;
        for (int y = 0; y < size.height; ++y) {
            cv::Vec3f *out = radiance.ptr<cv::Vec3f>(y);
            for (int x = 0; x < size.width; ++x)
                out[x] *=
                    float(1.0 - plan.lensVignette *
                                    ((x - mid.x) * (x - mid.x) + (y - mid.y) * (y - mid.y)) / far2);
        }
    }

    // Camera: optics, saturation, noise, tone curve, compression.
    if (plan.blurSigma > 0.05)
        cv::GaussianBlur(radiance, radiance, cv::Size(0, 0), plan.blurSigma);
    cv::Mat noise(size, CV_32FC3);
    // One draw seeds OpenCV's generator for the whole frame, so the frame size does not affect how
    // far the shared generator moves on.
    cv::RNG cvRng(rng());
    cvRng.fill(noise, cv::RNG::NORMAL, 0.0, 1.0);
    // Tone curve as a table: the power function per sample costs more than the rest.
    static const std::vector<uchar> tone = [] {
        // One entry more than 4096 steps, because a full value of 1.0 maps to index 4096.
        std::vector<uchar> t(4097);
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = cv::saturate_cast<uchar>(std::pow(double(i) / 4096.0, 1.0 / 2.2) * 255.0);
        return t;
    }();
    cv::Mat frame(size, CV_8UC3);
    for (int y = 0; y < size.height; ++y) {
        const cv::Vec3f *in = radiance.ptr<cv::Vec3f>(y);
        const cv::Vec3f *n = noise.ptr<cv::Vec3f>(y);
        cv::Vec3b *out = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            for (int ch = 0; ch < 3; ++ch) {
                // Saturation comes before noise, so blown areas still flicker a little below
                // white.
                double v = std::clamp(double(in[x][ch]), 0.0, 1.0);
                // The variances add up and the shot part grows with the light: with 0.02 and 0.004
                // the sigma is 0.0204 at full light and 0.004 in black.
                v += n[x][ch] * std::sqrt(plan.shotNoise * plan.shotNoise * v +
                                          plan.readNoise * plan.readNoise);
                // Noise can push the value outside 0..1 again; the second clamp keeps the table
                // index valid.
                out[x][ch] = tone[size_t(std::clamp(v, 0.0, 1.0) * 4096.0)];
            }
        }
    }
    // Encoded and decoded in memory, so the frame carries the compression's losses yet stays an
    // 8-bit BGR image like the others.
    if (plan.jpegQuality > 0) {
        std::vector<uchar> bytes;
        cv::imencode(".jpg", frame, bytes, {cv::IMWRITE_JPEG_QUALITY, plan.jpegQuality});
        frame = cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
    return frame;
}

std::string describe(const ScenePlan &plan)
{
    char buffer[320];
    // The arguments must match the format in order and type. A streak counts as one more glare,
    // and text beyond the buffer is cut off.
    std::snprintf(
        buffer, sizeof buffer,
        "%dx%d %s %s %s px=%.1f rot=%.0f persp=%.2f keystone=%.2f/%d disc=%d glare=%d blur=%.1f "
        "jpeg=%d%s%s",
        plan.grid.rows, plan.grid.cols, metalName(plan.material.metal),
        finishName(plan.material.finish), plan.lightMarks ? "light" : "dark", plan.modulePx,
        plan.rotationDeg, plan.perspective, plan.keystone, plan.keystoneSide, plan.disc ? 1 : 0,
        int(plan.glare.size()) + (plan.streakAmplitude > 0 ? 1 : 0), plan.blurSigma,
        plan.jpegQuality, plan.stamp.empty() ? "" : " stamp", plan.field ? " field" : "");
    return buffer;
}

} // namespace

// Mark and surface texture are made once and shared by all frames, so the frames differ in pose,
// hot spots and noise but show the same item. Each step draws from rng in turn, so their order is
// part of what a seed stands for.
GeneratedItem renderScene(const ScenePlan &plan, cv::Size frameSize, Rng &rng)
{
    GeneratedItem item;
    item.cls = className(plan.cls);
    item.expected = plan.expected;
    item.notes = describe(plan);
    std::unique_ptr<Mark> mark;
    if (!plan.grid.empty())
        mark = makeSurfaceMark(plan.markKind, plan.grid, rng);
    SurfaceTexture tex = renderTexture(plan.material, frameSize, rng);
    // Before fieldTexture, so that a claw or stone covers scratches and pits where they meet.
    damageTexture(tex, plan, rng);
    if (plan.field)
        fieldTexture(tex, plan, frameSize);
    // At least one frame is rendered, even if the plan asks for none.
    for (int k = 0; k < std::max(1, plan.frames); ++k) {
        // A hand-held item drifts a little; hot spots slide over it.
        const cv::Point2d drift =
            k == 0 ? cv::Point2d()
                   : cv::Point2d(gauss(rng, plan.jitterPx), gauss(rng, plan.jitterPx));
        // A turn of a few tenths of a degree. The first frame has neither drift nor turn, so it
        // shows the planned pose.
        const double turn = k == 0 ? 0.0 : gauss(rng, 0.3);
        // Restarted from the same seed for every frame; with rng instead, the perspective would
        // jump from frame to frame.
        Rng geometryRng(plan.geometrySeed);
        const Placement placement =
            place(plan, plan.centre + drift, plan.rotationDeg + turn, geometryRng);
        // Worked on as a copy, so each frame's shift starts from the planned places. The spread is
        // 6 px times the frame number: none in the first, 12 px in the third.
        std::vector<GlareSpot> glare = plan.glare;
        for (GlareSpot &g : glare)
            g.centre += cv::Point2d(gauss(rng, 6.0 * k), gauss(rng, 6.0 * k));
        item.frames.push_back(renderFrame(plan, mark.get(), tex, placement, glare, frameSize, rng));
        // Later frames have drifted, so only the first supplies the corners; a scene without a
        // symbol leaves them empty.
        if (k == 0 && !plan.grid.empty())
            item.corners = placement.corners;
    }
    return item;
}

std::optional<GeneratedItem> generateItem(SceneClass cls, int index, std::uint64_t seed,
                                          cv::Size frameSize)
{
    if (cls == SceneClass::DotPeenField || cls == SceneClass::TinyField) {
        // Field views come from cameras of 2 to 5 megapixels: the same mark, fewer of its
        // pixels in a scaled-down search.
        static const cv::Size sensors[] = {{1920, 1080}, {2560, 1440}, {2592, 1944}};
        // Replaces the size the caller passed. Steps of 5 modulo 3 visit all three sensors in
        // turn: with seed 0, indices 0, 1 and 2 take entries 0, 2 and 1.
        frameSize = sensors[(seed + std::uint64_t(index) * 5) % 3];
    }
    if (cls == SceneClass::DotPeen || cls == SceneClass::DotPeenField)
        return dotPeenItem(cls, index, seed, frameSize);
    // The multipliers keep the starting values of different items apart as long as the index stays
    // below 7919. The class enters by its enum value, so moving an enumerator changes its scenes.
    Rng rng(seed * 1000003ULL + std::uint64_t(int(cls)) * 7919ULL + std::uint64_t(index));
    ScenePlan plan = planScene(cls, frameSize, rng);
    // Text without a grid means the symbol could not be had, so there is no item. Scenes meant to
    // have no symbol carry empty text and pass.
    if (!plan.text.empty() && plan.grid.empty())
        return std::nullopt;
    GeneratedItem item = renderScene(plan, frameSize, rng);
    char id[64];
    // The index is padded to three digits, as in laser_dark_007.
    std::snprintf(id, sizeof id, "%s_%03d", className(cls), index);
    item.id = id;
    return item;
}

} // namespace scenegen::scope
