/*
 * Draws the parameters of a random metal and turns them into the relief and reflectance maps that
 * marks are later struck into. Brushing and grain are added to a flat plate first, then scratches
 * are cut over them. Randomness comes from the caller's generator, which also seeds OpenCV's
 * noise, so adding or reordering a draw changes what follows for the same seed.
 */
#include "bench/scenes/SceneModel.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace scenegen {

double uniform(Rng &rng, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

Material randomMaterial(Rng &rng, bool polished)
{
    Material m;
    // Truncation gives 0, 1 or 2 with equal chance. Polished metal uses it too: only a 0 gives it
    // faint brushing.
    const int finish = int(uniform(rng, 0.0, 3.0));
    if (polished) {
        m.name = "polished";
        m.albedo = uniform(rng, 0.06, 0.16);
        m.gloss = uniform(rng, 0.6, 1.0);
        m.brushAmplitude = finish == 0 ? uniform(rng, 0.0, 0.15) : 0.0;
    } else if (finish == 0) {
        m.name = "brushed";
        m.albedo = uniform(rng, 0.45, 0.8);
        m.gloss = uniform(rng, 0.15, 0.45);
        m.brushAmplitude = uniform(rng, 0.1, 0.5);
    } else if (finish == 1) {
        m.name = "bead-blasted";
        m.albedo = uniform(rng, 0.5, 0.85);
        m.gloss = uniform(rng, 0.02, 0.12);
        m.grain = uniform(rng, 0.04, 0.12);
    } else {
        m.name = "matte";
        m.albedo = uniform(rng, 0.45, 0.8);
        m.gloss = uniform(rng, 0.05, 0.25);
        m.grain = uniform(rng, 0.01, 0.05);
    }
    m.brushAngleDeg = uniform(rng, 0.0, 180.0);
    m.scratches = int(uniform(rng, 0.0, 6.0));
    // Most items are flat under the microscope; some are bands of a ring.
    m.curvature = uniform(rng, 0.0, 1.0) < 0.35 ? uniform(rng, 0.0001, 0.0004) : 0.0;
    m.curvatureAngleDeg = uniform(rng, 0.0, 180.0);
    return m;
}

namespace {

// Noise stretched along one direction: grooves of brushing.
cv::Mat directionalNoise(cv::Size size, double angleDeg, int length, Rng &rng)
{
    // The side is at least the frame's diagonal, so the centred crop stays inside the noise at any
    // rotation: 1920x1080 gives 2205.
    const int side = int(std::ceil(std::hypot(size.width, size.height))) + 2;
    cv::Mat noise(side, side, CV_32F);
    // cv::randn draws from OpenCV's own per-thread generator; setting its state from rng ties the
    // noise to the scene's seed.
    cv::theRNG().state = rng();
    cv::randn(noise, 0.0, 1.0);
    // The kernel width must be odd, hence the | 1; long by 3 px, it smears the noise into
    // horizontal streaks that are then turned.
    cv::GaussianBlur(noise, noise, cv::Size(length | 1, 3), 0);
    const cv::Mat turn =
        cv::getRotationMatrix2D(cv::Point2f(side / 2.0f, side / 2.0f), angleDeg, 1.0);
    cv::Mat turned;
    cv::warpAffine(noise, turned, turn, cv::Size(side, side), cv::INTER_LINEAR);
    cv::Mat out = turned(cv::Rect((side - size.width) / 2, (side - size.height) / 2, size.width,
                                  size.height))
                      .clone();
    // Scales the largest absolute value to 1, which makes brushAmplitude the peak groove height in
    // pixels.
    cv::normalize(out, out, 1.0, 0.0, cv::NORM_INF);
    return out;
}

} // namespace

// The curvature fields are not read here; shade() receives the Material as well.
Surface makeSurface(cv::Size size, const Material &material, Rng &rng)
{
    Surface s;
    s.height = cv::Mat::zeros(size, CV_32F);
    s.albedo = cv::Mat(size, CV_32F, cv::Scalar(material.albedo));
    s.gloss = cv::Mat(size, CV_32F, cv::Scalar(material.gloss));
    s.occlusion = cv::Mat(size, CV_32F, cv::Scalar(1.0));
    if (material.brushAmplitude > 0) {
        const cv::Mat grooves = directionalNoise(size, material.brushAngleDeg, 81, rng);
        s.height += grooves * material.brushAmplitude;
        s.albedo = s.albedo.mul(1.0 + 0.05 * grooves);
    }
    if (material.grain > 0) {
        cv::Mat grain(size, CV_32F);
        cv::theRNG().state = rng();
        cv::randn(grain, 0.0, 1.0);
        cv::GaussianBlur(grain, grain, cv::Size(0, 0), 1.2);
        cv::normalize(grain, grain, 1.0, 0.0, cv::NORM_INF);
        // The grain lies within -1..1, so a material.grain of 0.12 varies the albedo by up to 30
        // percent.
        s.albedo = s.albedo.mul(1.0 + material.grain * 2.5 * grain);
        s.height += grain * 0.15;
    }
    for (int k = 0; k < material.scratches; ++k) {
        const cv::Point a(int(uniform(rng, 0, size.width)), int(uniform(rng, 0, size.height)));
        const double angle = uniform(rng, 0.0, CV_PI);
        const double length = uniform(rng, 80.0, 700.0);
        const cv::Point b(int(a.x + length * std::cos(angle)), int(a.y + length * std::sin(angle)));
        // Sets the height rather than lowering it, so a scratch replaces the grooves and grain
        // beneath it. The end point may lie outside the map; cv::line clips it.
        cv::line(s.height, a, b, cv::Scalar(-uniform(rng, 0.3, 1.0)), int(uniform(rng, 1, 3)),
                 cv::LINE_AA);
    }
    return s;
}

} // namespace scenegen
