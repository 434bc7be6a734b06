#include "bench/optics/Render.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace optics {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The object plane around the symbol, in canvas pixels; module units map linearly onto it.
struct Canvas
{
    cv::Mat diffuse, gloss; // CV_32F reflectances
    double pxPerModule = 10;
    cv::Point2d origin; // canvas pixel of the symbol centre
};

// Per-frame pose of the item in front of the objective.
struct Pose
{
    cv::Point2d center;
    double angle = 0, modulePx = 8, roll = 0;
    cv::Vec2d tilt{0, 0}; // projective term: scale at p is 1 / (1 + tilt . p)
};

cv::Mat smoothNoise(cv::Size size, double cellPx, cv::RNG &rng)
{
    const int w = std::max(2, int(size.width / cellPx)), h = std::max(2, int(size.height / cellPx));
    cv::Mat small(h, w, CV_32F);
    rng.fill(small, cv::RNG::NORMAL, 0, 1);
    cv::Mat big;
    cv::resize(small, big, size, 0, 0, cv::INTER_CUBIC);
    return big;
}

// Noise stretched along the brushing direction: the grooves of a brushed finish.
cv::Mat streakNoise(cv::Size size, double lengthPx, double angle, cv::RNG &rng)
{
    const int side = int(std::ceil(std::hypot(size.width, size.height))) + 4;
    cv::Mat noise(side, side, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0, 1);
    cv::blur(noise, noise, cv::Size(std::max(3, int(lengthPx)) | 1, 1));
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 0.01, 0.6);
    cv::Mat rot =
        cv::getRotationMatrix2D(cv::Point2f(side / 2.f, side / 2.f), angle * 180 / kPi, 1.0);
    rot.at<double>(0, 2) -= (side - size.width) / 2.0;
    rot.at<double>(1, 2) -= (side - size.height) / 2.0;
    cv::Mat out;
    cv::warpAffine(noise, out, rot, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::Scalar mean, dev;
    cv::meanStdDev(out, mean, dev);
    return (out - mean[0]) / std::max(1e-6, dev[0]);
}

Pose basePose(const Scene &s)
{
    Pose p;
    p.center = s.center;
    p.angle = s.angle;
    p.modulePx = s.modulePx;
    p.roll = s.rollRadians;
    if (s.perspective > 0 && s.hasSymbol) {
        const double rel = s.perspectiveDir - s.angle;
        const double half =
            0.5 * s.modulePx *
            (std::abs(std::cos(rel)) * s.grid.cols + std::abs(std::sin(rel)) * s.grid.rows);
        const double c = s.perspective / (2 - s.perspective) / std::max(1.0, half);
        p.tilt = {c * std::cos(s.perspectiveDir), c * std::sin(s.perspectiveDir)};
    }
    return p;
}

cv::Point2d objectToImage(const Scene &s, const Pose &p, cv::Point2d obj)
{
    double a = obj.x;
    if (s.cylinderModules > 0)
        a = s.cylinderModules * std::sin(obj.x / s.cylinderModules);
    const double ca = std::cos(p.angle), sa = std::sin(p.angle);
    const cv::Point2d q0((ca * a - sa * obj.y) * p.modulePx, (sa * a + ca * obj.y) * p.modulePx);
    const double d = 1 + p.tilt[0] * q0.x + p.tilt[1] * q0.y;
    return p.center + q0 * (1.0 / d);
}

Canvas makeCanvas(const Scene &s, cv::RNG &rng)
{
    Canvas c;
    // Cover what the frame can show around the symbol, a margin for the hand's motion included.
    double reach = 0;
    if (s.eyepiece) {
        reach = cv::norm(s.center - s.fieldCenter) + s.fieldRadius;
    } else {
        for (cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(s.width, 0),
                                   cv::Point2d(0, s.height), cv::Point2d(s.width, s.height)})
            reach = std::max(reach, cv::norm(corner - s.center));
    }
    reach = reach / s.modulePx * 1.12 + 4;
    if (s.cylinderModules > 0)
        reach = std::min(reach, std::max(s.cylinderModules * kPi / 2, s.shankHalfWidthModules) + 4);
    // Finer than the image where memory allows; never much coarser than it.
    c.pxPerModule = std::clamp(std::min(1.6 * s.modulePx, 2800 / (2 * reach)),
                               std::min(7.0, 1.0 * s.modulePx), 22.0);
    const int side = int(2 * reach * c.pxPerModule);
    const cv::Size size(side, side);
    c.origin = {side / 2.0, side / 2.0};

    cv::Mat low = smoothNoise(size, 60 * c.pxPerModule / 8, rng);
    cv::Mat low2 = smoothNoise(size, 25 * c.pxPerModule / 8, rng);
    cv::Mat grain(size, CV_32F);
    rng.fill(grain, cv::RNG::NORMAL, 0, 1);
    cv::GaussianBlur(grain, grain, cv::Size(0, 0), 0.8);
    c.diffuse = cv::Mat(size, CV_32F, cv::Scalar(s.diffuse));
    c.gloss = cv::Mat(size, CV_32F, cv::Scalar(s.gloss));
    switch (s.metal) {
    case Metal::Polished:
        c.diffuse = c.diffuse.mul(1 + 0.06 * low + 0.03 * grain);
        c.gloss = c.gloss.mul(1 - 0.05 * low2);
        break;
    case Metal::Brushed: {
        cv::Mat streak = streakNoise(size, 40 * c.pxPerModule, s.brushAngle, rng);
        cv::Mat fine = streakNoise(size, 8 * c.pxPerModule, s.brushAngle, rng);
        c.diffuse = c.diffuse.mul(1 + 0.12 * streak + 0.08 * fine + 0.05 * low);
        c.gloss = c.gloss.mul(1 + 0.15 * fine - 0.1 * streak);
        break;
    }
    case Metal::Matte:
        c.diffuse = c.diffuse.mul(1 + 0.05 * low + 0.04 * low2 + 0.12 * grain);
        c.gloss = c.gloss.mul(1 + 0.2 * grain);
        break;
    case Metal::Blackened:
        c.diffuse = c.diffuse.mul(1 + 0.15 * low + 0.08 * low2 + 0.1 * grain);
        c.gloss = c.gloss.mul(1 + 0.3 * low2);
        break;
    }
    // Fine handling scratches on the surface.
    if (s.microScratches > 0) {
        cv::Mat lines(size, CV_8U, cv::Scalar(0));
        for (int i = 0; i < s.microScratches; ++i) {
            const cv::Point a(rng.uniform(0, side), rng.uniform(0, side));
            const double ang = rng.uniform(0.0, kPi), len = rng.uniform(0.05, 0.5) * side;
            const cv::Point b(int(a.x + len * std::cos(ang)), int(a.y + len * std::sin(ang)));
            cv::line(lines, a, b, cv::Scalar(rng.uniform(60, 200)), 1, cv::LINE_AA);
        }
        cv::Mat m;
        lines.convertTo(m, CV_32F, 1 / 255.0);
        c.diffuse += 0.25 * m;
        c.gloss = c.gloss.mul(1 - 0.4 * m);
    }
    return c;
}

cv::Point2d canvasPoint(const Canvas &c, cv::Point2d modules)
{
    return c.origin + modules * c.pxPerModule;
}

cv::Point2d moduleCenter(const ModuleGrid &g, int row, int col)
{
    return {col + 0.5 - g.cols / 2.0, row + 0.5 - g.rows / 2.0};
}

// The canvas rectangle around a point given in modules, clipped to the canvas.
cv::Rect regionAround(const Canvas &c, cv::Point2d centerModules, cv::Point2d halfModules)
{
    const cv::Point2d a = canvasPoint(c, centerModules - halfModules),
                      b = canvasPoint(c, centerModules + halfModules);
    const cv::Rect r(
        cv::Point(int(std::floor(std::min(a.x, b.x))), int(std::floor(std::min(a.y, b.y)))),
        cv::Point(int(std::ceil(std::max(a.x, b.x))) + 1, int(std::ceil(std::max(a.y, b.y))) + 1));
    return r & cv::Rect(0, 0, c.diffuse.cols, c.diffuse.rows);
}

// Blends the canvas inside roi towards (diffuse, gloss) by weight; -1 keeps a channel's own
// value scaled by (1 - glossCut * weight).
void blendRegion(Canvas &c, const cv::Rect &roi, const cv::Mat &weight, double diffuse,
                 double gloss, double glossCut)
{
    cv::Mat d = c.diffuse(roi), g = c.gloss(roi);
    cv::Mat newD = d.mul(1 - weight) + weight * diffuse;
    newD.copyTo(d);
    cv::Mat newG = gloss < 0 ? g.mul(1 - glossCut * weight) : g.mul(1 - weight) + weight * gloss;
    newG.copyTo(g);
}

// Coverage of the laser's fill over roi: squares with the process's growth, raster hatching and
// the power varying module to module.
cv::Mat laserCoverage(const Scene &s, const Canvas &c, const cv::Rect &roi, cv::RNG &rng)
{
    cv::Mat mask(roi.size(), CV_8U, cv::Scalar(0));
    const double half = 0.5 + s.dotGain;
    constexpr int shift = 4;
    for (int r = 0; r < s.intendedGrid.rows; ++r)
        for (int col = 0; col < s.intendedGrid.cols; ++col) {
            if (!s.intendedGrid.at(r, col))
                continue;
            const cv::Point2d m = moduleCenter(s.intendedGrid, r, col);
            std::vector<cv::Point> quad;
            for (cv::Point2d d : {cv::Point2d(-half, -half), cv::Point2d(half, -half),
                                  cv::Point2d(half, half), cv::Point2d(-half, half)}) {
                const cv::Point2d p =
                    (canvasPoint(c, m + d) - cv::Point2d(roi.tl())) * double(1 << shift);
                quad.emplace_back(int(std::lround(p.x)), int(std::lround(p.y)));
            }
            const int level = std::clamp(int(255 * (1 - std::abs(rng.gaussian(0.08)))), 150, 255);
            cv::fillConvexPoly(mask, quad, cv::Scalar(level), cv::LINE_AA, shift);
        }
    cv::Mat cov;
    mask.convertTo(cov, CV_32F, 1 / 255.0);
    cv::GaussianBlur(cov, cov, cv::Size(0, 0), std::max(0.5, 0.05 * c.pxPerModule));
    // Raster lines of the beam along the symbol's rows.
    const double pitch = std::max(2.0, s.hatchPitchModules * c.pxPerModule);
    const double depth = 0.12 + 0.2 * std::abs(std::sin(s.hatchPitchModules * 37));
    for (int y = 0; y < cov.rows; ++y) {
        const float k = float(1 - depth * (0.5 + 0.5 * std::cos(2 * kPi * (y + roi.y) / pitch)));
        cov.row(y) *= k;
    }
    // Ragged edges where the heat spread unevenly.
    cv::Mat edge = smoothNoise(cov.size(), 0.35 * c.pxPerModule, rng);
    cv::Mat band = cov.mul(1 - cov) * 4; // 1 on the edges, 0 inside and outside
    cov += 0.18 * band.mul(edge);
    cv::max(cov, 0, cov);
    cv::min(cov, 1, cov);
    return cov;
}

void applyLaser(const Scene &s, Canvas &c, cv::RNG &rng)
{
    const cv::Rect roi =
        regionAround(c, {0, 0}, {s.intendedGrid.cols / 2.0 + 1, s.intendedGrid.rows / 2.0 + 1});
    if (roi.empty())
        return;
    cv::Mat cov = laserCoverage(s, c, roi, rng) * s.markStrength;
    if (s.mark == MarkKind::LaserDark) {
        blendRegion(c, roi, cov, rng.uniform(0.02, 0.09), -1, 0.85);
        return;
    }
    // Frosting kills a mirror's gloss but hardly a brushed or matte finish's, and the frosted
    // area scatters clearly more than the metal's own diffuse part.
    const double frost =
        s.metal == Metal::Blackened ? rng.uniform(0.4, 0.75) : rng.uniform(0.5, 0.85);
    blendRegion(c, roi, cov, std::min(0.95, std::max(frost, s.diffuse + 0.3)), -1,
                s.metal == Metal::Polished ? 0.75 : 0.35);
}

// Cone dimples of the stylus: dark walls that throw the light away, lit on the side facing the
// lamp, a thin bright rim of raised metal and a glint at the tip.
void applyDotPeen(const Scene &s, Canvas &c, cv::RNG &rng)
{
    const double lightAz = rng.uniform(0.0, 2 * kPi), directional = rng.uniform(0.1, 0.45);
    const double rimGain = rng.uniform(0.15, 0.6), wall = rng.uniform(0.12, 0.4);
    for (int r = 0; r < s.intendedGrid.rows; ++r)
        for (int col = 0; col < s.intendedGrid.cols; ++col) {
            if (!s.intendedGrid.at(r, col))
                continue;
            const cv::Point2d m = moduleCenter(s.intendedGrid, r, col) +
                                  cv::Point2d(rng.gaussian(s.dotJitter), rng.gaussian(s.dotJitter));
            const double radius = s.dotRadius * (1 + rng.gaussian(0.06)) * c.pxPerModule;
            const cv::Point2d cc = canvasPoint(c, m);
            const int x0 = std::max(0, int(cc.x - 1.3 * radius)),
                      x1 = std::min(c.diffuse.cols - 1, int(cc.x + 1.3 * radius) + 1);
            const int y0 = std::max(0, int(cc.y - 1.3 * radius)),
                      y1 = std::min(c.diffuse.rows - 1, int(cc.y + 1.3 * radius) + 1);
            for (int y = y0; y <= y1; ++y) {
                float *dRow = c.diffuse.ptr<float>(y), *gRow = c.gloss.ptr<float>(y);
                for (int x = x0; x <= x1; ++x) {
                    const double dx = x + 0.5 - cc.x, dy = y + 0.5 - cc.y;
                    const double d = std::hypot(dx, dy) / radius;
                    const double rim = rimGain * std::exp(-std::pow((d - 1.05) / 0.1, 2));
                    if (d < 1) {
                        const double facing = std::cos(std::atan2(dy, dx) - lightAz - kPi);
                        const double shade = dRow[x] * (wall + directional * std::max(0.0, facing) +
                                                        0.6 * std::exp(-std::pow(d / 0.12, 2)));
                        const double edge = std::clamp((1 - d) * 6, 0.0, 1.0);
                        dRow[x] = float(dRow[x] * (1 - edge) + edge * shade + rim);
                        gRow[x] = float(gRow[x] * (1 - 0.85 * edge));
                    } else {
                        dRow[x] = float(dRow[x] + rim);
                    }
                }
            }
        }
}

// Lettering pressed or cut into the metal; the walls of the cut catch or lose the light.
void applyStamp(const Stamp &st, Canvas &c, cv::RNG &rng)
{
    static const int fonts[] = {cv::FONT_HERSHEY_DUPLEX, cv::FONT_HERSHEY_SIMPLEX,
                                cv::FONT_HERSHEY_COMPLEX, cv::FONT_HERSHEY_SCRIPT_COMPLEX};
    const int font = fonts[std::clamp(st.font, 0, 3)];
    const double heightPx = st.heightModules * c.pxPerModule;
    const int thickness = std::max(1, int(heightPx / (st.engraved ? 11 : 6.5)));
    int base = 0;
    const cv::Size unit = cv::getTextSize(st.text, font, 1.0, thickness, &base);
    const double scale = heightPx / std::max(1, unit.height);
    const cv::Size ts = cv::getTextSize(st.text, font, scale, thickness, &base);
    const double halfW = ts.width / 2.0 / c.pxPerModule, halfH = ts.height / 2.0 / c.pxPerModule;
    const cv::Rect roi = regionAround(c, st.at, {halfW * 1.4 + 2, halfH * 1.6 + 2});
    if (roi.empty())
        return;
    const cv::Point2d at = canvasPoint(c, st.at) - cv::Point2d(roi.tl());
    cv::Mat text(roi.size(), CV_8U, cv::Scalar(0));
    cv::putText(text, st.text, cv::Point(int(at.x - ts.width / 2.0), int(at.y + ts.height / 2.0)),
                font, scale, cv::Scalar(255), thickness, cv::LINE_AA);
    cv::Mat recess = text;
    if (st.cartouche) {
        // The punch's field sinks; the figures stay standing in it.
        cv::Mat field(roi.size(), CV_8U, cv::Scalar(0));
        const double pad = 0.18 * heightPx;
        const cv::Rect box(int(at.x - ts.width / 2.0 - pad), int(at.y - ts.height / 2.0 - pad),
                           int(ts.width + 2 * pad), int(ts.height + 2 * pad));
        if (rng.uniform(0, 2) == 0)
            cv::rectangle(field, box, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        else
            cv::ellipse(
                field,
                cv::RotatedRect(cv::Point2f(float(at.x), float(at.y)),
                                cv::Size2f(float(box.width * 1.12), float(box.height * 1.15)), 0),
                cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        recess = field - text;
    }
    cv::Mat m;
    recess.convertTo(m, CV_32F, 1 / 255.0);
    cv::GaussianBlur(m, m, cv::Size(0, 0), std::max(0.7, thickness * 0.25));
    cv::Mat gx, gy;
    cv::Sobel(m, gx, CV_32F, 1, 0, 3, 1.0 / 8);
    cv::Sobel(m, gy, CV_32F, 0, 1, 3, 1.0 / 8);
    const double az = rng.uniform(0.0, 2 * kPi), strength = rng.uniform(1.5, 3.5) * thickness / 2.0;
    cv::Mat walls = (gx * std::cos(az) + gy * std::sin(az)) * strength;
    const double floor = st.engraved ? 0.45 : rng.uniform(0.55, 0.8);
    cv::Mat d = c.diffuse(roi), g = c.gloss(roi);
    cv::Mat newD = d.mul(1 - (1 - floor) * m) + walls * 0.35;
    cv::max(newD, 0.01, newD);
    newD.copyTo(d);
    cv::Mat newG = g.mul(1 - 0.6 * m);
    newG.copyTo(g);
}

void applyDamage(const Scene &s, Canvas &c, cv::RNG &rng)
{
    for (const Damage &d : s.damage) {
        const bool line = d.kind == Damage::Scratch;
        const cv::Point2d mid = line ? (d.a + d.b) * 0.5 : d.a;
        const cv::Point2d half = line ? cv::Point2d(std::abs(d.b.x - d.a.x) / 2 + d.width + 1,
                                                    std::abs(d.b.y - d.a.y) / 2 + d.width + 1)
                                      : d.b + cv::Point2d(1, 1);
        const cv::Rect roi = regionAround(c, mid, half);
        if (roi.empty())
            continue;
        const cv::Point2d off(roi.tl());
        cv::Mat mask(roi.size(), CV_8U, cv::Scalar(0));
        if (line)
            cv::line(mask, canvasPoint(c, d.a) - off, canvasPoint(c, d.b) - off, cv::Scalar(255),
                     std::max(1, int(d.width * c.pxPerModule)), cv::LINE_AA);
        else
            cv::ellipse(mask,
                        cv::RotatedRect(canvasPoint(c, d.a) - off,
                                        cv::Size2f(float(2 * d.b.x * c.pxPerModule),
                                                   float(2 * d.b.y * c.pxPerModule)),
                                        0),
                        cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        cv::Mat m;
        mask.convertTo(m, CV_32F, 1 / 255.0);
        cv::Mat rough = smoothNoise(m.size(), 0.4 * c.pxPerModule, rng);
        m = m + m.mul(1 - m).mul(rough);
        cv::max(m, 0, m);
        cv::min(m, 1, m);
        switch (d.kind) {
        case Damage::Scratch: // fresh bright metal at the bottom of the groove
            blendRegion(c, roi, m, rng.uniform(0.55, 0.8), 0.6, 0);
            break;
        case Damage::Pit: // corrosion or dirt
            blendRegion(c, roi, m, rng.uniform(0.03, 0.08), -1, 0.9);
            break;
        case Damage::Missing: // worn off: the metal shows again
            blendRegion(c, roi, m, s.diffuse, s.gloss, 0);
            break;
        }
    }
}

Canvas buildObject(const Scene &s, cv::RNG &rng)
{
    Canvas c = makeCanvas(s, rng);
    if (s.hasSymbol) {
        if (s.mark == MarkKind::DotPeen)
            applyDotPeen(s, c, rng);
        else if (s.mark != MarkKind::None)
            applyLaser(s, c, rng);
    }
    for (const Stamp &st : s.stamps)
        applyStamp(st, c, rng);
    applyDamage(s, c, rng);
    return c;
}

// What polished metal mirrors from the microscope: the objective's dark pupil in the middle,
// the ring light's LEDs around it, the room beyond.
double environment(const Scene &s, cv::Point2d e)
{
    const cv::Point2d d = e - s.ringCenter;
    const double r2 = d.dot(d), r = std::sqrt(r2);
    double v = s.envLevel *
               (1 - s.lensDarkDepth * std::exp(-r2 / (2 * s.lensDarkRadius * s.lensDarkRadius)));
    const double ring = std::exp(-std::pow((r - s.ringRadius) / s.ringWidth, 2));
    double leds = 1;
    if (s.ringLeds > 0)
        leds = 1 - s.ringLedRipple * (0.5 - 0.5 * std::cos(s.ringLeds * std::atan2(d.y, d.x)));
    v += s.ringGain * ring * leds;
    return v;
}

double glareAt(const std::vector<Glare> &glares, cv::Point2d p)
{
    double g = 0;
    for (const Glare &gl : glares) {
        const cv::Point2d d = p - gl.center;
        const double u = d.x * std::cos(gl.angle) + d.y * std::sin(gl.angle);
        const double v = -d.x * std::sin(gl.angle) + d.y * std::cos(gl.angle);
        g += gl.amplitude * std::exp(-0.5 * (u * u / (gl.sigmaLong * gl.sigmaLong) +
                                             v * v / (gl.sigmaShort * gl.sigmaShort)));
    }
    return g;
}

cv::Mat diskKernel(double radius)
{
    const int r = int(std::ceil(radius)) + 1;
    cv::Mat k(2 * r + 1, 2 * r + 1, CV_32F);
    for (int y = -r; y <= r; ++y)
        for (int x = -r; x <= r; ++x)
            k.at<float>(y + r, x + r) =
                float(std::clamp(radius + 0.5 - std::hypot(x, y), 0.0, 1.0));
    return k / cv::sum(k)[0];
}

cv::Mat lineKernel(double length, double angle)
{
    const int r = int(std::ceil(length / 2)) + 1;
    cv::Mat k(2 * r + 1, 2 * r + 1, CV_32F, cv::Scalar(0));
    const cv::Point2d d(std::cos(angle) * length / 2, std::sin(angle) * length / 2);
    cv::line(k, cv::Point2d(r, r) - d, cv::Point2d(r, r) + d, cv::Scalar(1), 1, cv::LINE_AA);
    return k / std::max(1e-6, cv::sum(k)[0]);
}

struct FrameLook
{
    Pose pose;
    std::vector<Glare> glares;
    double defocus = 0, exposure = 1;
};

// Where an image point lands on the item: module coordinates and the surface normal's angle.
struct SurfacePoint
{
    double a = 0, b = 0, normal = 0;
    bool onItem = false;
};

SurfacePoint surfaceAt(const Scene &s, const Pose &p, cv::Point2d img)
{
    SurfacePoint sp;
    const cv::Point2d q = img - p.center;
    const double den = 1 - p.tilt[0] * q.x - p.tilt[1] * q.y;
    sp.onItem = den > 0.15;
    if (!sp.onItem)
        return sp;
    const cv::Point2d pp = q * (1.0 / den);
    const double ca = std::cos(p.angle), sa = std::sin(p.angle);
    sp.a = (ca * pp.x + sa * pp.y) / p.modulePx;
    sp.b = (-sa * pp.x + ca * pp.y) / p.modulePx;
    if (s.cylinderModules > 0) {
        const double t = sp.a / s.cylinderModules;
        sp.onItem = std::abs(t) < 0.995 && std::abs(sp.b) < s.shankHalfWidthModules;
        const double phi = std::asin(std::clamp(t, -0.995, 0.995));
        sp.a = s.cylinderModules * phi;
        sp.normal = phi + p.roll;
    }
    return sp;
}

// Irradiance from the ring light, what the metal mirrors, and the lamp's glare, all smooth:
// computed on a half-size grid.
void lightFields(const Scene &s, const FrameLook &look, cv::Mat &light, cv::Mat &spec,
                 cv::Mat &glare)
{
    const int W = (s.width + 1) / 2, H = (s.height + 1) / 2;
    light.create(H, W, CV_32F);
    spec.create(H, W, CV_32F);
    glare.create(H, W, CV_32F);
    const Pose &p = look.pose;
    const cv::Point2d curl(std::cos(p.angle), std::sin(p.angle)), axis(-curl.y, curl.x);
    for (int y = 0; y < H; ++y) {
        float *li = light.ptr<float>(y), *sp = spec.ptr<float>(y), *gl = glare.ptr<float>(y);
        for (int x = 0; x < W; ++x) {
            const cv::Point2d img(2 * x + 1.0, 2 * y + 1.0);
            const SurfacePoint at = surfaceAt(s, p, img);
            const cv::Point2d rel = (img - s.fieldCenter) * (1.0 / s.height);
            li[x] = float(s.irradiance *
                          (1 + s.irradianceSlope[0] * rel.x + s.irradianceSlope[1] * rel.y) *
                          std::pow(std::max(0.05, std::cos(at.normal)), 0.8));
            cv::Point2d e = img;
            if (s.cylinderModules > 0) // a shank mirrors the lamp as bands along its axis
                e = p.center + curl * (0.9 * s.height * std::sin(2 * at.normal)) +
                    axis * (at.b * p.modulePx);
            sp[x] = float(environment(s, e));
            gl[x] = float(glareAt(look.glares, img));
        }
    }
    if (s.metal == Metal::Brushed || s.metal == Metal::Matte) {
        // Grooves spread the mirrored lamp across them; a rough finish spreads it every way.
        const double len = (s.metal == Metal::Brushed ? 0.03 : 0.01) * s.height;
        if (s.metal == Metal::Brushed) {
            const cv::Mat k = lineKernel(len, p.angle + s.brushAngle + kPi / 2);
            cv::filter2D(spec, spec, -1, k);
            cv::filter2D(glare, glare, -1, k);
        } else {
            cv::GaussianBlur(spec, spec, cv::Size(0, 0), len / 2);
            cv::GaussianBlur(glare, glare, cv::Size(0, 0), len / 2);
        }
    }
    const cv::Size full(s.width, s.height);
    cv::resize(light, light, full, 0, 0, cv::INTER_LINEAR);
    cv::resize(spec, spec, full, 0, 0, cv::INTER_LINEAR);
    cv::resize(glare, glare, full, 0, 0, cv::INTER_LINEAR);
}

// Radiance leaving the item towards the objective, linear, 1 = sensor full scale at exposure 1.
cv::Mat radiance(const Scene &s, const Canvas &c, const FrameLook &look)
{
    const int W = s.width, H = s.height;
    cv::Mat mapX(H, W, CV_32F), mapY(H, W, CV_32F), inside(H, W, CV_32F);
    for (int y = 0; y < H; ++y) {
        float *mx = mapX.ptr<float>(y), *my = mapY.ptr<float>(y), *in = inside.ptr<float>(y);
        for (int x = 0; x < W; ++x) {
            const SurfacePoint at = surfaceAt(s, look.pose, {x + 0.5, y + 0.5});
            const cv::Point2d cp = canvasPoint(c, {at.a, at.b});
            mx[x] = float(cp.x);
            my[x] = float(cp.y);
            in[x] = at.onItem ? 1.f : 0.f;
        }
    }
    cv::Mat diffuse, gloss, light, spec, glare;
    cv::remap(c.diffuse, diffuse, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::remap(c.gloss, gloss, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    lightFields(s, look, light, spec, glare);
    // A mark scatters part of a lamp's reflection too, so a strong glare washes it out.
    const double gloss0 = std::max(0.05, s.gloss);
    cv::Mat veil = gloss + s.veil * (gloss0 - gloss);
    cv::Mat item = diffuse.mul(light) + gloss.mul(spec) + veil.mul(glare);
    cv::Mat background = 0.025 + 0.02 * light;
    cv::GaussianBlur(inside, inside, cv::Size(0, 0), 0.8);
    return item.mul(inside) + background.mul(1 - inside);
}

cv::Mat optics(const Scene &s, const cv::Mat &radianceGray, const FrameLook &look, cv::RNG &rng)
{
    std::vector<cv::Mat> ch(3);
    for (int i = 0; i < 3; ++i)
        ch[i] = radianceGray * s.tint[i];
    cv::Mat img;
    cv::merge(ch, img);
    if (look.defocus > 0.4)
        cv::filter2D(img, img, -1, diskKernel(look.defocus));
    if (s.motionPx > 0.8)
        cv::filter2D(img, img, -1,
                     lineKernel(s.motionPx * (0.7 + 0.6 * rng.uniform(0.0, 1.0)), s.motionAngle));
    cv::GaussianBlur(img, img, cv::Size(0, 0), s.baseBlurPx);
    // Eyepiece field stop and vignetting.
    const int W = s.width, H = s.height;
    cv::Mat shade(H, W, CV_32F);
    const double halfDiag = std::hypot(W, H) / 2;
    for (int y = 0; y < H; ++y) {
        float *row = shade.ptr<float>(y);
        for (int x = 0; x < W; ++x) {
            const double r = std::hypot(x + 0.5 - s.fieldCenter.x, y + 0.5 - s.fieldCenter.y);
            if (s.eyepiece) {
                const double stop = std::clamp((s.fieldRadius - r) / s.fieldEdge + 0.5, 0.0, 1.0);
                row[x] =
                    float(stop * (1 - s.vignette * std::pow(std::min(1.0, r / s.fieldRadius), 2)) +
                          0.004);
            } else {
                row[x] = float(1 - 0.6 * s.vignette * std::pow(r / halfDiag, 2));
            }
        }
    }
    cv::Mat shade3;
    cv::merge(std::vector<cv::Mat>{shade, shade, shade}, shade3);
    img = img.mul(shade3);
    // Centre-weighted auto exposure: bright metal or a big glare darkens the rest.
    const cv::Rect frameRect(0, 0, W, H);
    const cv::Rect metered =
        (s.eyepiece ? cv::Rect(int(s.fieldCenter.x - 0.6 * s.fieldRadius),
                               int(s.fieldCenter.y - 0.6 * s.fieldRadius), int(1.2 * s.fieldRadius),
                               int(1.2 * s.fieldRadius))
                    : cv::Rect(W / 5, H / 5, 3 * W / 5, 3 * H / 5)) &
        frameRect;
    const double level = cv::mean(img(metered))[1];
    const double gain = std::clamp(s.exposure / std::max(1e-4, level), 0.25, 4.0);
    return img * (gain * look.exposure);
}

cv::Mat sensor(const Scene &s, const cv::Mat &linear, cv::RNG &rng)
{
    cv::Mat noise(linear.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 1.6);
    // The Bayer interpolation correlates neighbouring noise.
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 0.6);
    static const std::vector<uint8_t> gamma = [] {
        std::vector<uint8_t> t(4097);
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = uint8_t(std::lround(255 * std::pow(double(i) / 4096, 1 / 2.2)));
        return t;
    }();
    const float readVar = float(s.readNoise * s.readNoise), perSignal = float(1 / s.fullWell);
    cv::Mat out(linear.size(), CV_8UC3);
    for (int y = 0; y < linear.rows; ++y) {
        const float *in = linear.ptr<float>(y), *n = noise.ptr<float>(y);
        uint8_t *o = out.ptr<uint8_t>(y);
        for (int i = 0; i < linear.cols * 3; ++i) {
            const float v = std::clamp(in[i], 0.f, 1.f);
            const float signal =
                std::clamp(v + n[i] * std::sqrt(v * perSignal + readVar), 0.f, 1.f);
            o[i] = gamma[size_t(signal * 4096)];
        }
    }
    if (s.sharpen > 0) { // the camera's own sharpening, halos included
        cv::Mat soft;
        cv::GaussianBlur(out, soft, cv::Size(0, 0), 1.3);
        cv::addWeighted(out, 1 + s.sharpen, soft, -s.sharpen, 0, out);
    }
    return out;
}

FrameLook frameLook(const Scene &s, int frame, double glareScale, cv::RNG &rng)
{
    FrameLook look;
    look.pose = basePose(s);
    look.glares = s.glares;
    for (Glare &g : look.glares)
        g.amplitude *= glareScale;
    look.defocus = s.defocusPx;
    look.exposure = 1;
    if (frame == 0)
        return look;
    // The hand moves the item a little; focus breathes; the LED supply flickers.
    look.pose.center += cv::Point2d(rng.gaussian(s.jitterPx), rng.gaussian(s.jitterPx));
    look.pose.angle += rng.gaussian(0.006);
    look.pose.modulePx *= 1 + rng.gaussian(0.004);
    look.pose.roll += rng.gaussian(0.01);
    for (Glare &g : look.glares)
        g.center +=
            cv::Point2d(rng.gaussian(0.15 * g.sigmaShort), rng.gaussian(0.15 * g.sigmaShort));
    look.defocus =
        std::max(0.0, s.defocusPx + rng.gaussian(s.breathing * std::max(1.0, 0.5 * s.defocusPx)));
    look.exposure *= 1 + rng.gaussian(s.flicker);
    return look;
}

cv::Mat renderFrame(const Scene &s, const Canvas &c, int frame, double glareScale)
{
    cv::RNG rng(s.noiseSeed + uint64_t(frame) * 7919);
    const FrameLook look = frameLook(s, frame, glareScale, rng);
    return sensor(s, optics(s, radiance(s, c, look), look, rng), rng);
}

// Share of the symbol's module centres blown to white in frame 0.
double blownShare(const Scene &s, const cv::Mat &frame)
{
    const Pose p = basePose(s);
    int blown = 0, total = 0;
    for (int r = 0; r < s.grid.rows; ++r)
        for (int col = 0; col < s.grid.cols; ++col) {
            const cv::Point2d at = objectToImage(s, p, moduleCenter(s.grid, r, col));
            const cv::Point px(int(at.x), int(at.y));
            if (px.x < 0 || px.y < 0 || px.x >= frame.cols || px.y >= frame.rows)
                continue;
            const cv::Vec3b v = frame.at<cv::Vec3b>(px);
            ++total;
            if (std::min({v[0], v[1], v[2]}) >= 250)
                ++blown;
        }
    return total ? double(blown) / total : 0;
}

} // namespace

std::vector<cv::Mat> renderFrames(const Scene &scene)
{
    cv::RNG rng(scene.noiseSeed ^ 0x5deece66dULL);
    const Canvas canvas = buildObject(scene, rng);
    double glareScale = 1;
    if (scene.targetBlown > 0 && !scene.glares.empty()) {
        // Size the lamp's reflection so the intended share of modules saturates.
        double lo = std::log(0.05), hi = std::log(40.0);
        for (int i = 0; i < 7; ++i) {
            const double mid = (lo + hi) / 2;
            const double share = blownShare(scene, renderFrame(scene, canvas, 0, std::exp(mid)));
            (share > scene.targetBlown ? hi : lo) = mid;
        }
        glareScale = std::exp(lo);
    }
    std::vector<cv::Mat> frames;
    for (int f = 0; f < scene.frames; ++f)
        frames.push_back(renderFrame(scene, canvas, f, glareScale));
    return frames;
}

} // namespace optics
