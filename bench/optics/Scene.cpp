/*
 * Builds randomised descriptions of marked metal under a microscope; no pixels are drawn here.
 * makeScene fills a Scene in layers: baseScene draws optics, camera and lighting, then the branch
 * for the class picks metal and mark, sets a grid and overrides what that class is about. The
 * random choices come from one Rng passed by reference, so the sequence of draws is part of the
 * result: adding, removing or moving one shifts the draws that follow. Order matters between
 * helpers too, since stamps, damage and glare are sized from the grid already in the scene.
 * Symbol-local positions are in modules from the symbol's centre, image positions in pixels.
 */
#include "bench/optics/Scene.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace optics {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The first digit comes from 1 to 9, so the number has no leading zero and keeps its length even
// when read as an integer. A count of 0 gives an empty string.
std::string digits(Rng &rng, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += char('0' + rng.range(i == 0 ? 1 : 0, 9));
    return s;
}

SymbolShape anyShape(Rng &rng)
{
    // One draw split at cumulative limits: 40% Square14, 35% Square16 and 25% Strip8x32. A u of
    // 0.6 fails the first test, passes the second and gives Square16.
    const double u = rng.uni(0, 1);
    return u < 0.4    ? SymbolShape::Square14
           : u < 0.75 ? SymbolShape::Square16
                      : SymbolShape::Strip8x32;
}

// Channels are in BGR order like the frames, which is why yellow gold has its lowest value first.
// The default case takes the draw of 4, so a new metal needs both a case and a wider range.
cv::Vec3d metalTint(Rng &rng)
{
    switch (rng.range(0, 4)) {
    case 0: // yellow gold
        return {0.48, 0.78, 1.0};
    case 1: // rose gold
        return {0.62, 0.74, 1.0};
    case 2: // white gold, platinum
        return {0.93, 0.96, 1.0};
    case 3: // silver
        return {0.97, 0.98, 1.0};
    default: // steel, titanium
        return {1.0, 0.98, 0.95};
    }
}

// Draws the surface values for one metal. A class that wants its own diffuse, gloss, tint or
// microScratches has to assign them after this call. microScratches is written for Polished alone;
// the other metals leave the scene's value as it was.
void setMetal(Scene &s, Metal metal, Rng &rng)
{
    s.metal = metal;
    s.brushAngle = rng.uni(0, kPi);
    switch (metal) {
    case Metal::Polished:
        s.diffuse = rng.uni(0.16, 0.3);
        s.gloss = rng.uni(0.8, 1.0);
        s.microScratches = rng.range(0, 25);
        break;
    case Metal::Brushed:
        s.diffuse = rng.uni(0.3, 0.5);
        s.gloss = rng.uni(0.45, 0.7);
        break;
    case Metal::Matte:
        s.diffuse = rng.uni(0.45, 0.7);
        s.gloss = rng.uni(0.08, 0.22);
        break;
    case Metal::Blackened:
        s.diffuse = rng.uni(0.05, 0.13);
        s.gloss = rng.uni(0.1, 0.35);
        s.tint = {1, 1, 1};
        // Leaves before metalTint, so blackened metal stays neutral grey and takes one draw fewer
        // from the generator.
        return;
    }
    s.tint = metalTint(rng);
}

Metal brightMetal(Rng &rng)
{
    // Splits 35% Polished, 35% Brushed and 30% Matte. Blackened is never returned, so callers can
    // pair the result with a dark mark and still have contrast.
    const double u = rng.uni(0, 1);
    return u < 0.35 ? Metal::Polished : u < 0.7 ? Metal::Brushed : Metal::Matte;
}

// Light marks go on blackened metal, dark laser marks and dot-peen on bright metal.
void chooseMark(Scene &s, Rng &rng, double lightShare, double dotShare)
{
    // The same u decides both metal and mark, which keeps the two consistent. Shares are fractions
    // of all scenes: with 0.2 and 0.2, u below 0.2 is a light mark, 0.2 to 0.4 is dot-peen, and
    // the remaining 60% is a dark laser mark.
    const double u = rng.uni(0, 1);
    const bool light = u < lightShare;
    setMetal(s, light ? Metal::Blackened : brightMetal(rng), rng);
    s.mark = light                       ? MarkKind::LaserLight
             : u < lightShare + dotShare ? MarkKind::DotPeen
                                         : MarkKind::LaserDark;
}

// Supplies the values shared by all classes. The branches of makeScene run afterwards and
// overwrite some of them, so a range changed here affects just the classes that don't set that
// field again.
Scene baseScene(const std::string &cls, Rng &rng)
{
    Scene s;
    s.cls = cls;
    if (rng.chance(0.3)) {
        s.width = 1920;
        s.height = 1080;
    }
    // Read after the frame size is settled, because the field, ring and lens lengths below scale
    // with it. fieldEdge, for example, is 2 to 10 pixels at 720 rows and 3 to 15 at 1080.
    const double h = s.height, w = s.width;
    s.eyepiece = rng.chance(0.5);
    s.fieldCenter = {w / 2 + rng.uni(-0.05, 0.05) * w, h / 2 + rng.uni(-0.05, 0.05) * h};
    s.fieldRadius = h * rng.uni(0.46, 0.62);
    s.fieldEdge = rng.uni(2, 10) * h / 720;
    s.vignette = rng.uni(0.15, 0.5);
    s.ringCenter = s.fieldCenter + cv::Point2d(rng.uni(-0.1, 0.1) * h, rng.uni(-0.1, 0.1) * h);
    s.ringRadius = h * rng.uni(0.25, 0.7);
    s.ringWidth = h * rng.uni(0.01, 0.05);
    s.ringGain = rng.uni(0.5, 1.6);
    s.ringLeds = rng.chance(0.5) ? rng.range(8, 60) : 0;
    s.ringLedRipple = rng.uni(0.3, 0.9);
    s.lensDarkRadius = h * rng.uni(0.08, 0.3);
    s.lensDarkDepth = rng.uni(0.2, 0.7);
    s.envLevel = rng.uni(0.25, 0.55);
    s.irradiance = rng.uni(0.85, 1.2);
    s.irradianceSlope = {rng.uni(-0.35, 0.35), rng.uni(-0.35, 0.35)};
    s.veil = rng.uni(0.2, 0.5);
    s.exposure = rng.uni(0.12, 0.3);
    s.baseBlurPx = rng.uni(0.5, 0.9);
    s.defocusPx = rng.uni(0, 1.0);
    s.fullWell = rng.uni(800, 4000);
    s.readNoise = rng.uni(0.003, 0.012);
    s.sharpen = rng.chance(0.4) ? rng.uni(0.2, 0.8) : 0;
    s.jpegQuality = rng.range(60, 92);
    s.png = rng.chance(0.15);
    s.frames = rng.range(2, 6);
    s.jitterPx = rng.uni(0.5, 4);
    s.breathing = rng.uni(0.05, 0.4);
    s.flicker = rng.uni(0.01, 0.06);
    // The renderer gets its own seed stored in the scene, so noise can be repeated from the Scene
    // alone without the generator that built it.
    s.noiseSeed = rng.next();
    s.angle = rng.uni(-0.25, 0.25);
    s.perspective = rng.uni(0, 0.08);
    s.perspectiveDir = rng.uni(0, 2 * kPi);
    return s;
}

// Encodes the text and chooses module size and position. It reads eyepiece, the field geometry and
// the frame size, so those must be final before the call; angle and perspective may be set later.
// It doesn't touch expected, which lets negative scenes carry a symbol with other text.
void placeSymbol(Scene &s, Rng &rng, const std::string &text, SymbolShape shape, double minPx,
                 double maxPx)
{
    auto grid = encodeSymbol(text, shape);
    if (!grid)
        throw std::runtime_error("libdmtx cannot encode " + text);
    s.hasSymbol = true;
    s.grid = *grid;
    // Keeps the undamaged modules. addDamage changes grid but starts from and compares with this
    // copy.
    s.intendedGrid = *grid;
    s.modulePx = rng.uni(minPx, maxPx);
    // Half the diagonal bounds the symbol at any rotation, which is needed because the angle is
    // usually chosen after placement. A 16x16 grid at 10 pixels per module gives about 113.
    const double halfDiag = 0.5 * s.modulePx * std::hypot(s.grid.cols, s.grid.rows);
    // Inside the eyepiece field (or the frame) with the symbol whole.
    const double room =
        std::max(0.0, (s.eyepiece ? s.fieldRadius : 0.45 * s.height) - halfDiag * 1.15);
    // The centre moves at most 60% of the free room in a random direction. With that 16x16 grid,
    // no eyepiece and 720 rows, room is 324 - 130 = 194, so the shift stays under about 116
    // pixels. If the symbol doesn't fit, room is 0 and it sits exactly in the middle.
    const double r = rng.uni(0, 0.6) * room, a = rng.uni(0, 2 * kPi);
    s.center = (s.eyepiece ? s.fieldCenter : cv::Point2d(s.width / 2.0, s.height / 2.0)) +
               cv::Point2d(r * std::cos(a), r * std::sin(a));
    s.dotGain = rng.uni(-0.08, 0.1);
    s.hatchPitchModules = rng.uni(0.12, 0.35);
}

// Adds a hallmark beside the grid with probability p. Sizes and offsets are in modules, so the
// grid must be set first. When the chance fails, no further draws are taken.
void maybeStamp(Scene &s, Rng &rng, double p)
{
    if (!rng.chance(p))
        return;
    static const char *marks[] = {"585", "750", "925", "375", "999", "583", "500", "958"};
    Stamp st;
    st.text = marks[rng.range(0, 7)];
    st.heightModules = s.grid.rows * rng.uni(0.45, 0.9);
    const double gap = rng.uni(1.5, 4);
    // Digits of the punch are about as wide as high; the cartouche adds a margin.
    const double textHalfWidth = st.heightModules * (0.5 * double(st.text.size()) + 0.45);
    // Offsets add half the grid, the gap and half the text, so the stamp clears the symbol. With
    // 14 columns, gap 2 and height 7, three digits have a half width of 7 * 1.95 = 13.65, which
    // puts the stamp's centre 22.65 modules to the side.
    switch (rng.range(0, 2)) {
    case 0:
        st.at = {s.grid.cols / 2.0 + gap + textHalfWidth, rng.uni(-1, 1)};
        break;
    case 1:
        st.at = {-s.grid.cols / 2.0 - gap - textHalfWidth, rng.uni(-1, 1)};
        break;
    default:
        st.at = {rng.uni(-2, 2), s.grid.rows / 2.0 + gap + st.heightModules * 0.85};
        break;
    }
    st.cartouche = rng.chance(0.6);
    st.font = rng.range(0, 2);
    s.stamps.push_back(st);
}

// Looks for damage that alters the symbol yet leaves it readable, by trying random sets and
// keeping the first that passes. Needs expected, mark and intendedGrid in place. If all 40
// attempts fail, the scene is left with its symbol undamaged.
void addDamage(Scene &s, Rng &rng)
{
    const std::string text = s.expected;
    const bool lightMarks = s.mark == MarkKind::LaserLight;
    for (int attempt = 0; attempt < 40; ++attempt) {
        // Later attempts use smaller damage, from full size down to about 0.13 on the last, so a
        // symbol that can't survive large defects still has a chance to get a small one. Scratch
        // width isn't scaled.
        const double scale = 1.0 - attempt / 45.0;
        std::vector<Damage> damage;
        const int count = rng.range(1, 3);
        for (int i = 0; i < count; ++i) {
            Damage d;
            const double u = rng.uni(0, 1);
            const double hw = s.grid.cols / 2.0, hh = s.grid.rows / 2.0;
            if (u < 0.45) {
                d.kind = Damage::Scratch;
                const double a = rng.uni(0, kPi),
                             len = rng.uni(0.4, 1.1) * std::max(hw, hh) * 2 * scale;
                const cv::Point2d c(rng.uni(-hw, hw) * 0.8, rng.uni(-hh, hh) * 0.8);
                const cv::Point2d dir(std::cos(a), std::sin(a));
                // For a scratch, a and b are its two end points; for a pit or a missing patch, a
                // is the centre and b holds the two radii.
                d.a = c - dir * (len / 2);
                d.b = c + dir * (len / 2);
                d.width = rng.uni(0.25, 0.9);
            } else if (u < 0.75) {
                d.kind = Damage::Pit;
                d.a = {rng.uni(-hw, hw), rng.uni(-hh, hh)};
                d.b = {rng.uni(0.6, 2.2) * scale, rng.uni(0.6, 2.2) * scale};
            } else {
                d.kind = Damage::Missing;
                d.a = {rng.uni(-hw, hw), rng.uni(-hh, hh)};
                d.b = {rng.uni(0.8, 2.5) * scale, rng.uni(0.8, 2.5) * scale};
            }
            damage.push_back(d);
        }
        // Predicts which modules the damage flips, working on a fresh copy so that a rejected
        // attempt leaves no trace. Where defects overlap, the later one in the list wins.
        ModuleGrid g = s.intendedGrid;
        for (int r = 0; r < g.rows; ++r)
            for (int c = 0; c < g.cols; ++c) {
                // Module centres relative to the symbol's centre: with 14 columns, c = 0 gives
                // -6.5 and c = 13 gives 6.5.
                const cv::Point2d m(c + 0.5 - g.cols / 2.0, r + 0.5 - g.rows / 2.0);
                for (const Damage &d : damage) {
                    if (d.kind == Damage::Scratch) {
                        const cv::Point2d ab = d.b - d.a;
                        // Nearest point on the scratch to the module centre; clamping t to 0..1
                        // stops the scratch from acting as an endless line. The division holds
                        // because the length is never zero.
                        const double t = std::clamp((m - d.a).dot(ab) / ab.dot(ab), 0.0, 1.0);
                        // The extra 0.2 counts scratches that pass close to a centre without
                        // covering it: a width of 0.6 reaches 0.5 modules to each side.
                        if (cv::norm(m - (d.a + ab * t)) < d.width / 2 + 0.2)
                            g.set(r, c, lightMarks); // bright bare metal
                    } else {
                        const double ex = (m.x - d.a.x) / d.b.x, ey = (m.y - d.a.y) / d.b.y;
                        // A set module means marked, so the value depends on polarity. A pit looks
                        // dark: it reads as marked among dark marks and as unmarked among light
                        // ones. A missing patch has lost its mark and is clear in both cases.
                        if (ex * ex + ey * ey <= 1)
                            g.set(r, c, d.kind == Damage::Pit ? !lightMarks : false);
                    }
                }
            }
        // Small defects can fall between module centres and change nothing, so an unchanged grid
        // is rejected as well as one that no longer gives the text. Damage and grid are stored
        // together to keep the drawn defects and the module values in step.
        if (g.on != s.intendedGrid.on && gridReadsAs(g, text)) {
            s.damage = damage;
            s.grid = g;
            return;
        }
    }
}

// Light marks on blackened or polished metal, with perspective far above the 0 to 0.08 of
// baseScene, any rotation and nearly sharp focus. The perspective, angle and defocus drawn earlier
// are replaced.
void issueCaseInvertedPerspective(Scene &s, Rng &rng)
{
    setMetal(s, rng.chance(0.5) ? Metal::Blackened : Metal::Polished, rng);
    s.mark = MarkKind::LaserLight;
    placeSymbol(s, rng, s.expected, SymbolShape::Square16, 8.5, 9.5);
    s.perspective = rng.uni(0.27, 0.33);
    s.angle = rng.uni(-kPi, kPi);
    s.defocusPx = rng.uni(0, 0.4);
}

// Adds one glare near the symbol's centre, sized in modules. Call it after grid, modulePx, center
// and angle are final, since it reads all four; target is passed on through targetBlown.
void glareOver(Scene &s, Rng &rng, double sizeModules, double elongation, double target)
{
    Glare g;
    // Shifts the glare along the symbol's rows by up to 15% of their length, turned by the scene's
    // angle: 14 columns at 10 pixels allow 21 pixels either way.
    const double along = rng.uni(-0.15, 0.15) * s.grid.cols * s.modulePx;
    g.center = s.center + cv::Point2d(along * std::cos(s.angle), along * std::sin(s.angle));
    g.sigmaShort = sizeModules * s.modulePx;
    g.sigmaLong = g.sigmaShort * elongation;
    g.angle = rng.uni(0, kPi);
    g.amplitude = 3;
    s.glares.push_back(g);
    s.targetBlown = target;
}

} // namespace

// These strings must match the comparisons in makeScene exactly, as a name without a branch there
// throws. The static list lives until the program ends, so the returned reference stays valid.
const std::vector<std::string> &classNames()
{
    static const std::vector<std::string> names = {
        "clean_eyepiece", "damaged",      "blur",
        "laser_dark",     "tiny_modules", "perspective_rotation",
        "dot_peen",       "low_contrast", "laser_light",
        "glare",          "negative"};
    return names;
}

// Builds one scene of the named class. In perspective_rotation, laser_light, glare and negative,
// index picks the variant by remainder, so consecutive indices cover all of them evenly; elsewhere
// it has no effect.
Scene makeScene(const std::string &cls, int index, Rng &rng)
{
    Scene s = baseScene(cls, rng);
    s.expected = digits(rng, 16);
    // Drawn for every class, even where a branch fixes its own shape, so the draws up to this
    // point don't depend on the class.
    const SymbolShape shape = anyShape(rng);

    if (cls == "clean_eyepiece") {
        // Set before placeSymbol, which then fits the symbol inside the round field instead of the
        // frame.
        s.eyepiece = true;
        const bool light = rng.chance(0.25);
        setMetal(s, light ? Metal::Blackened : brightMetal(rng), rng);
        s.mark = light ? MarkKind::LaserLight : MarkKind::LaserDark;
        placeSymbol(s, rng, s.expected, shape, 6, 12);
        s.defocusPx = rng.uni(0, 0.5);
        s.angle = rng.uni(-kPi, kPi);
        maybeStamp(s, rng, 0.3);
    } else if (cls == "damaged") {
        chooseMark(s, rng, 0.2, 0.2);
        placeSymbol(s, rng, s.expected, shape, 5.5, 12);
        s.angle = rng.uni(-kPi, kPi);
        addDamage(s, rng);
    } else if (cls == "blur") {
        const bool light = rng.chance(0.25);
        setMetal(s, light ? Metal::Blackened : brightMetal(rng), rng);
        // The dot-peen chance is drawn just for bright metal, so its share of all blur scenes is
        // 0.75 * 0.2 = 15%.
        s.mark = light             ? MarkKind::LaserLight
                 : rng.chance(0.2) ? MarkKind::DotPeen
                                   : MarkKind::LaserDark;
        placeSymbol(s, rng, s.expected, shape, 6, 13);
        // Blur is set relative to module size, so it must follow placeSymbol. At 10 pixels per
        // module the stronger case gives 3 to 7 pixels of defocus, the milder one at most 2.5.
        if (rng.chance(0.65))
            s.defocusPx = rng.uni(0.3, 0.7) * s.modulePx;
        else
            s.defocusPx = rng.uni(0, 0.25) * s.modulePx;
        if (rng.chance(0.45)) {
            s.motionPx = rng.uni(0.3, 0.9) * s.modulePx;
            s.motionAngle = rng.uni(0, kPi);
        }
        s.breathing = rng.uni(0.2, 0.6);
        s.angle = rng.uni(-kPi, kPi);
    } else if (cls == "laser_dark") {
        setMetal(s, brightMetal(rng), rng);
        s.mark = MarkKind::LaserDark;
        placeSymbol(s, rng, s.expected, shape, 5, 12);
        s.angle = rng.uni(-kPi, kPi);
        s.markStrength = rng.uni(0.6, 1.0);
        maybeStamp(s, rng, 0.35);
        if (rng.chance(0.3))
            s.perspective = rng.uni(0.05, 0.2);
    } else if (cls == "tiny_modules") {
        chooseMark(s, rng, 0.2, 0.15);
        placeSymbol(s, rng, s.expected, shape, 3.5, 6);
        s.angle = rng.uni(-kPi, kPi);
        s.defocusPx = rng.uni(0, 0.6);
        s.baseBlurPx = rng.uni(0.45, 0.7);
    } else if (cls == "perspective_rotation") {
        chooseMark(s, rng, 0.25, 0.15);
        placeSymbol(s, rng, s.expected, index % 3 == 0 ? SymbolShape::Square16 : shape, 6, 12);
        s.angle = rng.uni(-kPi, kPi);
        s.perspective = index % 3 == 0 ? rng.uni(0.25, 0.33) : rng.uni(0.08, 0.3);
        // Every third scene stays flat with strong perspective; the others may be bent round a
        // cylinder.
        if (index % 3 != 0 && rng.chance(0.55)) {
            // The factor of at least 1.1 keeps this value above half the symbol's longer side: a
            // 32-column strip gives no less than 17.6 modules.
            s.cylinderModules = rng.uni(1.1, 3.0) * std::max(s.grid.cols, s.grid.rows) / 2.0;
            s.shankHalfWidthModules = std::min(s.grid.rows, s.grid.cols) / 2.0 + rng.uni(2, 10);
            s.rollRadians = rng.uni(-0.35, 0.35);
            // Curvature already distorts the modules, so the perspective is halved, to between
            // 0.04 and 0.15.
            s.perspective *= 0.5;
        }
    } else if (cls == "dot_peen") {
        const double u = rng.uni(0, 1);
        setMetal(s, u < 0.4 ? Metal::Matte : u < 0.75 ? Metal::Brushed : Metal::Polished, rng);
        s.mark = MarkKind::DotPeen;
        placeSymbol(s, rng, s.expected, shape, 6, 13);
        s.dotRadius = rng.uni(0.3, 0.5);
        s.dotJitter = rng.uni(0.02, 0.14);
        s.angle = rng.uni(-kPi, kPi);
        s.perspective = rng.uni(0, 0.15);
        maybeStamp(s, rng, 0.25);
    } else if (cls == "low_contrast") {
        const bool light = rng.chance(0.35);
        setMetal(s,
                 light ? (rng.chance(0.5) ? Metal::Brushed : Metal::Blackened) : brightMetal(rng),
                 rng);
        s.mark = light ? MarkKind::LaserLight : MarkKind::LaserDark;
        placeSymbol(s, rng, s.expected, shape, 6, 12);
        s.markStrength = rng.uni(0.12, 0.3);
        s.angle = rng.uni(-kPi, kPi);
        maybeStamp(s, rng, 0.3);
    } else if (cls == "laser_light") {
        s.mark = MarkKind::LaserLight;
        switch (index % 4) {
        case 0:
            issueCaseInvertedPerspective(s, rng);
            break;
        case 1: // faint frosting on brushed metal, a hallmark beside it
            setMetal(s, Metal::Brushed, rng);
            placeSymbol(s, rng, s.expected, shape, 6, 11);
            s.markStrength = rng.uni(0.2, 0.4);
            s.angle = rng.uni(-kPi, kPi);
            // The probability has to be 1.0 here, because the next line calls back(), which is
            // undefined on an empty list.
            maybeStamp(s, rng, 1.0);
            s.stamps.back().text = "585";
            break;
        case 2:
            setMetal(s, rng.chance(0.6) ? Metal::Blackened : Metal::Polished, rng);
            placeSymbol(s, rng, s.expected, SymbolShape::Strip8x32, 6, 12);
            s.angle = rng.uni(-kPi, kPi);
            break;
        default:
            setMetal(s, rng.chance(0.6) ? Metal::Blackened : Metal::Polished, rng);
            placeSymbol(s, rng, s.expected, shape, 5, 13);
            s.angle = rng.uni(-kPi, kPi);
            s.perspective = rng.uni(0, 0.2);
            maybeStamp(s, rng, 0.3);
            break;
        }
    } else if (cls == "glare") {
        const int variant = index % 4;
        // The first two variants use light marks without drawing; the others draw and do so 40% of
        // the time.
        const bool light = variant < 2 || rng.chance(0.4);
        setMetal(s,
                 light ? (rng.chance(0.5) ? Metal::Blackened : Metal::Polished) : brightMetal(rng),
                 rng);
        s.mark = light ? MarkKind::LaserLight : MarkKind::LaserDark;
        if (variant == 0) { // a spot over the middle of a large 14x14
            placeSymbol(s, rng, s.expected, SymbolShape::Square14, 12.5, 13.0);
            // Undoes the random placement so that this large symbol, at least 175 pixels wide,
            // sits in the middle of the view.
            s.center = s.eyepiece ? s.fieldCenter : cv::Point2d(s.width / 2.0, s.height / 2.0);
            s.angle = rng.uni(-0.3, 0.3);
            glareOver(s, rng, 2.0, 1.0, 0.2);
            // Removes the random shift made by glareOver, putting the spot exactly on the symbol's
            // centre.
            s.glares.back().center = s.center;
        } else if (variant == 1) { // a band across half of a strip
            placeSymbol(s, rng, s.expected, SymbolShape::Strip8x32, 6, 11);
            s.angle = rng.uni(-kPi, kPi);
            Glare g;
            // Moves the band 15 to 30% of the strip's length to one side of the centre: with 32
            // columns at 8 pixels, about 38 to 77 pixels. The other end is left clearer.
            const double off =
                rng.uni(0.15, 0.3) * s.grid.cols * s.modulePx * (rng.chance(0.5) ? 1 : -1);
            g.center = s.center + cv::Point2d(off * std::cos(s.angle), off * std::sin(s.angle));
            g.sigmaShort = rng.uni(2.5, 4.5) * s.modulePx;
            g.sigmaLong = 12 * s.modulePx;
            // A quarter turn from the strip's long axis, give or take 0.3 radians, lays the band
            // across the rows.
            g.angle = s.angle + kPi / 2 + rng.uni(-0.3, 0.3);
            g.amplitude = 3;
            s.glares.push_back(g);
            s.targetBlown = rng.uni(0.12, 0.2);
        } else {
            placeSymbol(s, rng, s.expected, shape, 6, 13);
            s.angle = rng.uni(-kPi, kPi);
            glareOver(s, rng, rng.uni(1.2, 3.5), rng.chance(0.5) ? rng.uni(2, 6) : 1.0,
                      rng.uni(0.08, 0.22));
            if (rng.chance(0.35)) {
                s.cylinderModules = rng.uni(1.5, 4.0) * std::max(s.grid.cols, s.grid.rows) / 2.0;
                s.shankHalfWidthModules = std::min(s.grid.rows, s.grid.cols) / 2.0 + rng.uni(2, 10);
                s.rollRadians = rng.uni(-0.25, 0.25);
            }
        }
    } else if (cls == "negative") {
        // An empty expected text marks a scene from which nothing should be read, even when the
        // variant below places a valid symbol.
        s.expected.clear();
        setMetal(s, rng.chance(0.2) ? Metal::Blackened : brightMetal(rng), rng);
        s.mark = s.metal == Metal::Blackened ? MarkKind::LaserLight
                 : rng.chance(0.25)          ? MarkKind::DotPeen
                                             : MarkKind::LaserDark;
        // Set before the switch because the bare metal case calls glareOver, which reads it.
        s.angle = rng.uni(-kPi, kPi);
        switch (index % 5) {
        // The first two variants hold properly encoded symbols whose 14 or 18 digits differ in
        // length from the 16 used in the other classes.
        case 0:
            placeSymbol(s, rng, digits(rng, 14), SymbolShape::Square14, 5, 12);
            break;
        case 1:
            placeSymbol(s, rng, digits(rng, 18),
                        rng.chance(0.5) ? SymbolShape::Square16 : SymbolShape::Strip8x32, 5, 12);
            break;
        case 2: { // hallmark stamps only
            // A blank grid of 14 * 14 = 196 modules gives stamps and glare a scale to work with.
            // placeSymbol isn't called, so this branch doesn't set hasSymbol.
            s.grid = ModuleGrid{14, 14, std::vector<uint8_t>(196, 0)};
            s.modulePx = rng.uni(6, 12);
            s.center = {s.width / 2.0 + rng.uni(-80, 80), s.height / 2.0 + rng.uni(-60, 60)};
            maybeStamp(s, rng, 1.0);
            // maybeStamp placed the stamp beside a symbol; with none here, it moves to the centre
            // and gets a height of its own.
            s.stamps.back().at = {0, 0};
            s.stamps.back().heightModules = rng.uni(6, 14);
            if (rng.chance(0.5)) {
                Stamp maker;
                maker.text = rng.chance(0.5) ? "AU" : "KL";
                maker.at = {0, 12};
                maker.heightModules = 5;
                maker.cartouche = true;
                s.stamps.push_back(maker);
            }
            break;
        }
        case 3: { // engraved text
            static const char *texts[] = {"LOVE",    "Anna 2019", "AU 585",
                                          "N 00417", "925 ITALY", "Forever"};
            s.grid = ModuleGrid{14, 14, std::vector<uint8_t>(196, 0)};
            s.modulePx = rng.uni(6, 12);
            s.center = {s.width / 2.0 + rng.uni(-80, 80), s.height / 2.0 + rng.uni(-60, 60)};
            Stamp t;
            t.text = texts[rng.range(0, 5)];
            t.engraved = true;
            t.heightModules = rng.uni(5, 10);
            t.font = rng.range(0, 3);
            s.stamps.push_back(t);
            break;
        }
        default: // bare metal
            s.grid = ModuleGrid{14, 14, std::vector<uint8_t>(196, 0)};
            s.modulePx = rng.uni(6, 12);
            s.center = {s.width / 2.0, s.height / 2.0};
            // Replaces the count from setMetal, so bare metal of any kind gets scratches.
            s.microScratches = rng.range(10, 60);
            if (rng.chance(0.5))
                glareOver(s, rng, rng.uni(2, 6), rng.uni(1, 4), 0);
            break;
        }
    } else {
        throw std::runtime_error("unknown class " + cls);
    }
    // Covers dot-peen marks picked by the other classes. The dot_peen branch has already drawn its
    // own, wider ranges, which this would overwrite.
    if (s.mark == MarkKind::DotPeen && cls != "dot_peen") {
        s.dotRadius = rng.uni(0.32, 0.48);
        s.dotJitter = rng.uni(0.02, 0.1);
    }
    return s;
}

} // namespace optics
