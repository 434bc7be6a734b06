#pragma once

// Internal layers of the scene generator. A Surface is a relief with reflectance maps; the
// material fills it, marks change it locally, the scene shades and photographs it.

#include <opencv2/core.hpp>

#include <random>
#include <string>

namespace scenegen {

using Rng = std::mt19937;

double uniform(Rng &rng, double lo, double hi);

struct Surface
{
    cv::Mat height;    // CV_32F, pixels of relief (positive up)
    cv::Mat albedo;    // CV_32F, diffuse reflectance 0..1
    cv::Mat gloss;     // CV_32F, specular strength 0..1
    cv::Mat occlusion; // CV_32F, 1 = open sky, less inside cavities
};

// --- material ---------------------------------------------------------------------------------

struct Material
{
    std::string name;
    double albedo = 0.6;       // diffuse reflectance of the bare metal
    double gloss = 0.3;        // specular strength of the bare metal
    double brushAmplitude = 0; // height amplitude of the brushing grooves, px
    double brushAngleDeg = 0;
    double grain = 0; // relative albedo speckle
    int scratches = 0;
    double curvature = 0; // 1/px: a cylinder bending the surface (ring band)
    double curvatureAngleDeg = 0;
};

Material randomMaterial(Rng &rng, bool polished);
Surface makeSurface(cv::Size size, const Material &material, Rng &rng);

// --- marks ------------------------------------------------------------------------------------

struct DotPeenStyle
{
    double pitch = 10.0;          // px between module centres
    double radiusFraction = 0.36; // pit radius / pitch
    double radiusJitter = 0.1;
    double positionJitter = 0.04; // fraction of the pitch
    double coneTiltDeg = 35;      // wall slope of the stylus cone
    double pitAlbedo = 0.35;      // reflectance inside the pit relative to 1
    double pitGloss = 0.05;
    double lip = 0.15;    // raised rim, fraction of the pit depth
    double missing = 0.0; // fraction of dark modules not struck
    double faint = 0.0;   // fraction of dots struck only lightly
};

// Strikes one cone-shaped pit into the surface.
void strikePit(Surface &surface, cv::Point2d centre, double radius, const DotPeenStyle &style,
               double depthScale);

// --- scene ------------------------------------------------------------------------------------

struct Lighting
{
    double ambient = 0.15;
    double keyStrength = 0.5;
    double keyAzimuthDeg = 30;
    double keyElevationDeg = 50;
    double ringStrength = 0.5;
    double ringElevationDeg = 55;
    double specularStrength = 1.2;
    double specularWidthDeg = 6;
    double exposure = 255;
};

struct Optics
{
    double blurSigma = 1.0;
    double readNoise = 2.0;
    double shotNoise = 0.6; // noise sd per sqrt(grey level)
    int jpegQuality = 0;    // 0 = no compression
    double vignetting = 0.15;
    bool eyepiece = false;
    cv::Point2d eyepieceCentre;
    double eyepieceRadius = 0;
};

cv::Mat shade(const Surface &surface, const Material &material, const Lighting &lighting);
cv::Mat photograph(const cv::Mat &radiance, const Optics &optics, Rng &rng);

} // namespace scenegen
