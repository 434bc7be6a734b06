/*
 * Draws random clutter around a symbol as separate float masks, each the size of the frame.
 * fieldLayout seeds one generator and hands it from step to step, so adding or reordering a draw
 * changes what follows for the same seed. Lettering is drawn upright on a small patch, given a
 * free place by clearSpot and turned into the cut mask by placePatch. The shared list of taken
 * spots, with the symbol as its first entry, keeps the lettering apart. Prong and stone come last
 * and measure their distance from the symbol only, so they may lie over lettering or each other.
 */
#include "bench/scenes/SceneField.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace scenegen {
namespace {

using FieldRng = std::mt19937_64;

double draw(FieldRng &rng, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

bool chance(FieldRng &rng, double p)
{
    return draw(rng, 0.0, 1.0) < p;
}

// Lays a patch (drawn upright) into the frame mask, turned about its centre.
void placePatch(cv::Mat &mask, const cv::Mat &patch, cv::Point2d at, double angleDeg)
{
    const cv::Point2f middle(patch.cols / 2.0f, patch.rows / 2.0f);
    cv::Mat m = cv::getRotationMatrix2D(middle, angleDeg, 1.0);
    // The rotation leaves the patch centre where it was, so adding this difference to the
    // translation carries that centre to `at`.
    m.at<double>(0, 2) += at.x - middle.x;
    m.at<double>(1, 2) += at.y - middle.y;
    cv::Mat laid;
    cv::warpAffine(patch, laid, m, mask.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    // The larger value wins where strokes overlap, which keeps the mask within 0..1; a sum could
    // exceed 1.
    cv::max(mask, laid, mask);
}

// Engraved words or a hallmark: strokes `height` px tall; a stamp sits in a struck oval.
cv::Mat letteringPatch(const std::string &text, double height, int font, bool stamp)
{
    const double scale = height / 22.0; // Hershey capitals are about 22 units tall
    // A height of 44 gives scale 2.0 and strokes 3 px thick, or 5 px in a stamp.
    const int thick = std::max(1, int(std::lround(scale * (stamp ? 2.6 : 1.6))));
    int base = 0;
    const cv::Size size = cv::getTextSize(text, font, scale, thick, &base);
    const int pad = int(height * (stamp ? 0.8 : 0.3)) + thick + 2;
    cv::Mat patch = cv::Mat::zeros(size.height + base + 2 * pad, size.width + 2 * pad, CV_32F);
    // putText wants the left end of the baseline, hence the text height on top of the margin;
    // `base` leaves room below for descenders.
    cv::putText(patch, text, cv::Point(pad, pad + size.height), font, scale, cv::Scalar(1.0), thick,
                cv::LINE_AA);
    if (stamp) {
        const cv::Point2f centre(patch.cols / 2.0f, patch.rows / 2.0f);
        const cv::Size2f oval(float(size.width + pad), float(size.height + pad));
        cv::ellipse(patch, cv::RotatedRect(centre, oval, 0), cv::Scalar(1.0),
                    std::max(1, thick / 2), cv::LINE_AA);
    }
    return patch;
}

struct Spot
{
    cv::Point2d at;
    double radius;
};

// A spot of radius `radius` that stays clear of the symbol and of what is already there, or
// none after a few tries; taken when found.
bool clearSpot(FieldRng &rng, cv::Size frame, std::vector<Spot> &taken, double radius,
               double nearest, double farthest, cv::Point2d &at)
{
    // The first entry must be the symbol, so `taken` may not be empty. The reference dies if
    // push_back reallocates, which is why nothing uses it after that call.
    const Spot &symbol = taken.front();
    for (int tries = 0; tries < 60; ++tries) {
        const double a = draw(rng, 0, 2 * M_PI);
        // Clearance from the symbol comes from this distance alone: with a symbol radius of 60, a
        // patch radius of 80 and a gap of 10 to 180, the centre lands 150 to 320 px away.
        const double d = symbol.radius + radius + draw(rng, nearest, farthest);
        at = symbol.at + cv::Point2d(std::cos(a), std::sin(a)) * d;
        // Only 0.3 of the radius must fit inside the frame, so lettering may be cut off at the
        // border.
        const bool inFrame = at.x > radius * 0.3 && at.y > radius * 0.3 &&
                             at.x < frame.width - radius * 0.3 &&
                             at.y < frame.height - radius * 0.3;
        // The symbol is skipped because the distance above already clears it. The circles of other
        // pieces may overlap by a fifth, since text seldom fills its circle.
        const bool apart = std::all_of(taken.begin() + 1, taken.end(), [&](const Spot &s) {
            return cv::norm(s.at - at) > 0.8 * (s.radius + radius);
        });
        if (inFrame && apart) {
            taken.push_back({at, radius});
            return true;
        }
    }
    // `at` now holds the last rejected try, so callers must look at the result before using it.
    return false;
}

// A centre beyond or near one frame edge, for things only partly in view.
cv::Point2d nearEdge(FieldRng &rng, cv::Size frame, double inside)
{
    // A positive `inside` puts the centre that many pixels into the frame, a negative one puts it
    // outside.
    const int side = int(draw(rng, 0, 4));
    const double along = draw(rng, 0.0, 1.0);
    switch (side) {
    case 0:
        return {along * frame.width, inside};
    case 1:
        return {frame.width - inside, along * frame.height};
    case 2:
        return {along * frame.width, frame.height - inside};
    default:
        return {inside, along * frame.height};
    }
}

void addScratches(cv::Mat &cut, FieldRng &rng)
{
    const int count = int(draw(rng, 2, 8));
    for (int i = 0; i < count; ++i) {
        const cv::Point2d a(draw(rng, 0, cut.cols), draw(rng, 0, cut.rows));
        const double angle = draw(rng, 0, M_PI), length = draw(rng, 100, 900);
        const cv::Point2d b = a + cv::Point2d(std::cos(angle), std::sin(angle)) * length;
        cv::line(cut, a, b, cv::Scalar(draw(rng, 0.3, 0.7)), 1, cv::LINE_AA);
    }
}

void addProng(FieldLayout &layout, FieldRng &rng, cv::Point2d symbol, double reach)
{
    const double radius = draw(rng, 90, 220);
    for (int tries = 0; tries < 30; ++tries) {
        // The centre lies between 0.4 radii outside the edge and 0.6 radii inside it.
        const cv::Point2d c = nearEdge(rng, layout.dome.size(), draw(rng, -0.4, 0.6) * radius);
        if (cv::norm(c - symbol) < reach + radius + 15)
            continue;
        cv::Mat r(layout.dome.size(), CV_32F);
        for (int y = 0; y < r.rows; ++y) {
            float *row = r.ptr<float>(y);
            for (int x = 0; x < r.cols; ++x) {
                const double u = std::hypot(x - c.x, y - c.y) / radius;
                // Height of a unit hemisphere: 1 at the centre, 0.8 at u = 0.6 and 0 from the rim
                // outwards.
                row[x] = u < 1.0 ? float(std::sqrt(1.0 - u * u)) : 0.0f;
            }
        }
        layout.dome = r;
        // Set only when a place was found; after 30 misses it stays 0, which tells users of the
        // layout that there is no prong.
        layout.domeRadius = radius;
        return;
    }
}

// A round stone's girdle reaching into the frame, its crown cut in facets.
void addStone(FieldLayout &layout, FieldRng &rng, cv::Point2d symbol, double reach)
{
    const cv::Size frame = layout.stone.size();
    const double radius = draw(rng, 400, 900);
    for (int tries = 0; tries < 30; ++tries) {
        // Subtracting the radius makes the stone reach 60 to 300 px into the frame: with radius
        // 600 and a draw of 200, the centre lies 400 px outside.
        const cv::Point2d c = nearEdge(rng, frame, draw(rng, 60, 300) - radius);
        if (cv::norm(c - symbol) < reach + radius + 15)
            continue;
        const int sectors = int(draw(rng, 8, 17));
        // Two values per sector, one for the inner part and one for the outer fifth of the radius.
        std::vector<float> bright(size_t(sectors) * 2);
        for (float &b : bright)
            b = float(chance(rng, 0.25) ? draw(rng, 0.7, 1.0) : draw(rng, 0.0, 0.4));
        const double spin = draw(rng, 0, 2 * M_PI);
        for (int y = 0; y < frame.height; ++y) {
            float *s = layout.stone.ptr<float>(y);
            float *f = layout.facet.ptr<float>(y);
            for (int x = 0; x < frame.width; ++x) {
                const double d = std::hypot(x - c.x, y - c.y);
                s[x] = float(std::clamp(radius - d + 0.5, 0.0, 1.0));
                // atan2 can return -pi; the added 4 pi keeps the angle positive, so the cast
                // rounds down and the remainder is a valid sector.
                const double a = std::atan2(y - c.y, x - c.x) + spin + 4 * M_PI;
                const int k = int(a / (2 * M_PI) * sectors) % sectors;
                f[x] = bright[size_t(k * 2 + (d > radius * 0.8 ? 1 : 0))];
            }
        }
        return;
    }
}

} // namespace

FieldLayout fieldLayout(cv::Size frame, cv::Point2d symbol, double reach, std::uint64_t seed)
{
    FieldRng rng(seed);
    FieldLayout layout;
    layout.cut = cv::Mat::zeros(frame, CV_32F);
    layout.dome = cv::Mat::zeros(frame, CV_32F);
    layout.stone = cv::Mat::zeros(frame, CV_32F);
    layout.facet = cv::Mat::zeros(frame, CV_32F);
    static const char *words[] = {"AU750", "925", "PT950", "18K", "STERLING", "ZK 14K", "R-17"};
    static const char *hallmarks[] = {"585", "750", "925", "375"};
    static const int fonts[] = {cv::FONT_HERSHEY_SIMPLEX, cv::FONT_HERSHEY_DUPLEX,
                                cv::FONT_HERSHEY_TRIPLEX, cv::FONT_HERSHEY_SCRIPT_SIMPLEX};
    const double rotation = draw(rng, -40, 40);
    // The symbol has to be entered first, as clearSpot measures from the front of the list.
    std::vector<Spot> taken{{symbol, reach}};
    // The hallmark struck close beside the symbol.
    const cv::Mat stamp =
        letteringPatch(hallmarks[int(draw(rng, 0, 4))], std::max(12.0, reach * draw(rng, 0.4, 0.8)),
                       cv::FONT_HERSHEY_SIMPLEX, true);
    cv::Point2d at;
    // Half the patch diagonal is the radius that holds the patch at any rotation. If no place is
    // found, the stamp is left out.
    if (clearSpot(rng, frame, taken, 0.5 * std::hypot(stamp.cols, stamp.rows), 5, reach * 1.2, at))
        placePatch(layout.cut, stamp, at, rotation + draw(rng, -10, 10));
    // Engraved words, a little taller than the symbol's modules are wide, often two lines.
    const int lines = int(draw(rng, 1, 3));
    for (int i = 0; i < lines; ++i) {
        const std::string text = words[int(draw(rng, 0, 7))];
        const double height = std::max(14.0, reach * draw(rng, 0.3, 0.9));
        const cv::Mat patch = letteringPatch(text, height, fonts[int(draw(rng, 0, 4))], false);
        if (clearSpot(rng, frame, taken, 0.5 * std::hypot(patch.cols, patch.rows), 10, reach * 3,
                      at))
            placePatch(layout.cut, patch, at, rotation + draw(rng, -5, 5));
    }
    addScratches(layout.cut, rng);
    cv::GaussianBlur(layout.cut, layout.cut, cv::Size(0, 0), 0.7);
    if (chance(rng, 0.5))
        addProng(layout, rng, symbol, reach);
    if (chance(rng, 0.5))
        addStone(layout, rng, symbol, reach);
    return layout;
}

} // namespace scenegen
