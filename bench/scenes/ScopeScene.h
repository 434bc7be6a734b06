#pragma once

// A scene: an item (material, mark, shape of its surface) under a microscope's ring light,
// seen through an eyepiece or a plain lens, photographed by a small colour camera. Lighting
// is its own model: a diffuse share, mirror reflections of the ring light and of hot spots,
// and the eyepiece disc with its dark surround; the camera blurs, saturates, adds shot and
// read noise, applies its tone curve and may compress to JPEG.

#include "bench/scenes/ScopeMark.h"
#include "bench/scenes/ScopeMaterial.h"
#include "bench/scenes/ScopeSymbol.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace scenegen::scope {

enum class SceneClass
{
    Paper,
    LaserDark,
    LaserLight,
    Disc,
    Perspective,
    Tiny,
    Glare,
    Blur,
    LowContrast,
    Damaged,
    Curved,
    DotPeen,
    Negative,
    Keystone,     // strong perspective: one side of the symbol about 30 % shorter
    GlareBlown,   // a saturated spot over about a fifth of the modules
    GlareBand,    // a long symbol with a broad reflection across half its length
    FaintStamp,   // faint light marks on brushed metal beside a hallmark stamp
    FaintBrushed, // dark or light marks barely apart from brushed metal, its streaks stronger
    DotPeenField, // small, unevenly struck dots in a wide field beside engraving and a setting
    TinyField     // laser marks of 3.5..6 px modules small in the same kind of field
};

// The default set; the field classes are asked for by name so that seeded sets stay the same.
const std::vector<SceneClass> &allClasses();
const char *className(SceneClass cls);
std::optional<SceneClass> classFromName(const std::string &name);

struct GlareSpot
{
    cv::Point2d centre;
    double sigmaMajor = 20, sigmaMinor = 20, angle = 0;
    double amplitude = 2.0;
};

struct ScenePlan
{
    SceneClass cls = SceneClass::LaserDark;
    std::string text;               // what the symbol holds; empty for marks-free negatives
    std::string expected;           // the UIN a reader must return; empty for negatives
    std::uint64_t geometrySeed = 0; // the perspective drawn once for all frames of the item
    SymbolGrid grid;
    MarkKind markKind = MarkKind::Laser;
    Material material;
    bool lightMarks = false;   // frosted marks brighter than polished metal
    double markDiffuse = 0.3;  // diffuse factor of fully marked surface
    double markSpecular = 0.2; // specular factor of fully marked surface

    // Geometry: symbol centre, module size, rotation, perspective, curvature of the item.
    double modulePx = 8;
    cv::Point2d centre;
    double rotationDeg = 0;
    double perspective = 0;     // corner displacement as a fraction of the symbol size
    double keystone = 0;        // how much shorter one side is than the opposite one
    int keystoneSide = 0;       // the short side: 0 top (timing row), 1 right, 2 bottom, 3 left
    double cylinderModules = 0; // radius of a ring band across the columns, 0 = flat
    double bendModules = 0;     // how far rows bow on that band
    double bandHalfModules = 0; // half width of a narrow band item, 0 = no edges

    // Eyepiece and light.
    bool disc = false;
    cv::Point2d discCentre;
    double discRadius = 0, discEdge = 8, vignette = 0.2, surround = 0.02;
    double exposure = 1.0;
    double diffuseLight = 1.0; // irradiance of the diffuse share
    double envLevel = 0.2;     // what a mirror-like surface sees away from the lights
    bool ring = true;
    cv::Point2d ringCentre;
    double ringRadius = 500, ringWidth = 30, ringAmplitude = 1.5;
    std::vector<GlareSpot> glare;
    double streakAmplitude = 0; // a line-shaped reflection across the symbol
    double streakAngle = 0, streakWidth = 6;

    // Damage painted over the item: scratches and pits near the symbol.
    int scratches = 0;
    int pits = 0;
    std::string stamp;       // a hallmark struck into the metal beside the symbol
    bool field = false;      // engraving, hallmark, scratches, prong or stone around the symbol
    double lensVignette = 0; // fall-off of the lens towards the frame corners (besides the disc's)

    // Camera.
    double blurSigma = 0.7;
    double shotNoise = 0.01, readNoise = 0.004;
    int jpegQuality = 0; // 0 = none
    int frames = 3;
    double jitterPx = 2.0;
};

struct GeneratedItem
{
    std::string id;
    std::string cls;
    std::string expected;
    std::vector<cv::Mat> frames;      // CV_8UC3 BGR
    std::vector<cv::Point2f> corners; // symbol outer corners in the first frame (TL, TR, BR, BL)
    std::string notes;                // plan summary for the items file
};

// A plan for the class, drawn from the rng. `frameSize` is the camera frame.
ScenePlan planScene(SceneClass cls, cv::Size frameSize, Rng &rng);

GeneratedItem renderScene(const ScenePlan &plan, cv::Size frameSize, Rng &rng);

// The item of (class, index) for a seed: the same arguments always give the same frames.
std::optional<GeneratedItem> generateItem(SceneClass cls, int index, std::uint64_t seed,
                                          cv::Size frameSize);

// Dot-peened items (DotPeen, DotPeenField) come from the relief model of the dot-peen scenes.
std::optional<GeneratedItem> dotPeenItem(SceneClass cls, int index, std::uint64_t seed,
                                         cv::Size frameSize);

} // namespace scenegen::scope
