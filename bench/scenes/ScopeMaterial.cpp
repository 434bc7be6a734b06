/*
 * Describes a surface in two steps: makeMaterial picks colours and reflection parameters from
 * metal and finish, and renderTexture draws maps of per-pixel factors around 1 for the diffuse and
 * specular parts. The texture depends on the finish except for paper, which gets its own fibre
 * noise. Both take their random numbers from the caller's generator, so the order of draws is part
 * of what a seed means.
 */
#include "bench/scenes/ScopeMaterial.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace scenegen::scope {
namespace {

double uniform(Rng &rng, double lo, double hi)
{
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// One draw from rng seeds a local OpenCV generator, so the caller's sequence advances equally for
// any image size and OpenCV's shared generator is left alone.
cv::Mat gaussianNoise(cv::Size size, double sigma, Rng &rng)
{
    cv::Mat noise(size, CV_32F);
    cv::RNG cvRng(rng());
    cvRng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
    return noise;
}

// Noise smeared along one direction: the grooves of brushing.
cv::Mat brushed(cv::Size size, double angle, double length, Rng &rng)
{
    cv::Mat noise = gaussianNoise(size, 1.0, rng);
    // The kernel is odd and at least 3 wide, so it has a middle pixel: a length of 16.4 gives 17.
    const int k = std::max(3, int(length) | 1);
    cv::Mat kernel = cv::Mat::zeros(k, k, CV_32F);
    const cv::Point2f centre(k / 2.0f, k / 2.0f);
    cv::line(kernel,
             centre - cv::Point2f(float(std::cos(angle) * k / 2), float(std::sin(angle) * k / 2)),
             centre + cv::Point2f(float(std::cos(angle) * k / 2), float(std::sin(angle) * k / 2)),
             cv::Scalar(1.0), 1, cv::LINE_AA);
    // Weights that sum to 1 keep the smear from changing the noise's mean level.
    kernel /= cv::sum(kernel)[0];
    cv::Mat out;
    cv::filter2D(noise, out, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
    cv::Scalar mean, dev;
    cv::meanStdDev(out, mean, dev);
    // Averaging along the line shrinks the spread, more so for long kernels. Dividing by the
    // deviation restores it to 1, so the strength chosen by the caller means the same at any
    // length; the floor avoids dividing by zero on a flat result.
    return out / std::max(dev[0], 1e-6);
}

// Each line overwrites the map with one value between -strength and strength, so a scratch may be
// brighter or darker than its surroundings. It starts inside the map and may run out of it, where
// cv::line clips it.
void scratches(cv::Mat &map, int count, double strength, Rng &rng)
{
    for (int i = 0; i < count; ++i) {
        const cv::Point a(int(uniform(rng, 0, map.cols)), int(uniform(rng, 0, map.rows)));
        const double angle = uniform(rng, 0, M_PI);
        const double length = uniform(rng, 60, 700);
        const cv::Point b(a.x + int(std::cos(angle) * length), a.y + int(std::sin(angle) * length));
        cv::line(map, a, b, cv::Scalar(uniform(rng, -strength, strength)), int(uniform(rng, 1, 3)),
                 cv::LINE_AA);
    }
}

} // namespace

// Uses three uniform draws whatever the metal and finish, one for tone and two for the finish, so
// the generator is left at the same point for each combination.
Material makeMaterial(Metal metal, Finish finish, Rng &rng)
{
    Material m;
    m.metal = metal;
    m.finish = finish;
    switch (metal) {
    case Metal::Steel:
        m.diffuse = {0.40f, 0.41f, 0.43f};
        m.specular = {0.60f, 0.62f, 0.65f};
        break;
    case Metal::Silver:
        m.diffuse = {0.55f, 0.55f, 0.54f};
        m.specular = {0.95f, 0.94f, 0.92f};
        break;
    case Metal::Gold:
        m.diffuse = {0.22f, 0.42f, 0.62f}; // BGR
        m.specular = {0.35f, 0.72f, 0.98f};
        break;
    case Metal::RoseGold:
        m.diffuse = {0.36f, 0.42f, 0.62f};
        m.specular = {0.55f, 0.66f, 0.95f};
        break;
    case Metal::WhiteGold:
        m.diffuse = {0.50f, 0.52f, 0.54f};
        m.specular = {0.82f, 0.85f, 0.88f};
        break;
    case Metal::Platinum:
        m.diffuse = {0.46f, 0.47f, 0.48f};
        m.specular = {0.70f, 0.70f, 0.70f};
        break;
    case Metal::Paper:
        m.diffuse = {0.80f, 0.84f, 0.86f};
        m.specular = {0.05f, 0.05f, 0.05f};
        break;
    }
    // Only the diffuse colour varies in tone. The largest channel, 0.86 for paper, reaches at most
    // about 0.95 and so stays below 1.
    const float tone = float(uniform(rng, 0.85, 1.1));
    m.diffuse *= tone;
    switch (finish) {
    case Finish::Polished:
        m.ks = float(uniform(rng, 0.75, 0.95));
        m.roughness = float(uniform(rng, 0.02, 0.12));
        // Polished metal reflects almost wholly as a mirror: steel's 0.40 falls to 0.024 before
        // tone.
        m.diffuse *= 0.06f;
        break;
    case Finish::Brushed:
        m.ks = float(uniform(rng, 0.45, 0.7));
        m.roughness = float(uniform(rng, 0.2, 0.45));
        m.diffuse *= 0.8f;
        break;
    case Finish::Matte:
        m.ks = float(uniform(rng, 0.15, 0.35));
        m.roughness = float(uniform(rng, 0.6, 1.0));
        break;
    }
    // Must follow the finish switch, because it replaces the ks and roughness set there.
    if (metal == Metal::Paper) {
        m.ks = 0.03f;
        m.roughness = 1.0f;
    }
    return m;
}

const char *metalName(Metal metal)
{
    // Indexed by the enum's value, so the order must match the declaration of Metal, and a new
    // metal needs a name here.
    static const char *names[] = {"steel",      "silver",   "gold", "rose_gold",
                                  "white_gold", "platinum", "paper"};
    return names[int(metal)];
}

const char *finishName(Finish finish)
{
    static const char *names[] = {"polished", "brushed", "matte"};
    return names[int(finish)];
}

SurfaceTexture renderTexture(const Material &material, cv::Size size, Rng &rng)
{
    SurfaceTexture t;
    if (material.metal == Metal::Paper) {
        cv::Mat fibre = gaussianNoise(size, 0.03, rng);
        cv::GaussianBlur(fibre, fibre, cv::Size(0, 0), 1.2);
        t.diffuseFactor = 1.0f + fibre;
        t.specularFactor = cv::Mat::ones(size, CV_32F);
        // Paper leaves early and so gets no scratches and an even specular factor.
        return t;
    }
    cv::Mat grain = gaussianNoise(size, 1.0, rng);
    cv::GaussianBlur(grain, grain, cv::Size(0, 0), uniform(rng, 0.6, 2.0));
    cv::Mat pattern;
    double strength = 0.0;
    switch (material.finish) {
    case Finish::Polished:
        pattern = grain * 0.3;
        strength = uniform(rng, 0.02, 0.06);
        break;
    case Finish::Brushed:
        pattern = brushed(size, uniform(rng, 0, M_PI), uniform(rng, 15, 61), rng) + grain * 0.3;
        strength = uniform(rng, 0.06, 0.16);
        break;
    case Finish::Matte:
        // Shares its pixels with grain, so the scratches below write into both; grain is not read
        // again.
        pattern = grain;
        strength = uniform(rng, 0.05, 0.14);
        break;
    }
    // Scratches come after the pattern because they overwrite it, and before the scaling so that
    // strength applies to them too: 3.0 at a strength of 0.06 shifts the diffuse factor by up to
    // 0.18.
    scratches(pattern, int(uniform(rng, 0, 14)), 3.0, rng);
    t.diffuseFactor = 1.0f + pattern * strength;
    t.specularFactor = 1.0f + pattern * (strength * 1.6);
    cv::max(t.diffuseFactor, 0.2, t.diffuseFactor);
    // The floors keep the factors positive in the pattern's dark tails: at strength 0.16 a value
    // of -3.6 gives a specular factor of about 0.08, raised to 0.1.
    cv::max(t.specularFactor, 0.1, t.specularFactor);
    return t;
}

} // namespace scenegen::scope
