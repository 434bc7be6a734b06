#pragma once

// Test-only renderer of dot-peened DataMatrix symbols: libdmtx encodes the text into a module
// matrix, and every dark module is struck as a round pit on a brushed, unevenly lit metal
// ground, with jitter, blur, noise, optional perspective, missing and extra dots.

#include <dmtx.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <memory>
#include <string>

namespace dotpeen_test {

// The symbol's modules (CV_8U, 1 = dark) in the standard orientation: solid L on the left column
// and bottom row. Empty when libdmtx cannot encode the text at that size.
inline cv::Mat encodeModules(const std::string &text, DmtxSymbolSize size)
{
    std::unique_ptr<DmtxEncode, void (*)(DmtxEncode *)> enc(
        dmtxEncodeCreate(), [](DmtxEncode *e) { dmtxEncodeDestroy(&e); });
    if (!enc)
        return {};
    dmtxEncodeSetProp(enc.get(), DmtxPropSizeRequest, size);
    dmtxEncodeSetProp(enc.get(), DmtxPropScheme, DmtxSchemeAscii);
    std::string data = text;
    if (dmtxEncodeDataMatrix(enc.get(), int(data.size()),
                             reinterpret_cast<unsigned char *>(data.data())) != DmtxPass)
        return {};
    const int sizeIdx = enc->region.sizeIdx;
    const int rows = dmtxGetSymbolAttribute(DmtxSymAttribSymbolRows, sizeIdx);
    const int cols = dmtxGetSymbolAttribute(DmtxSymAttribSymbolCols, sizeIdx);
    cv::Mat modules(rows, cols, CV_8U);
    // libdmtx counts symbol rows from the bottom.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            modules.at<uchar>(rows - 1 - r, c) =
                (dmtxSymbolModuleStatus(enc->message, sizeIdx, r, c) & DmtxModuleOnRGB) ? 1 : 0;
    return modules;
}

struct Style
{
    double pitch = 10.0;          // px between module centres
    double angleDeg = 0.0;        // rotation of the symbol in the frame
    double perspective = 0.0;     // corner displacement as a fraction of the symbol side
    double dotRadius = 0.32;      // fraction of the pitch
    double radiusJitter = 0.12;   // relative
    double positionJitter = 0.05; // fraction of the pitch
    double depthMin = 0.45;       // how much a pit darkens (or brightens) the ground, 0..1
    double depthMax = 0.75;
    int polarity = -1; // -1 dark pits on a light ground, +1 bright dots on a dark ground
    double groundLevel = 165.0;
    double missing = 0.0; // fraction of dark modules not struck
    int extraDots = 0;    // stray pits in the quiet zone around the symbol
    double rim = 0.0;     // a ring pit: the share of its radius left at ground level in its middle
    double blurSigma = 1.0;
    double noise = 4.0;
    double texture = 8.0;  // brushed-metal streak amplitude
    double shading = 30.0; // uneven light, grey levels across the frame
    unsigned seed = 1;
};

struct Rendered
{
    cv::Mat image;                      // CV_8UC1
    std::array<cv::Point2f, 4> corners; // outer symbol corners: TL, TR, BR, BL in module space
};

inline cv::Mat metalGround(cv::Size size, const Style &style, cv::RNG &rng)
{
    cv::Mat streaks(size, CV_32F);
    rng.fill(streaks, cv::RNG::NORMAL, 0.0, 1.0);
    cv::GaussianBlur(streaks, streaks, cv::Size(61, 3), 0);
    cv::normalize(streaks, streaks, -style.texture, style.texture, cv::NORM_MINMAX);
    cv::Mat ground(size, CV_32F);
    const double ax = rng.uniform(-1.0, 1.0);
    const double ay = rng.uniform(-1.0, 1.0);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const double u = double(x) / size.width - 0.5;
            const double v = double(y) / size.height - 0.5;
            ground.at<float>(y, x) = float(style.groundLevel + style.shading * (ax * u + ay * v) -
                                           style.shading * 0.6 * (u * u + v * v));
        }
    return ground + streaks;
}

// Renders the module matrix centred at `centre` into a frame of `frameSize` on a fresh ground.
inline Rendered renderSymbol(const cv::Mat &modules, cv::Size frameSize, cv::Point2f centre,
                             const Style &style)
{
    cv::RNG rng(style.seed);
    cv::Mat canvas = metalGround(frameSize, style, rng);

    const float w = float(modules.cols * style.pitch);
    const float h = float(modules.rows * style.pitch);
    const std::array<cv::Point2f, 4> square{cv::Point2f(0, 0), cv::Point2f(w, 0), cv::Point2f(w, h),
                                            cv::Point2f(0, h)};
    const double a = style.angleDeg * CV_PI / 180.0;
    std::array<cv::Point2f, 4> placed;
    for (int k = 0; k < 4; ++k) {
        const float dx =
            square[k].x - w / 2 + float(rng.uniform(-1.0, 1.0) * style.perspective * w);
        const float dy =
            square[k].y - h / 2 + float(rng.uniform(-1.0, 1.0) * style.perspective * h);
        placed[k] = cv::Point2f(centre.x + float(dx * std::cos(a) - dy * std::sin(a)),
                                centre.y + float(dx * std::sin(a) + dy * std::cos(a)));
    }
    const cv::Mat H = cv::getPerspectiveTransform(square.data(), placed.data());

    cv::Mat depth = cv::Mat::zeros(frameSize, CV_32F);
    auto strike = [&](double mx, double my) {
        std::vector<cv::Point2f> in{cv::Point2f(float(mx), float(my))}, out;
        cv::perspectiveTransform(in, out, H);
        const double jitter = style.positionJitter * style.pitch;
        const double x = out[0].x + rng.gaussian(jitter);
        const double y = out[0].y + rng.gaussian(jitter);
        const double radius = style.dotRadius * style.pitch *
                              (1.0 + rng.uniform(-style.radiusJitter, style.radiusJitter));
        const double d = rng.uniform(style.depthMin, style.depthMax);
        constexpr int shift = 4;
        constexpr double scale = 1 << shift;
        const cv::Point at(int(std::lround(x * scale)), int(std::lround(y * scale)));
        cv::circle(depth, at, int(std::lround(radius * scale)), cv::Scalar(d), cv::FILLED,
                   cv::LINE_AA, shift);
        if (style.rim > 0.0)
            cv::circle(depth, at, int(std::lround(style.rim * radius * scale)), cv::Scalar(0.0),
                       cv::FILLED, cv::LINE_AA, shift);
    };
    for (int r = 0; r < modules.rows; ++r)
        for (int c = 0; c < modules.cols; ++c)
            if (modules.at<uchar>(r, c) && rng.uniform(0.0, 1.0) >= style.missing)
                strike((c + 0.5) * style.pitch, (r + 0.5) * style.pitch);
    for (int k = 0; k < style.extraDots; ++k) {
        // Outside the symbol, within two modules of its edge.
        const int side = rng.uniform(0, 4);
        const double t = rng.uniform(0.0, 1.0);
        const double off = -rng.uniform(1.0, 2.0) * style.pitch;
        const double mx = side == 0 ? t * w : side == 1 ? w - off : side == 2 ? t * w : off;
        const double my = side == 0 ? off : side == 1 ? t * h : side == 2 ? h - off : t * h;
        strike(mx, my);
    }
    cv::GaussianBlur(depth, depth, cv::Size(0, 0), 0.6);

    cv::Mat image;
    if (style.polarity < 0)
        image = canvas.mul(1.0 - depth);
    else
        image = canvas + depth.mul(255.0 - canvas);
    if (style.blurSigma > 0)
        cv::GaussianBlur(image, image, cv::Size(0, 0), style.blurSigma);
    cv::Mat noise(frameSize, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, style.noise);
    image += noise;
    Rendered result;
    image.convertTo(result.image, CV_8U);
    result.corners = placed;
    return result;
}

// Turns a module matrix clockwise by quarter turns.
inline cv::Mat turned(const cv::Mat &modules, int quarterTurns)
{
    cv::Mat out = modules.clone();
    for (int k = 0; k < ((quarterTurns % 4) + 4) % 4; ++k)
        cv::rotate(out, out, cv::ROTATE_90_CLOCKWISE);
    return out;
}

} // namespace dotpeen_test
