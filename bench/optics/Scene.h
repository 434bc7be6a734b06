#pragma once

// What one hand-held item under the microscope is: metal, mark, geometry, light and camera.
// Lengths are in image pixels unless named in modules.

#include "bench/optics/Symbol.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace optics {

class Rng
{
public:
    explicit Rng(uint64_t seed) : engine(seed) {}
    double uni(double a, double b) { return a + (b - a) * double(engine() >> 11) * 0x1.0p-53; }
    int range(int a, int b) { return a + int(engine() % uint64_t(b - a + 1)); }
    bool chance(double p) { return uni(0, 1) < p; }
    uint64_t next() { return engine(); }

private:
    std::mt19937_64 engine;
};

enum class Metal
{
    Polished,
    Brushed,
    Matte,
    Blackened // oxidised or black-plated: dark, little gloss
};

enum class MarkKind
{
    LaserDark,
    LaserLight, // frosted or coating removed: scatters more than the metal around it
    DotPeen,
    None
};

// A bright spot or band: the lamp mirrored by the metal; the core saturates the sensor.
struct Glare
{
    cv::Point2d center;
    double sigmaLong = 20, sigmaShort = 20, angle = 0;
    double amplitude = 0; // in units of full scale
};

// Marks on the metal outside the symbol, in module units around the symbol centre.
struct Stamp
{
    std::string text;
    cv::Point2d at;
    double heightModules = 6;
    bool cartouche = false;
    bool engraved = false; // a graver's V-cut line instead of a punched recess
    int font = 0;
};

struct Damage
{
    enum Kind
    {
        Scratch,
        Pit,
        Missing
    } kind = Scratch;
    cv::Point2d a, b; // module units; for Pit and Missing the centre and half sizes
    double width = 0.8;
};

struct Scene
{
    std::string cls;
    std::string expected;
    int width = 1280, height = 720;

    bool hasSymbol = false;
    ModuleGrid grid;         // as marked (damage applied)
    ModuleGrid intendedGrid; // as encoded
    double modulePx = 8;
    cv::Point2d center;
    double angle = 0;           // radians
    double perspective = 0;     // how much shorter the far side is (0.3 = 30 %)
    double perspectiveDir = 0;  // direction of the near side, radians
    double cylinderModules = 0; // shank radius in modules; 0 = flat
    double shankHalfWidthModules = 0;
    double rollRadians = 0; // the shank's normal at the symbol centre, from the camera axis

    Metal metal = Metal::Polished;
    MarkKind mark = MarkKind::LaserDark;
    double markStrength = 1.0; // 1 = full contrast of the mark process
    double dotGain = 0;        // module growth in modules (negative shrinks)
    double dotRadius = 0.42;   // dot-peen cone radius in modules
    double dotJitter = 0.05;
    double hatchPitchModules = 0.25;
    cv::Vec3d tint{1, 1, 1}; // B, G, R reflectance of the metal
    double brushAngle = 0;
    double diffuse = 0.3, gloss = 0.8; // of the bare metal
    std::vector<Stamp> stamps;
    std::vector<Damage> damage;
    int microScratches = 0;

    bool eyepiece = false;
    cv::Point2d fieldCenter;
    double fieldRadius = 400, fieldEdge = 6, vignette = 0.3;
    cv::Point2d ringCenter;
    double ringRadius = 300, ringWidth = 12, ringGain = 1.2, ringLedRipple = 0;
    int ringLeds = 0;
    double lensDarkRadius = 120, lensDarkDepth = 0.6;
    double envLevel = 0.35;
    double irradiance = 1.0;
    cv::Vec2d irradianceSlope{0, 0};
    std::vector<Glare> glares;
    double veil = 0.3;      // how much of a glare the mark itself still scatters
    double targetBlown = 0; // share of the symbol's modules the glares blow out; 0 = as drawn

    double exposure = 0.2; // mean linear level the camera's auto exposure aims for
    double defocusPx = 0.0, baseBlurPx = 0.6, motionPx = 0, motionAngle = 0;
    double fullWell = 2000, readNoise = 0.006;
    double sharpen = 0;
    int jpegQuality = 85;
    bool png = false;
    int frames = 4;
    double jitterPx = 2, breathing = 0.15, flicker = 0.04;
    uint64_t noiseSeed = 1;
};

const std::vector<std::string> &classNames();

// Deterministic in seed; cls is one of classNames().
Scene makeScene(const std::string &cls, int index, Rng &rng);

} // namespace optics
