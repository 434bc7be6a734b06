/*
 * Renders synthetic grey pictures of dot-peened symbols, and of surfaces that only resemble them,
 * together with their expected text, corners and group name. A scene draws its material, surface,
 * lighting and optics at random, strikes pits into the surface, then passes it through shade,
 * which yields float radiance, and photograph, which yields the 8-bit picture. All changes to the
 * surface must therefore come before shade. One generator per scene, made by sceneRng, runs
 * through these steps, so the order of draws is part of the result. dotPeenSet puts the plain and
 * negative scenes together under one running index.
 */
#include "bench/scenes/SceneGenerator.h"

#include "bench/scenes/SceneField.h"
#include "bench/scenes/SceneModel.h"
#include "bench/scenes/ScopeSymbol.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace scenegen {

// --- shading ------------------------------------------------------------------------------------

namespace {

constexpr double kDeg = CV_PI / 180.0;

struct Vec3
{
    double x, y, z;
};

// Unit vector from the surface towards the light, with x to the right, y down the image and z
// towards the camera; elevation 90 gives (0, 0, 1).
Vec3 lightDirection(double azimuthDeg, double elevationDeg)
{
    return {std::cos(elevationDeg * kDeg) * std::cos(azimuthDeg * kDeg),
            std::cos(elevationDeg * kDeg) * std::sin(azimuthDeg * kDeg),
            std::sin(elevationDeg * kDeg)};
}

} // namespace

cv::Mat shade(const Surface &surface, const Material &material, const Lighting &lighting)
{
    cv::Mat hx, hy;
    // On a ramp rising 1 per pixel the 3x3 Sobel kernel sums to 8, so the factor 1/8 yields the
    // true slope, which the normals below rely on.
    cv::Sobel(surface.height, hx, CV_32F, 1, 0, 3, 1.0 / 8.0);
    cv::Sobel(surface.height, hy, CV_32F, 0, 1, 3, 1.0 / 8.0);
    const Vec3 key = lightDirection(lighting.keyAzimuthDeg, lighting.keyElevationDeg);
    std::array<Vec3, 8> ring;
    // Eight lights 45 degrees apart stand in for the ring in the diffuse term; the specular term
    // treats the ring as unbroken.
    for (int k = 0; k < 8; ++k)
        ring[size_t(k)] = lightDirection(k * 45.0 + 11.0, lighting.ringElevationDeg);
    const double ringElevation = lighting.ringElevationDeg * kDeg;
    const double width = lighting.specularWidthDeg * kDeg;
    const double ca = std::cos(material.curvatureAngleDeg * kDeg);
    const double sa = std::sin(material.curvatureAngleDeg * kDeg);
    const double cx = surface.height.cols * 0.5;
    const double cy = surface.height.rows * 0.5;

    cv::Mat radiance(surface.height.size(), CV_32F);
    for (int y = 0; y < radiance.rows; ++y) {
        const float *gx = hx.ptr<float>(y);
        const float *gy = hy.ptr<float>(y);
        const float *a = surface.albedo.ptr<float>(y);
        const float *g = surface.gloss.ptr<float>(y);
        const float *o = surface.occlusion.ptr<float>(y);
        float *out = radiance.ptr<float>(y);
        for (int x = 0; x < radiance.cols; ++x) {
            // Slope of the item's own curvature (a cylinder) plus the local relief.
            const double u = (x - cx) * ca + (y - cy) * sa;
            // The curvature enters as a slope that grows with the distance u from the centre line,
            // not through the height map. With curvature 0.0005 and u = 400 the slope is 0.2, a
            // tilt of about 11 degrees.
            const double sx = gx[x] + material.curvature * u * ca;
            const double sy = gy[x] + material.curvature * u * sa;
            const double norm = std::sqrt(sx * sx + sy * sy + 1.0);
            // Normal of the height field: it leans away from the rising side, and dividing by
            // `norm` gives it unit length.
            const Vec3 n{-sx / norm, -sy / norm, 1.0 / norm};
            const double keyDiffuse = std::max(0.0, n.x * key.x + n.y * key.y + n.z * key.z);
            double ringDiffuse = 0.0;
            for (const Vec3 &l : ring)
                ringDiffuse += std::max(0.0, n.x * l.x + n.y * l.y + n.z * l.z);
            ringDiffuse /= double(ring.size());
            // Mirror direction of the camera's view ray; it meets the ring at its elevation.
            const Vec3 r{2 * n.z * n.x, 2 * n.z * n.y, 2 * n.z * n.z - 1.0};
            // A normal tilted by t degrees mirrors the camera's ray to elevation 90 - 2t. Flat
            // metal thus looks straight up and misses the ring, while a wall tilted by 20 degrees
            // glints in a ring at 50.
            const double elevation = std::asin(std::clamp(r.z, -1.0, 1.0));
            const double ringSpec = std::exp(-std::pow((elevation - ringElevation) / width, 2));
            // Rounding can push the dot product of two unit vectors just past 1, where acos would
            // return NaN; hence the clamp.
            const double keyCos = std::clamp(r.x * key.x + r.y * key.y + r.z * key.z, -1.0, 1.0);
            const double keySpec = std::exp(-std::pow(std::acos(keyCos) / width, 2));
            const double diffuse = a[x] * o[x] *
                                   (lighting.ambient + lighting.keyStrength * keyDiffuse +
                                    lighting.ringStrength * ringDiffuse);
            const double specular =
                lighting.specularStrength * g[x] * o[x] * (ringSpec + 0.5 * keySpec);
            // Not limited to 255 here: highlights stay above it through the blur and are clipped
            // only when photograph converts to 8 bits.
            out[x] = float(lighting.exposure * (diffuse + specular));
        }
    }
    return radiance;
}

// Follows the light's path: blur, vignetting and eyepiece act on the clean picture, then noise is
// added, then the result is rounded to 8 bits and possibly compressed. Noise added before the blur
// would be smoothed away.
cv::Mat photograph(const cv::Mat &radiance, const Optics &optics, Rng &rng)
{
    cv::Mat image;
    // With an empty kernel size OpenCV derives the size from sigma, so blurSigma must be positive.
    cv::GaussianBlur(radiance, image, cv::Size(0, 0), optics.blurSigma);
    const double cx = image.cols * 0.5;
    const double cy = image.rows * 0.5;
    const double rmax2 = cx * cx + cy * cy;
    for (int y = 0; y < image.rows; ++y) {
        float *p = image.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) {
            // The loss grows with the squared distance from the centre and is complete in the
            // corners: vignetting 0.35 leaves 65 percent there.
            double v = p[x] * (1.0 - optics.vignetting *
                                         ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / rmax2);
            if (optics.eyepiece) {
                // Field stop of the eyepiece: a soft-edged disc, black around it.
                const double d =
                    std::hypot(x - optics.eyepieceCentre.x, y - optics.eyepieceCentre.y);
                // The fade lies in the last 12 px inside the radius; beyond it the level is 6
                // rather than 0, so noise still shows in the black.
                const double t = std::clamp((optics.eyepieceRadius - d) / 12.0, 0.0, 1.0);
                v = v * t + 6.0 * (1.0 - t);
            }
            p[x] = float(v);
        }
    }
    cv::Mat shot(image.size(), CV_32F), read(image.size(), CV_32F);
    // randn draws from OpenCV's own generator, so it is seeded from the scene's; otherwise the
    // noise would depend on what ran before.
    cv::theRNG().state = rng();
    cv::randn(shot, 0.0, 1.0);
    cv::randn(read, 0.0, optics.readNoise);
    cv::Mat root;
    cv::sqrt(cv::max(image, 0.0), root);
    // Shot noise grows with the square root of the signal: at level 100 and shotNoise 0.5 its
    // deviation is 5. Read noise is the same at any level.
    image += shot.mul(root) * optics.shotNoise + read;
    cv::Mat out;
    image.convertTo(out, CV_8U);
    // Encoding and decoding in memory leaves the JPEG artefacts in the picture; quality 0 skips
    // the step.
    if (optics.jpegQuality > 0) {
        std::vector<uchar> bytes;
        cv::imencode(".jpg", out, bytes, {cv::IMWRITE_JPEG_QUALITY, optics.jpegQuality});
        out = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
    }
    return out;
}

// --- symbols ------------------------------------------------------------------------------------

namespace {

// DataMatrix modules of the text (1 = dark), finder on the left column and bottom row.
cv::Mat dataMatrixModules(const std::string &text, Shape shape)
{
    const int rows = shape == Shape::Rect8x32 ? 8 : shape == Shape::Square16 ? 16 : 14;
    const int cols = shape == Shape::Rect8x32 ? 32 : rows;
    scope::SymbolGrid grid = scope::encodeGrid(text, rows, cols);
    // An empty grid from the encoder is passed on as an empty matrix.
    if (grid.empty())
        return {};
    // The Mat header only points into grid.dark, which is destroyed on return, so the clone is
    // needed.
    return cv::Mat(grid.rows, grid.cols, CV_8U, grid.dark.data()).clone();
}

std::string digits(Rng &rng, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += char('0' + int(uniform(rng, 0.0, 10.0)));
    return s;
}

// Mixing seed, index and kind gives a scene its own stream, so it can be rendered alone and does
// not depend on the scenes before it. The callers' offsets 1, 100 and 300 hold the three families
// of scenes apart.
Rng sceneRng(unsigned seed, int index, int kind)
{
    std::seed_seq seq{seed, unsigned(index), unsigned(kind)};
    return Rng(seq);
}

Lighting randomLighting(Rng &rng, bool polished)
{
    Lighting l;
    l.ambient = uniform(rng, 0.05, 0.25);
    l.keyStrength = uniform(rng, 0.2, 0.8);
    l.keyAzimuthDeg = uniform(rng, 0.0, 360.0);
    l.keyElevationDeg = uniform(rng, 30.0, 70.0);
    l.ringStrength = uniform(rng, 0.2, 0.7);
    // The ring stays at or below about 70 degrees, so flat polished metal, which mirrors straight
    // up, remains dark: even at width 9 the ring term there is about exp(-4.9), below 0.01.
    l.ringElevationDeg = uniform(rng, 40.0, 70.0);
    l.specularStrength = uniform(rng, 0.6, 1.6);
    l.specularWidthDeg = uniform(rng, 3.0, 9.0);
    // Auto exposure brightens a dark-field picture.
    l.exposure = polished ? uniform(rng, 280.0, 420.0) : uniform(rng, 190.0, 280.0);
    return l;
}

Optics randomOptics(Rng &rng, cv::Size size)
{
    Optics o;
    o.blurSigma = uniform(rng, 0.6, 1.7);
    o.readNoise = uniform(rng, 1.0, 4.0);
    o.shotNoise = uniform(rng, 0.2, 0.9);
    // About 40 percent of the pictures are compressed; 0 tells photograph to leave the rest alone.
    o.jpegQuality = uniform(rng, 0.0, 1.0) < 0.4 ? int(uniform(rng, 70.0, 95.0)) : 0;
    o.vignetting = uniform(rng, 0.0, 0.35);
    o.eyepiece = uniform(rng, 0.0, 1.0) < 0.3;
    // Radius and centre are filled in even without an eyepiece; users must test the flag first.
    // Above 0.5 of the height the disc is cut by the upper and lower frame edges.
    o.eyepieceRadius = uniform(rng, 0.4, 0.52) * size.height;
    o.eyepieceCentre = {size.width * 0.5 + uniform(rng, -160.0, 160.0),
                        size.height * 0.5 + uniform(rng, -40.0, 40.0)};
    return o;
}

// Where the symbol goes: inside the eyepiece disc when there is one, else anywhere with margin.
cv::Point2d placeCentre(Rng &rng, const Optics &optics, cv::Size size, double halfDiagonal)
{
    if (optics.eyepiece) {
        // The 20 px cover the 12 px fade and a little more: with radius 400 and half diagonal 100
        // the centre moves at most 280 px, so corners stay within 380. A symbol too large for the
        // disc gets room 0 and sits at its centre.
        const double room = std::max(0.0, optics.eyepieceRadius - halfDiagonal - 20.0);
        const double a = uniform(rng, 0.0, 2 * CV_PI);
        const double d = uniform(rng, 0.0, room);
        return {optics.eyepieceCentre.x + d * std::cos(a),
                optics.eyepieceCentre.y + d * std::sin(a)};
    }
    // The frame must be larger than twice this margin both ways. An 8x32 symbol at pitch 12.5 has
    // a half diagonal of about 206, so it needs some 473 px.
    const double m = halfDiagonal + 30.0;
    return {uniform(rng, m, size.width - m), uniform(rng, m, size.height - m)};
}

// Sizes and jitters are fractions of the pitch, so a style scales with the symbol. `faint` is not
// set here; dotPeenFieldScene sets it itself.
DotPeenStyle randomPitStyle(Rng &rng, Polarity polarity, const Material &material, double pitch)
{
    DotPeenStyle style;
    style.pitch = pitch;
    style.radiusFraction = uniform(rng, 0.28, 0.42);
    style.radiusJitter = uniform(rng, 0.03, 0.12);
    style.positionJitter = uniform(rng, 0.0, 0.06);
    style.coneTiltDeg = uniform(rng, 18.0, 42.0);
    style.lip = uniform(rng, 0.0, 0.25);
    // About a quarter of the symbols lose 1 to 3 percent of their dots, the others none.
    style.missing = uniform(rng, 0.0, 1.0) < 0.25 ? uniform(rng, 0.01, 0.03) : 0.0;
    // Dark pits take a fraction of the plate's own albedo and gloss, so they are darker than any
    // plate. Light pits get a pale, nearly matte finish that scatters light where polished metal
    // mirrors it away from the camera.
    if (polarity == Polarity::DarkOnLight) {
        style.pitAlbedo = material.albedo * uniform(rng, 0.2, 0.55);
        style.pitGloss = material.gloss * 0.2;
    } else {
        style.pitAlbedo = uniform(rng, 0.45, 0.85);
        style.pitGloss = uniform(rng, 0.0, 0.1);
    }
    return style;
}

// Strikes the dark modules of `modules` into the surface; returns the symbol's outer corners.
std::vector<cv::Point2f> strikeSymbol(Surface &surface, const cv::Mat &modules,
                                      const DotPeenStyle &style, cv::Point2d centre,
                                      double angleDeg, double perspective, Rng &rng)
{
    const double w = modules.cols * style.pitch;
    const double h = modules.rows * style.pitch;
    // The order is top left, top right, bottom right, bottom left of the upright symbol. It
    // survives the rotation, so the first returned corner belongs to module (0, 0).
    const std::array<cv::Point2f, 4> flat{cv::Point2f(0, 0), cv::Point2f(float(w), 0),
                                          cv::Point2f(float(w), float(h)),
                                          cv::Point2f(0, float(h))};
    std::array<cv::Point2f, 4> placed;
    const double a = angleDeg * kDeg;
    for (size_t k = 0; k < 4; ++k) {
        // Corners move independently, by up to `perspective` times the width and height, before
        // the turn about the centre; this is what makes the outline a general quadrilateral.
        const double dx = flat[k].x - w / 2 + uniform(rng, -1.0, 1.0) * perspective * w;
        const double dy = flat[k].y - h / 2 + uniform(rng, -1.0, 1.0) * perspective * h;
        placed[k] = cv::Point2f(float(centre.x + dx * std::cos(a) - dy * std::sin(a)),
                                float(centre.y + dx * std::sin(a) + dy * std::cos(a)));
    }
    const cv::Mat H = cv::getPerspectiveTransform(flat.data(), placed.data());
    std::vector<cv::Point2f> in, out;
    // Only dot centres go through the homography, pit radii do not. At pitch 10 the module in
    // column 3 has its centre at x = 35. A `missing` of 0 keeps all dark modules.
    for (int r = 0; r < modules.rows; ++r)
        for (int c = 0; c < modules.cols; ++c)
            if (modules.at<uchar>(r, c) && uniform(rng, 0.0, 1.0) >= style.missing)
                in.emplace_back(float((c + 0.5) * style.pitch), float((r + 0.5) * style.pitch));
    cv::perspectiveTransform(in, out, H);
    std::normal_distribution<double> jitter(0.0, style.positionJitter * style.pitch);
    for (const cv::Point2f &p : out) {
        const double radius = style.radiusFraction * style.pitch *
                              (1.0 + uniform(rng, -style.radiusJitter, style.radiusJitter));
        // With `faint` at 0 the test stops before drawing, so styles without it use no random
        // number here. A light strike gets roughly half the usual strength.
        const bool light = style.faint > 0 && uniform(rng, 0.0, 1.0) < style.faint;
        strikePit(surface, {p.x + jitter(rng), p.y + jitter(rng)}, radius, style,
                  light ? uniform(rng, 0.35, 0.6) : uniform(rng, 0.8, 1.2));
    }
    return {placed.begin(), placed.end()};
}

double randomPitch(Rng &rng)
{
    return uniform(rng, 8.0, 12.5);
}

const char *shapeName(Shape shape)
{
    return shape == Shape::Square14 ? "14x14" : shape == Shape::Square16 ? "16x16" : "8x32";
}

// Shared by the plain scenes and the negatives that carry a real symbol; the caller fills in group
// and, where one is wanted, the expected text.
SceneItem renderMarked(Rng &rng, cv::Size size, const cv::Mat &modules, Polarity polarity)
{
    const bool polished = polarity == Polarity::LightOnDark;
    const Material material = randomMaterial(rng, polished);
    Surface surface = makeSurface(size, material, rng);
    const Lighting lighting = randomLighting(rng, polished);
    const Optics optics = randomOptics(rng, size);
    const double pitch = randomPitch(rng);
    const DotPeenStyle style = randomPitStyle(rng, polarity, material, pitch);
    const double halfDiagonal = 0.5 * pitch * std::hypot(modules.rows, modules.cols);
    // The optics must be drawn first, because the place depends on the eyepiece disc.
    const cv::Point2d centre = placeCentre(rng, optics, size, halfDiagonal);
    SceneItem item;
    item.corners = strikeSymbol(surface, modules, style, centre, uniform(rng, 0.0, 360.0),
                                uniform(rng, 0.0, 0.03), rng);
    item.image = photograph(shade(surface, material, lighting), optics, rng);
    return item;
}

// Engraving and stamp cut into the metal, a polished prong standing up, a stone over it.
void applyField(Surface &surface, const FieldLayout &field)
{
    // A full cut lowers the metal by 1.5 and leaves 55 percent of its albedo and 40 percent of its
    // gloss; partial mask values give soft edges.
    surface.height -= field.cut * 1.5;
    surface.albedo = surface.albedo.mul(1.0 - field.cut * 0.45);
    surface.gloss = surface.gloss.mul(1.0 - field.cut * 0.6);
    if (field.domeRadius > 0) {
        // The dome is half as high as its radius, so a radius of 200 peaks at 100.
        surface.height += field.dome * (0.5 * field.domeRadius);
        cv::Mat prong;
        cv::threshold(field.dome, prong, 0.0, 1.0, cv::THRESH_BINARY);
        // Adding mask times (target - value) replaces the value where the mask is 1 and leaves it
        // alone where it is 0; the prong's own finish thus hides engraving beneath it.
        surface.gloss += prong.mul(0.9 - surface.gloss);
        surface.albedo += prong.mul(0.3 - surface.albedo);
    }
    // The stone comes last so that it covers cuts and prong alike. Its relief is flattened to 0
    // and its facets show through albedo, from 0.05 to 0.65, and gloss; the soft rim blends both
    // materials.
    const cv::Mat covered = 1.0 - field.stone;
    surface.albedo = surface.albedo.mul(covered) + field.stone.mul(0.05 + field.facet * 0.6);
    surface.gloss = surface.gloss.mul(covered) + field.stone.mul(field.facet);
    surface.height = surface.height.mul(covered);
}

} // namespace

SceneItem dotPeenFieldScene(unsigned seed, int index, Shape shape, Polarity polarity,
                            cv::Size frameSize)
{
    Rng rng = sceneRng(seed, index, 300 + int(shape) * 2 + int(polarity));
    const std::string uin = digits(rng, 16);
    const cv::Mat modules = dataMatrixModules(uin, shape);
    const bool polished = polarity == Polarity::LightOnDark;
    Material material = randomMaterial(rng, polished);
    if (uniform(rng, 0.0, 1.0) < 0.4)
        material.curvature = uniform(rng, 0.0002, 0.0006);
    Surface surface = makeSurface(frameSize, material, rng);
    const Lighting lighting = randomLighting(rng, polished);
    Optics optics = randomOptics(rng, frameSize);
    // These replace values that randomOptics has already drawn, giving a sharper picture with
    // darker corners.
    optics.blurSigma = uniform(rng, 0.5, 1.2);
    optics.vignetting = uniform(rng, 0.15, 0.5);
    // Small dots in a wide field from a worn stylus: uneven in size and place, some struck
    // lightly, a few not at all.
    const double pitch = uniform(rng, 5.0, 8.5);
    DotPeenStyle style = randomPitStyle(rng, polarity, material, pitch);
    style.radiusFraction = uniform(rng, 0.25, 0.42);
    style.radiusJitter = uniform(rng, 0.1, 0.25);
    style.positionJitter = uniform(rng, 0.03, 0.08);
    style.missing = uniform(rng, 0.0, 0.02);
    style.faint = uniform(rng, 0.05, 0.2);
    const double halfDiagonal = 0.5 * pitch * std::hypot(modules.rows, modules.cols);
    const cv::Point2d centre = placeCentre(rng, optics, frameSize, halfDiagonal);
    // The layout gets one number as its own seed, so changing how many draws it makes leaves the
    // rest of the scene as it was. The extra pitch keeps lettering, prong and stone off the
    // symbol's border.
    applyField(surface, fieldLayout(frameSize, centre, halfDiagonal + pitch, rng()));
    SceneItem item;
    item.corners = strikeSymbol(surface, modules, style, centre, uniform(rng, 0.0, 360.0),
                                uniform(rng, 0.0, 0.03), rng);
    item.image = photograph(shade(surface, material, lighting), optics, rng);
    item.expected = uin;
    char pitchText[32];
    std::snprintf(pitchText, sizeof pitchText, " pitch=%.1f", pitch);
    // Reads for example "16x16 bright field curved", then the material's name and "pitch=6.4", so
    // results can be sorted by these properties.
    item.group = std::string(shapeName(shape)) + (polished ? " bright" : " dark") + " field" +
                 (material.curvature > 0 ? " curved " : " ") + material.name + pitchText;
    return item;
}

SceneItem dotPeenScene(unsigned seed, int index, Shape shape, Polarity polarity, cv::Size frameSize)
{
    Rng rng = sceneRng(seed, index, 1 + int(shape) * 2 + int(polarity));
    const std::string uin = digits(rng, 16);
    SceneItem item = renderMarked(rng, frameSize, dataMatrixModules(uin, shape), polarity);
    item.expected = uin;
    item.group =
        std::string(shapeName(shape)) + (polarity == Polarity::DarkOnLight ? " dark" : " bright");
    return item;
}

SceneItem negativeScene(unsigned seed, int index, NegativeKind kind, cv::Size frameSize)
{
    Rng rng = sceneRng(seed, index, 100 + int(kind));
    SceneItem item;
    // Ring reflections need a polished surface and skip the draw; the other kinds are polished in
    // about 40 percent of cases.
    const bool polished = kind == NegativeKind::RingReflections || uniform(rng, 0.0, 1.0) < 0.4;
    switch (kind) {
    case NegativeKind::NonUinSymbol: {
        const Shape shape = Shape(int(uniform(rng, 0.0, 3.0)));
        // Text a DataMatrix holds but that is no UIN: a shorter number or letters in it.
        const std::string text =
            uniform(rng, 0.0, 1.0) < 0.5 ? digits(rng, 14) : "AB" + digits(rng, 10);
        // `expected` is left unset although the symbol is well formed. It returns early because
        // renderMarked has already built and photographed a whole scene.
        item = renderMarked(rng, frameSize, dataMatrixModules(text, shape),
                            polished ? Polarity::LightOnDark : Polarity::DarkOnLight);
        item.group = "negative non-UIN symbol";
        return item;
    }
    default:
        break;
    }
    Material material = randomMaterial(rng, polished);
    if (kind == NegativeKind::TexturedMetal) {
        // Raises the grain to at least the drawn value but never lowers what the material already
        // has.
        material.grain = std::max(material.grain, uniform(rng, 0.05, 0.15));
        material.scratches += 6;
    }
    if (kind == NegativeKind::RingReflections) {
        // The bend sweeps the mirrored ray across the ring's elevation and leaves bright bands.
        // With curvature 0.0008 and a ring at 50 degrees, the needed tilt of 20 degrees occurs
        // some 455 px on either side of the centre line.
        material.curvature = uniform(rng, 0.0004, 0.001);
        material.gloss = 1.0;
    }
    Surface surface = makeSurface(frameSize, material, rng);
    if (kind == NegativeKind::DotNoise) {
        // Pits and pores without a lattice: a dense patch and some scattered over the frame.
        const Polarity polarity = polished ? Polarity::LightOnDark : Polarity::DarkOnLight;
        const DotPeenStyle style = randomPitStyle(rng, polarity, material, randomPitch(rng));
        // The frame has to be more than 800 px wide and 600 px high for these ranges to hold.
        const cv::Point2d centre(uniform(rng, 400, frameSize.width - 400),
                                 uniform(rng, 300, frameSize.height - 300));
        const int count = int(uniform(rng, 60, 180));
        for (int k = 0; k < count; ++k) {
            // Two thirds of the pits fall into a square 220 px wide, the rest anywhere: of 90 pits
            // 60 are dense and 30 scattered.
            const bool dense = k < count * 2 / 3;
            const cv::Point2d p = dense ? cv::Point2d(centre.x + uniform(rng, -110, 110),
                                                      centre.y + uniform(rng, -110, 110))
                                        : cv::Point2d(uniform(rng, 20, frameSize.width - 20),
                                                      uniform(rng, 20, frameSize.height - 20));
            strikePit(surface, p, style.radiusFraction * style.pitch * uniform(rng, 0.7, 1.3),
                      style, uniform(rng, 0.6, 1.3));
        }
    }
    const Lighting lighting = randomLighting(rng, polished);
    const Optics optics = randomOptics(rng, frameSize);
    item.image = photograph(shade(surface, material, lighting), optics, rng);
    item.group = kind == NegativeKind::TexturedMetal ? "negative textured metal"
                 : kind == NegativeKind::DotNoise    ? "negative dot noise"
                                                     : "negative ring reflections";
    return item;
}

std::vector<SceneItem> dotPeenSet(const DotPeenSetOptions &options)
{
    std::vector<SceneItem> items;
    // The index runs on through classes and negatives: with 5 items per class the six classes take
    // 0 to 29 and the negatives start at 30. Changing itemsPerClass or the order of the loops
    // therefore changes the pictures that come later.
    int index = 0;
    for (const Shape shape : {Shape::Square14, Shape::Square16, Shape::Rect8x32})
        for (const Polarity polarity : {Polarity::DarkOnLight, Polarity::LightOnDark})
            for (int i = 0; i < options.itemsPerClass; ++i)
                items.push_back(
                    dotPeenScene(options.seed, index++, shape, polarity, options.frameSize));
    for (const NegativeKind kind : {NegativeKind::TexturedMetal, NegativeKind::DotNoise,
                                    NegativeKind::RingReflections, NegativeKind::NonUinSymbol})
        for (int i = 0; i < options.negativesPerKind; ++i)
            items.push_back(negativeScene(options.seed, index++, kind, options.frameSize));
    return items;
}

} // namespace scenegen
