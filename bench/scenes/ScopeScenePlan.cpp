// What each class of scene looks like: the factor a class is about is drawn strongly, the
// others mildly, so that every class also carries the everyday variety of the rest.

#include "bench/scenes/ScopeScene.h"

#include <algorithm>
#include <cmath>

namespace scenegen::scope {
namespace {

// Each call takes from the shared generator, so adding, dropping or moving one call shifts the
// values drawn after it and changes the scenes that existing seeds give.
double uniform(Rng &rng, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Both ends are included, unlike the real-valued helper above, whose upper end is left out.
int uniformInt(Rng &rng, int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// The draw lies in 0 up to but not including 1, so p = 0 never succeeds and p = 1 always does. One
// value is consumed whatever the outcome.
bool chance(Rng &rng, double p)
{
    return uniform(rng, 0.0, 1.0) < p;
}

struct Shape
{
    int rows, cols;
};

// The bounds 0 and 2 are the first and last index of the table; a shape added to it is picked only
// once the upper bound grows too.
Shape pickShape(Rng &rng)
{
    static const Shape shapes[] = {{14, 14}, {16, 16}, {8, 32}};
    return shapes[uniformInt(rng, 0, 2)];
}

// Paper stands right after Platinum in the enum, so stopping at Platinum leaves it out. A metal
// added behind Paper would not be picked here.
Metal pickMetal(Rng &rng)
{
    return Metal(uniformInt(rng, 0, int(Metal::Platinum)));
}

// Symbol size in the frame: modules of 5..11 px, never wider than about half the frame height.
double pickModulePx(const Shape &shape, Rng &rng, double lo = 5.0, double hi = 11.0)
{
    // The longer side may take 560 px: 32 columns cap the module at 17.5 px, 16 columns at 35 px.
    const double most = 560.0 / std::max(shape.rows, shape.cols);
    // The cap is raised to lo if it falls below it, so the result never drops under the smallest
    // module asked for.
    return std::min(uniform(rng, lo, hi), std::max(most, lo));
}

// Puts an eyepiece disc in the frame and moves the symbol into it, replacing the centre chosen
// before. It reads the grid and modulePx, so both must have their values before the call. A second
// call simply overwrites the first disc.
void placeDisc(ScenePlan &plan, cv::Size frame, Rng &rng, bool nearEdge)
{
    plan.disc = true;
    const double h = frame.height;
    // Above 0.5 the disc is taller than the frame and its rim is cut off at the top or bottom.
    plan.discRadius = h * uniform(rng, 0.3, 0.62);
    plan.discCentre = {frame.width / 2.0 + uniform(rng, -0.14, 0.14) * frame.width,
                       h / 2.0 + uniform(rng, -0.12, 0.12) * h};
    plan.discEdge = uniform(rng, 2.0, 25.0);
    plan.vignette = uniform(rng, 0.05, 0.45);
    plan.surround = uniform(rng, 0.0, 0.01);
    // The symbol somewhere inside, near the rim when asked.
    const double half = 0.5 * std::hypot(plan.grid.cols, plan.grid.rows) * plan.modulePx;
    // How far the symbol's centre may move from the disc's centre with its half diagonal and 12 px
    // still inside. For a radius of 432 px and 16x16 modules of 8 px that is 432 - 90.5 - 12 =
    // 329.5 px. A symbol too large for the disc gets 0 and sits at the centre.
    const double room = std::max(0.0, plan.discRadius - half - 12.0);
    // Near the rim, the last quarter of the room is used. Otherwise the square root spreads
    // positions evenly over the area instead of crowding them in the middle, and 0.7 keeps them
    // away from the rim.
    const double dist =
        nearEdge ? room * uniform(rng, 0.75, 1.0) : room * std::sqrt(uniform(rng, 0, 1)) * 0.7;
    const double angle = uniform(rng, 0, 2 * M_PI);
    plan.centre = plan.discCentre + cv::Point2d(std::cos(angle) * dist, std::sin(angle) * dist);
    // A disc may reach past the frame; the symbol stays whole within it.
    const double inset = half + 12.0;
    // std::clamp needs its lower bound not above its upper one; the inner max ensures that when
    // the frame is narrower than two insets.
    plan.centre.x = std::clamp(plan.centre.x, inset, std::max(inset, frame.width - inset));
    plan.centre.y = std::clamp(plan.centre.y, inset, std::max(inset, h - inset));
}

// Fills in the everyday scene that planScene then adjusts for its class. The order matters in two
// ways: later steps read earlier results (the grid and module size feed the centre and the disc),
// and every draw moves the generator on for those behind it.
void commonPlan(ScenePlan &plan, cv::Size frame, Rng &rng)
{
    const Shape shape = pickShape(rng);
    plan.text = randomDigits(rng, 16);
    // Kept in the plan because the renderer restarts a generator from it for each frame, which
    // gives all frames the same corner displacements.
    plan.geometrySeed = rng();
    plan.expected = plan.text;
    plan.grid = encodeGrid(plan.text, shape.rows, shape.cols);
    plan.markKind = MarkKind::Laser;
    plan.material =
        makeMaterial(pickMetal(rng), chance(rng, 0.5) ? Finish::Brushed : Finish::Matte, rng);
    plan.lightMarks = false;
    plan.markDiffuse = uniform(rng, 0.12, 0.45);
    plan.markSpecular = uniform(rng, 0.1, 0.4);
    plan.modulePx = pickModulePx(shape, rng);
    // Mostly a tilt within 30 degrees of upright; in three of ten plans a turn of 90, 180 or 270
    // degrees is added, so the finder can face any side.
    plan.rotationDeg =
        uniform(rng, -30, 30) + (chance(rng, 0.3) ? 90.0 * uniformInt(rng, 1, 3) : 0);
    plan.perspective = uniform(rng, 0.0, 0.04);
    // Turned any way, a long symbol reaches half its diagonal from its centre.
    const double reach = 0.5 * std::hypot(shape.cols, shape.rows) * plan.modulePx + 60;
    // For 8x32 modules of 11 px the reach is 0.5 * 33 * 11 + 60, about 241 px. In a frame narrower
    // than twice that, the margin stops at half the width and the range for x shrinks to the
    // middle.
    const double marginX = std::min(reach, frame.width / 2.0), marginY = reach;
    // The min and max keep each lower bound at or below its upper one, which the distribution
    // requires even for a frame smaller than the symbol.
    plan.centre = {uniform(rng, marginX, std::max(marginX, frame.width - marginX)),
                   uniform(rng, std::min(marginY, frame.height / 2.0),
                           std::max(frame.height / 2.0, frame.height - marginY))};
    plan.diffuseLight = uniform(rng, 0.8, 1.2);
    plan.envLevel = uniform(rng, 0.1, 0.5);
    plan.ring = chance(rng, 0.6);
    plan.ringCentre = {frame.width / 2.0 + uniform(rng, -200, 200),
                       frame.height / 2.0 + uniform(rng, -150, 150)};
    plan.ringRadius = uniform(rng, 250, 900);
    plan.ringWidth = uniform(rng, 10, 60);
    plan.ringAmplitude = uniform(rng, 0.3, 1.5);
    plan.blurSigma = uniform(rng, 0.4, 1.1);
    plan.shotNoise = uniform(rng, 0.004, 0.02);
    plan.readNoise = uniform(rng, 0.002, 0.008);
    plan.jpegQuality = chance(rng, 0.4) ? uniformInt(rng, 55, 92) : 0;
    plan.frames = uniformInt(rng, 2, 5);
    plan.jitterPx = uniform(rng, 0.5, 3.0);
    plan.exposure = uniform(rng, 0.4, 0.65); // target level of the metal around the symbol
    // Last, because placeDisc needs the grid and module size and replaces the centre drawn above.
    if (chance(rng, 0.3))
        placeDisc(plan, frame, rng, false);
}

// Frosted laser marks on polished metal: bright where the metal mirrors the dark room.
void frostedMarks(ScenePlan &plan, Rng &rng, double lo, double hi)
{
    // Besides naming the look, this flag makes the renderer expose for a brighter percentile and
    // lets engraved cuts in a field scatter light as the marks do.
    plan.lightMarks = true;
    // Callers that want a brighter room or another markSpecular must set them after this call,
    // since it overwrites both.
    plan.envLevel = uniform(rng, 0.01, 0.06);
    // A factor above 1 brightens: at 10, fully marked surface scatters ten times the light of the
    // bare metal around it.
    plan.markDiffuse = uniform(rng, lo, hi);
    plan.markSpecular = uniform(rng, 0.05, 0.3);
}

// Appends count spots to the plan and leaves those already there. Position and width scale with
// the symbol in pixels, so a change of modulePx has to come before the call.
void addGlareNearSymbol(ScenePlan &plan, Rng &rng, int count, double lo, double hi)
{
    const double size = std::max(plan.grid.cols, plan.grid.rows) * plan.modulePx;
    for (int i = 0; i < count; ++i) {
        GlareSpot spot;
        spot.centre = plan.centre +
                      cv::Point2d(uniform(rng, -0.5, 0.5) * size, uniform(rng, -0.5, 0.5) * size);
        // For 16 modules of 10 px the symbol is 160 px wide and the major sigma falls between 9.6
        // and 48 px; the minor one is at most as large.
        spot.sigmaMajor = size * uniform(rng, 0.06, 0.3);
        spot.sigmaMinor = spot.sigmaMajor * uniform(rng, 0.2, 1.0);
        spot.angle = uniform(rng, 0, M_PI);
        spot.amplitude = uniform(rng, lo, hi);
        plan.glare.push_back(spot);
    }
}

} // namespace

// The list is built at the first call and lives until the program ends, so callers may keep the
// reference. Its order does not influence the frames, because generateItem seeds by enum value and
// not by position here.
const std::vector<SceneClass> &allClasses()
{
    static const std::vector<SceneClass> classes = {
        SceneClass::Paper,     SceneClass::LaserDark,   SceneClass::LaserLight,
        SceneClass::Disc,      SceneClass::Perspective, SceneClass::Tiny,
        SceneClass::Glare,     SceneClass::Blur,        SceneClass::LowContrast,
        SceneClass::Damaged,   SceneClass::Curved,      SceneClass::DotPeen,
        SceneClass::Negative,  SceneClass::Keystone,    SceneClass::GlareBlown,
        SceneClass::GlareBand, SceneClass::FaintStamp,  SceneClass::FaintBrushed};
    return classes;
}

// The table is indexed by the enum value, so its order must follow SceneClass exactly. An
// enumerator without a name here would read past the end. The names also form the item ids.
const char *className(SceneClass cls)
{
    static const char *names[] = {"paper",        "laser_dark",    "laser_light",    "disc",
                                  "perspective",  "tiny",          "glare",          "blur",
                                  "low_contrast", "damaged",       "curved",         "dot_peen",
                                  "negative",     "keystone",      "glare_blown",    "glare_band",
                                  "faint_stamp",  "faint_brushed", "dot_peen_field", "tiny_field"};
    return names[int(cls)];
}

// Compares exactly, case included, and also finds the two field classes that allClasses leaves
// out. TinyField must remain the last enumerator, or the loop stops short of those behind it.
std::optional<SceneClass> classFromName(const std::string &name)
{
    for (int k = 0; k <= int(SceneClass::TinyField); ++k)
        if (name == className(SceneClass(k)))
            return SceneClass(k);
    return std::nullopt;
}

// Starts from the common plan and lets the class overwrite what it is about. A case that changes
// the grid must keep text in step with it: generateItem drops an item that has text but no grid.
ScenePlan planScene(SceneClass cls, cv::Size frame, Rng &rng)
{
    ScenePlan plan;
    plan.cls = cls;
    commonPlan(plan, frame, rng);
    switch (cls) {
    case SceneClass::Paper:
        plan.markKind = MarkKind::Printed;
        plan.material = makeMaterial(Metal::Paper, Finish::Matte, rng);
        plan.markDiffuse = uniform(rng, 0.05, 0.2);
        // Print does not alter the gloss: with a factor of 1 the mirror share stays the same under
        // any cover.
        plan.markSpecular = 1.0;
        plan.ring = false;
        plan.glare.clear();
        break;
    case SceneClass::LaserDark:
        if (chance(rng, 0.3))
            addGlareNearSymbol(plan, rng, 1, 0.3, 1.0);
        break;
    case SceneClass::LaserLight:
        // Polished metal shows the dark room; the frosted marks scatter the ring light.
        plan.material = makeMaterial(pickMetal(rng),
                                     chance(rng, 0.7) ? Finish::Polished : Finish::Brushed, rng);
        frostedMarks(plan, rng, 6.0, 14.0);
        plan.exposure = uniform(rng, 0.55, 0.9);
        break;
    case SceneClass::Disc:
        if (chance(rng, 0.3)) {
            plan.material = makeMaterial(pickMetal(rng), Finish::Polished, rng);
            frostedMarks(plan, rng, 6.0, 14.0);
        }
        // Drawn before placeDisc, which works out the room for the symbol from the module size.
        // The disc is placed anew here even if the common plan already had one.
        plan.modulePx = pickModulePx({plan.grid.rows, plan.grid.cols}, rng, 7.0, 12.0);
        placeDisc(plan, frame, rng, chance(rng, 0.5));
        plan.exposure = uniform(rng, 0.5, 0.85); // a bright field inside the eyepiece
        break;
    case SceneClass::Perspective:
        // Each corner moves by up to this share of the symbol size on either axis: at 0.14, a
        // symbol of 128 px has corners up to about 18 px off.
        plan.perspective = uniform(rng, 0.06, 0.14);
        plan.rotationDeg = uniform(rng, 0, 360);
        break;
    case SceneClass::Tiny:
        plan.modulePx = uniform(rng, 3.2, 5.0);
        // At most 0.8 px on modules of at least 3.2 px, so the blur sigma stays within a quarter
        // of a module and size remains the difficulty.
        plan.blurSigma = uniform(rng, 0.4, 0.8);
        break;
    case SceneClass::Glare:
        plan.material = makeMaterial(pickMetal(rng),
                                     chance(rng, 0.5) ? Finish::Polished : Finish::Brushed, rng);
        // The second draw happens only for polished metal, since && stops early; a brushed item
        // keeps its dark marks.
        if (plan.material.finish == Finish::Polished && chance(rng, 0.5)) {
            frostedMarks(plan, rng, 6.0, 14.0);
        }
        addGlareNearSymbol(plan, rng, uniformInt(rng, 1, 3), 1.0, 5.0);
        if (chance(rng, 0.4)) {
            // An amplitude above 0 is what switches the streak on in the renderer.
            plan.streakAmplitude = uniform(rng, 1.0, 4.0);
            plan.streakAngle = uniform(rng, 0, M_PI);
            plan.streakWidth = uniform(rng, 0.5, 2.0) * plan.modulePx;
        }
        break;
    case SceneClass::Blur:
        // Tied to the module and not to pixels, so large and small symbols lose detail alike: 10
        // px modules get a sigma of 3 to 5.5 px.
        plan.blurSigma = plan.modulePx * uniform(rng, 0.3, 0.55);
        break;
    case SceneClass::LowContrast:
        if (chance(rng, 0.5)) {
            plan.markDiffuse = uniform(rng, 0.6, 0.8);
            plan.markSpecular = uniform(rng, 0.6, 0.8);
        } else {
            plan.material = makeMaterial(pickMetal(rng), Finish::Polished, rng);
            frostedMarks(plan, rng, 2.5, 4.0);
            // Set after frostedMarks, which would otherwise put back its lower range and deepen
            // the contrast.
            plan.markSpecular = uniform(rng, 0.5, 0.8);
        }
        break;
    case SceneClass::Damaged:
        // The modules are flipped in the grid itself, before the mark is made from it. The
        // expected text stays, as the count is held to what repairableFlips allows.
        flipDataModules(plan.grid, uniformInt(rng, 1, repairableFlips(plan.grid)), rng);
        // A thin scratch and a pit or two spoil at most the two codewords left over.
        plan.scratches = uniformInt(rng, 0, 1);
        plan.pits = uniformInt(rng, 0, 2);
        break;
    case SceneClass::Curved: {
        // The same text in a long shape, whatever shape the common plan drew, so the expected
        // answer still holds.
        plan.grid = encodeGrid(plan.text, 8, 32);
        plan.modulePx = pickModulePx({8, 32}, rng, 6.0, 11.0);
        // Ring bands of 6..11 mm radius with modules of 0.12..0.15 mm; seen a little from the
        // side, the rows bow by up to about half a module.
        plan.cylinderModules = uniform(rng, 40.0, 90.0);
        plan.bendModules = uniform(rng, -0.7, 0.7);
        // The symbol is 8 rows high, 4 on each side of its middle, which leaves 1 to 4 modules of
        // bare metal before the band's edge.
        plan.bandHalfModules = uniform(rng, 5.0, 8.0);
        plan.material = makeMaterial(pickMetal(rng),
                                     chance(rng, 0.5) ? Finish::Polished : Finish::Brushed, rng);
        if (plan.material.finish == Finish::Polished) {
            if (chance(rng, 0.5))
                frostedMarks(plan, rng, 6.0, 14.0);
        }
        // The ring light lies along the band as a stripe.
        plan.streakAmplitude = uniform(rng, 0.3, 2.5);
        plan.streakWidth = uniform(rng, 1.0, 4.0) * plan.modulePx;
        // The angle is the direction of the stripe's own line; 90 degrees more than the rotation
        // makes it cross the symbol's long axis.
        plan.streakAngle = (plan.rotationDeg + 90.0) * M_PI / 180.0;
        break;
    }
    case SceneClass::DotPeen:
    // Nothing to adjust: generateItem hands both classes to dotPeenItem before it would plan a
    // scene.
    case SceneClass::DotPeenField:
        break;
    case SceneClass::TinyField:
        // Small laser marks anywhere in a wide field, among what else the item shows.
        plan.modulePx = uniform(rng, 3.5, 6.0);
        plan.blurSigma = uniform(rng, 0.5, 1.0);
        plan.shotNoise = uniform(rng, 0.008, 0.02);
        if (chance(rng, 0.4)) {
            plan.material = makeMaterial(pickMetal(rng), Finish::Polished, rng);
            frostedMarks(plan, rng, 6.0, 14.0);
            plan.exposure = uniform(rng, 0.55, 0.9);
        }
        plan.field = true;
        // The share of light lost in the frame corners; at 0.5 they get half the light of the
        // middle.
        plan.lensVignette = uniform(rng, 0.15, 0.5);
        break;
    case SceneClass::Keystone:
        plan.grid = encodeGrid(plan.text, 16, 16);
        plan.modulePx = uniform(rng, 8.0, 10.0);
        plan.keystone = uniform(rng, 0.25, 0.35);
        // Small random displacement, so that the regular shortening of one side stays the main
        // distortion.
        plan.perspective = uniform(rng, 0.0, 0.03);
        plan.rotationDeg = uniform(rng, 0, 360);
        plan.blurSigma = uniform(rng, 0.4, 0.8);
        if (chance(rng, 0.5)) {
            plan.material = makeMaterial(pickMetal(rng), Finish::Polished, rng);
            frostedMarks(plan, rng, 8.0, 14.0);
            plan.exposure = uniform(rng, 0.6, 0.9);
        }
        // Any side may be the far one: the finder's edges as well as the timing edges.
        plan.keystoneSide = uniformInt(rng, 0, 3);
        break;
    case SceneClass::GlareBlown: {
        // Light marks on polished metal under a hot spot that blows out the middle.
        plan.grid = encodeGrid(plan.text, 14, 14);
        plan.modulePx = uniform(rng, 11.0, 14.0);
        plan.material = makeMaterial(pickMetal(rng), Finish::Polished, rng);
        frostedMarks(plan, rng, 8.0, 14.0);
        plan.exposure = uniform(rng, 0.6, 0.85);
        plan.blurSigma = uniform(rng, 0.4, 0.8);
        plan.glare.clear();
        const double size = 14 * plan.modulePx;
        GlareSpot spot;
        spot.centre = plan.centre + cv::Point2d(uniform(rng, -0.15, 0.15) * size,
                                                uniform(rng, -0.15, 0.15) * size);
        spot.sigmaMajor = size * uniform(rng, 0.08, 0.11);
        spot.sigmaMinor = spot.sigmaMajor * uniform(rng, 0.7, 1.0);
        spot.angle = uniform(rng, 0, M_PI);
        // The peak lies far above saturation so that the spot clips over an area and not at a
        // point: a peak of 30 falls to 1 only 2.6 sigmas out, about a quarter of the symbol's size
        // for a sigma of 0.1.
        spot.amplitude = uniform(rng, 30.0, 80.0);
        plan.glare.push_back(spot);
        break;
    }
    case SceneClass::GlareBand: {
        // A long mark on a polished band; a broad reflection lies over one half of it.
        plan.grid = encodeGrid(plan.text, 8, 32);
        plan.modulePx = pickModulePx({8, 32}, rng, 6.0, 10.0);
        plan.material = makeMaterial(pickMetal(rng), Finish::Polished, rng);
        frostedMarks(plan, rng, 6.0, 14.0);
        plan.exposure = uniform(rng, 0.55, 0.85);
        plan.glare.clear();
        const double length = 32 * plan.modulePx, a = plan.rotationDeg * M_PI / 180.0;
        // Shifts the centre of the reflection to one end or the other, by 4.8 to 9.6 of the 32
        // modules.
        const double along = (chance(rng, 0.5) ? -1.0 : 1.0) * uniform(rng, 0.15, 0.3) * length;
        GlareSpot band;
        band.centre = plan.centre + cv::Point2d(std::cos(a), std::sin(a)) * along;
        band.angle = a;
        band.sigmaMajor = length * uniform(rng, 0.12, 0.2); // along the strip
        // Here the minor sigma is the larger one: 16 to 32 modules across a mark of 8 rows, so the
        // reflection covers its full height while it fades along its length.
        band.sigmaMinor = 8 * plan.modulePx * uniform(rng, 2.0, 4.0);
        band.amplitude = uniform(rng, 3.0, 30.0);
        plan.glare.push_back(band);
        break;
    }
    case SceneClass::FaintStamp:
        // Barely frosted marks on brushed metal, a hallmark struck beside them.
        plan.material = makeMaterial(pickMetal(rng), Finish::Brushed, rng);
        frostedMarks(plan, rng, 1.2, 1.7);
        plan.markSpecular = uniform(rng, 0.6, 0.85);
        // Replaces the near-black room from frostedMarks, which narrows the gap between metal and
        // marks further.
        plan.envLevel = uniform(rng, 0.05, 0.15);
        plan.stamp = "585";
        break;
    case SceneClass::FaintBrushed:
        // The grooves of the brushing vary more than the mark does against the metal.
        plan.material = makeMaterial(pickMetal(rng), Finish::Brushed, rng);
        if (chance(rng, 0.5)) {
            // Just under 1, so the marks take only 10 to 22 percent off the metal's own light.
            plan.markDiffuse = uniform(rng, 0.78, 0.9);
            plan.markSpecular = uniform(rng, 0.78, 0.9);
        } else {
            frostedMarks(plan, rng, 1.6, 2.5);
            plan.markSpecular = uniform(rng, 0.6, 0.85);
            plan.envLevel = uniform(rng, 0.05, 0.15);
        }
        break;
    case SceneClass::Negative: {
        // Only the expected answer is cleared for all kinds; some keep text and grid, so a symbol
        // is visible that a reader must not report.
        plan.expected.clear();
        const int kind = uniformInt(rng, 0, 4);
        if (kind == 0) {
            plan.text.clear(); // bare metal, now and then with its hallmark
            // Text and grid are emptied together, which generateItem accepts as a scene without a
            // symbol.
            plan.grid = {};
            if (chance(rng, 0.5))
                plan.stamp = "585";
        } else if (kind == 1) {
            // A symbol that is intact but holds something other than a 16-digit number.
            plan.text = "AU585-R17";
            plan.grid = encodeGrid(plan.text, 16, 16);
        } else if (kind == 2) {
            // One digit short of the 16 that the other scenes use.
            plan.text = randomDigits(rng, 15);
            plan.grid = encodeGrid(plan.text, 14, 14);
        } else if (kind == 3) {
            // A UIN whose damage is far beyond repair: finder and timing still look right.
            flipDataModules(plan.grid, 40, rng);
            // Only a label that differs from the digits in the grid; the grid from the common
            // plan, now flipped, is what gets drawn.
            plan.text = "damaged";
        } else {
            plan.text.clear();
            plan.grid = {};
            plan.pits = uniformInt(rng, 30, 120);
            addGlareNearSymbol(plan, rng, 2, 0.5, 3.0);
        }
        // After the kind is settled, because placeDisc measures the grid.
        if (chance(rng, 0.4))
            placeDisc(plan, frame, rng, false);
        break;
    }
    }
    return plan;
}

} // namespace scenegen::scope
