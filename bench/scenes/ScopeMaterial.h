#pragma once

// Materials of the items: a diffuse colour, a specular colour and strength, a finish that
// decides how sharp reflections are, and a surface texture (brushing, grain, scratches).

#include "bench/scenes/ScopeSymbol.h"

#include <opencv2/core.hpp>

#include <string>

namespace scenegen::scope {

enum class Metal
{
    Steel,
    Silver,
    Gold,
    RoseGold,
    WhiteGold,
    Platinum,
    Paper
};

enum class Finish
{
    Polished,
    Brushed,
    Matte
};

struct Material
{
    Metal metal = Metal::Steel;
    Finish finish = Finish::Brushed;
    cv::Vec3f diffuse;  // linear RGB reflectance of the scattered part
    cv::Vec3f specular; // tint of the mirror part
    float ks = 0.5f;    // share of light reflected like a mirror
    float roughness = 0.3f;
};

Material makeMaterial(Metal metal, Finish finish, Rng &rng);
const char *metalName(Metal metal);
const char *finishName(Finish finish);

// Per-pixel factors of the surface texture on a frame-sized canvas: CV_32F, about 1.
struct SurfaceTexture
{
    cv::Mat diffuseFactor;
    cv::Mat specularFactor;
};

SurfaceTexture renderTexture(const Material &material, cv::Size size, Rng &rng);

} // namespace scenegen::scope
