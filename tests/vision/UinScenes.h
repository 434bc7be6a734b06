/*
 * Builds repeatable grey frames for detector tests: seeded sets of scenes that carry an encoded
 * symbol, and a matching set of frames without one. A positive scene starts from random digits,
 * which libdmtx turns into a module grid; the grid is drawn upright as ink coverage, warped onto a
 * quad and blended into synthetic metal, then glare, blur, noise and JPEG follow in that order.
 * Randomness comes from two sources, the renderer's own generator and OpenCV's global one, so a
 * result repeats only when both are in the same state. The set builders seed both; code that
 * drives the renderer directly has to seed the global one itself.
 */
#pragma once

// Seeded microscope-like scenes with a UIN DataMatrix for the neural detector's tests and
// benchmark: brushed metal, engraved or dot-peened marks, both polarities, perspective, blur,
// glare, noise and JPEG. Independent of the Python training generator on purpose.

#include "decoder/DecodeRecords.h"

#include <QString>

#include <dmtx.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace uinscene {

// Grid of a UIN symbol from libdmtx; row 0 is the top (timing) row. Empty when encoding failed.
inline ModuleGrid encodeGrid(const QString &text, int rows, int cols)
{
    // Only rows picks the symbol: whatever is not 14 or 16 is encoded as 8x32, so cols has to
    // agree with it.
    const int sizeIdx = rows == 14   ? DmtxSymbol14x14
                        : rows == 16 ? DmtxSymbol16x16
                                     : DmtxSymbol8x32;
    DmtxEncode *encode = dmtxEncodeCreate();
    // Pins the size instead of letting libdmtx choose the smallest fit, since the loop below
    // indexes exactly rows by cols modules.
    dmtxEncodeSetProp(encode, DmtxPropSizeRequest, sizeIdx);
    // Kept in a named variable because the encoder reads through a raw pointer into this buffer.
    QByteArray bytes = text.toLatin1();
    ModuleGrid grid;
    // Text that cannot be encoded at this size skips the block and leaves the grid
    // default-constructed, which callers test with isEmpty().
    if (dmtxEncodeDataMatrix(encode, bytes.size(),
                             reinterpret_cast<unsigned char *>(bytes.data())) == DmtxPass) {
        grid.rows = rows;
        grid.cols = cols;
        grid.cells.resize(rows * cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                // libdmtx counts symbol rows from the bottom.
                const int status =
                    dmtxSymbolModuleStatus(encode->message, sizeIdx, rows - 1 - r, c);
                // The status is a set of flags, so the colour bit is masked out instead of
                // comparing the whole value.
                grid.cells[r * cols + c] = (status & DmtxModuleOnRed) ? 1 : 0;
            }
        }
    }
    // Reached on success and failure alike; the cells were copied out above, so the grid does not
    // depend on the encoder.
    dmtxEncodeDestroy(&encode);
    return grid;
}

// The same symbol as rows of module cells (1 dark), the form the test renderers draw.
inline std::vector<std::vector<int>> encodeCells(const QString &text, int rows, int cols)
{
    const ModuleGrid grid = encodeGrid(text, rows, cols);
    // Sized from the arguments while the loops run over the grid's own size, so a failed encoding
    // yields an all-light matrix of the requested shape, not an empty one.
    std::vector<std::vector<int>> cells(rows, std::vector<int>(cols, 0));
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            cells[r][c] = grid.at(r, c);
    return cells;
}

// The grid drawn upright, moduleSize pixels a module, quiet modules around it.
inline cv::Mat drawGrid(const ModuleGrid &grid, int moduleSize, int quiet, uchar light = 220,
                        uchar dark = 40)
{
    // The quiet zone counts on both sides: 16 columns with quiet 2 and moduleSize 5 give (16 + 4)
    // * 5 = 100 pixels.
    cv::Mat image((grid.rows + 2 * quiet) * moduleSize, (grid.cols + 2 * quiet) * moduleSize,
                  CV_8UC1, cv::Scalar(light));
    for (int r = 0; r < grid.rows; ++r) {
        for (int c = 0; c < grid.cols; ++c) {
            if (grid.at(r, c))
                image(cv::Rect((c + quiet) * moduleSize, (r + quiet) * moduleSize, moduleSize,
                               moduleSize))
                    .setTo(dark);
        }
    }
    return image;
}

enum class Style
{
    Clean,
    Perspective,
    Blur,
    Glare,
    DotPeen
};

inline const char *styleName(Style style)
{
    switch (style) {
    case Style::Clean:
        return "clean";
    case Style::Perspective:
        return "perspective";
    case Style::Blur:
        return "blur";
    case Style::Glare:
        return "glare";
    case Style::DotPeen:
        return "dotpeen";
    }
    return "?";
}

// Negatives fill in only the image; their rows, cols, quad and style keep the defaults, so an
// empty uin is what tells them apart.
struct Scene
{
    cv::Mat image; // 8-bit grey
    QString uin;   // empty for negatives
    int rows = 0, cols = 0;
    std::array<cv::Point2f, 4>
        quad{}; // module area: top-left, top-right, bottom-right, bottom-left
    Style style = Style::Clean;
};

// Each draw advances the one generator, so adding, removing or reordering draws changes everything
// rendered afterwards from the same seed.
class Renderer
{
public:
    explicit Renderer(unsigned seed) : rng(seed) {}

    double uniform(double lo, double hi)
    {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    }
    // Both ends are included, unlike uniform(), whose upper end is exclusive.
    int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    QString randomUin()
    {
        // Digits are encoded in pairs, so sixteen of them take eight codewords, exactly the
        // capacity of a 14x14 symbol. Leading zeros may occur.
        QString text;
        for (int i = 0; i < 16; ++i)
            text += QChar('0' + integer(0, 9));
        return text;
    }

    // Brushed metal: a grey level, a slow gradient and streaks along one direction.
    cv::Mat metal(cv::Size size, double base)
    {
        // Filtered at quarter size and enlarged later, which makes the streaks about four times as
        // long and wide as the kernel alone would.
        cv::Mat noise(size / 4, CV_32F);
        cv::randn(noise, 0.0, 1.0);
        const double angle = uniform(0, 180);
        // Setting the low bit makes the length odd, so the kernel has a middle pixel for the line
        // to pass through.
        const int length = integer(15, 41) | 1;
        cv::Mat kernel = cv::Mat::zeros(length, length, CV_32F);
        cv::line(kernel,
                 {length / 2 - int(length / 2 * std::cos(angle * CV_PI / 180)),
                  length / 2 - int(length / 2 * std::sin(angle * CV_PI / 180))},
                 {length / 2 + int(length / 2 * std::cos(angle * CV_PI / 180)),
                  length / 2 + int(length / 2 * std::sin(angle * CV_PI / 180))},
                 cv::Scalar(1.0));
        // Turns the line into an average. Averaging 15 independent values cuts the noise's sigma
        // from 1 to about 0.26, which the factor 18 below brings to some 4.6 grey levels.
        kernel /= std::max(1.0, cv::sum(kernel)[0]);
        cv::filter2D(noise, noise, -1, kernel);
        cv::Mat streaks;
        cv::resize(noise, streaks, size, 0, 0, cv::INTER_LINEAR);
        cv::Mat surface(size, CV_32F);
        // The slope is divided by the frame size, so the level changes by at most 40 across the
        // whole width or height, 20 either way from the middle.
        const double gx = uniform(-40, 40) / size.width, gy = uniform(-40, 40) / size.height;
        for (int y = 0; y < size.height; ++y) {
            float *row = surface.ptr<float>(y);
            const float *s = streaks.ptr<float>(y);
            for (int x = 0; x < size.width; ++x)
                row[x] = static_cast<float>(base + gx * (x - size.width / 2) +
                                            gy * (y - size.height / 2) + 18.0 * s[x]);
        }
        // A few scratches.
        for (int i = integer(0, 4); i > 0; --i) {
            // An end may land one past the last pixel; cv::line clips it.
            const cv::Point a(integer(0, size.width), integer(0, size.height));
            const cv::Point b(integer(0, size.width), integer(0, size.height));
            cv::line(surface, a, b, cv::Scalar(base + uniform(-50, 40)), integer(1, 3),
                     cv::LINE_AA);
        }
        return surface;
    }

    // Ink coverage (0..1) of the symbol drawn upright at `scale` px a module; dots for dot-peen.
    cv::Mat inkLayer(const ModuleGrid &grid, int scale, bool dots)
    {
        cv::Mat ink = cv::Mat::zeros(grid.rows * scale, grid.cols * scale, CV_32F);
        // Dot radius and module fill are drawn once a symbol, strength and dot jitter once a dark
        // module. Both of these are drawn whichever form is used.
        const double radius = uniform(0.36, 0.46) * scale;
        const double fill = uniform(0.88, 1.0);
        for (int r = 0; r < grid.rows; ++r) {
            for (int c = 0; c < grid.cols; ++c) {
                if (!grid.at(r, c))
                    continue;
                const double strength = uniform(0.8, 1.0);
                if (dots) {
                    const cv::Point2d centre((c + 0.5 + uniform(-0.1, 0.1)) * scale,
                                             (r + 0.5 + uniform(-0.1, 0.1)) * scale);
                    // The last argument gives centre and radius four fractional bits, hence the
                    // factor 16: a radius of 6.4 pixels is passed as 102.
                    cv::circle(ink, centre * 16.0, static_cast<int>(radius * 16.0),
                               cv::Scalar(strength), cv::FILLED, cv::LINE_AA, 4);
                } else {
                    // Half the unfilled part goes on each side. With fill 0.9 at scale 16 the
                    // inset is 0.8, and rounding to whole pixels leaves a 14 pixel square starting
                    // at pixel 1.
                    const double inset = (1.0 - fill) / 2 * scale;
                    cv::rectangle(ink,
                                  cv::Rect2d(c * scale + inset, r * scale + inset,
                                             scale - 2 * inset, scale - 2 * inset),
                                  cv::Scalar(strength), cv::FILLED);
                }
            }
        }
        return ink;
    }

    // A quad of the given side and aspect around centre, turned, with optional tilt.
    std::array<cv::Point2f, 4> placeQuad(cv::Point2f centre, double width, double height,
                                         double degrees, double tilt)
    {
        const double a = degrees * CV_PI / 180.0;
        const cv::Point2f ex(float(std::cos(a)), float(std::sin(a)));
        // Image y points down, so positive degrees turn the symbol clockwise on screen.
        const cv::Point2f ey(float(-std::sin(a)), float(std::cos(a)));
        const cv::Point2f hx = ex * float(width / 2), hy = ey * float(height / 2);
        std::array<cv::Point2f, 4> quad{centre - hx - hy, centre + hx - hy, centre + hx + hy,
                                        centre - hx + hy};
        // Corners shift in proportion to the shorter side, so an 8x32 symbol is not distorted by
        // its length: at 10 pixels a module and tilt 0.16, a corner moves at most 12.8 pixels on
        // each axis.
        const double side = std::min(width, height);
        for (cv::Point2f &p : quad)
            p +=
                cv::Point2f(float(uniform(-tilt, tilt) * side), float(uniform(-tilt, tilt) * side));
        return quad;
    }

    Scene scene(Style style, int sizeIndex, cv::Size frame)
    {
        static const int shapes[3][2] = {{14, 14}, {16, 16}, {8, 32}};
        Scene s;
        s.style = style;
        s.rows = shapes[sizeIndex][0];
        s.cols = shapes[sizeIndex][1];
        do {
            s.uin = randomUin();
        } while (false);
        const ModuleGrid grid = encodeGrid(s.uin, s.rows, s.cols);

        const bool inverted = integer(0, 9) == 0;
        // Inverted marks are lighter than the metal, so they start from a dark base that leaves
        // room for the contrast added below.
        const double base = inverted ? uniform(50, 90) : uniform(120, 190);
        cv::Mat surface = metal(frame, base);

        const int shortSide = std::min(frame.width, frame.height);
        // Square symbols span 0.30 to 0.55 of the short side. The long one is divided by 20
        // instead of 32 to keep its modules large, so it spans 0.48 to 0.88.
        const double module =
            uniform(0.30, 0.55) * shortSide / std::max(s.rows, s.cols > 16 ? 20 : s.cols);
        const double width = module * s.cols, height = module * s.rows;
        const cv::Point2f centre(float(frame.width / 2 + uniform(-0.15, 0.15) * frame.width),
                                 float(frame.height / 2 + uniform(-0.12, 0.12) * frame.height));
        const double tilt = style == Style::Perspective ? uniform(0.08, 0.16) : 0.01;
        s.quad = placeQuad(centre, width, height, uniform(0, 360), tilt);

        const int scale = 16;
        const cv::Mat ink = inkLayer(grid, scale, style == Style::DotPeen);
        // Outer edges of the ink layer, in the same corner order as the quad; a different order
        // would turn or mirror the symbol.
        const cv::Point2f source[4] = {
            {0, 0}, {float(ink.cols), 0}, {float(ink.cols), float(ink.rows)}, {0, float(ink.rows)}};
        const cv::Mat transform = cv::getPerspectiveTransform(source, s.quad.data());
        cv::Mat warped;
        cv::warpPerspective(ink, warped, transform, frame, cv::INTER_AREA, cv::BORDER_CONSTANT,
                            cv::Scalar(0));
        const double contrast = uniform(60, 130);
        const double markLevel = inverted ? base + contrast : base - contrast;
        // Coverage acts as opacity: metal at 150, a mark level of 50 and coverage 0.8 give 30 + 40
        // = 70.
        surface = surface.mul(1.0 - warped) + warped * markLevel;

        // Other styles get glare too, in about one scene in five and at half the strength.
        if (style == Style::Glare || integer(0, 4) == 0) {
            for (int i = integer(1, 2); i > 0; --i) {
                cv::Mat glare = cv::Mat::zeros(frame, CV_32F);
                // Six tenths of the way from the centre to a random corner, so the highlight falls
                // on the symbol and not on bare metal.
                const cv::Point2f at = s.quad[integer(0, 3)] * 0.6f + centre * 0.4f;
                const cv::Size axes(int(module * uniform(1.0, 3.0)),
                                    int(module * uniform(0.5, 1.5)));
                cv::ellipse(glare, at, axes, uniform(0, 180), 0, 360, cv::Scalar(1.0), cv::FILLED);
                cv::GaussianBlur(glare, glare, cv::Size(), module * 0.5);
                // The sum may pass 255; it stays in float and is clipped only in finish(), where
                // overexposed modules lose their contrast.
                surface += glare * (style == Style::Glare ? 180.0 : 90.0);
            }
        }
        // This blur scales with the module, 3 to 4.8 pixels of sigma at 12 pixels a module, while
        // the other styles get a slight softening in fixed pixels.
        if (style == Style::Blur) {
            cv::GaussianBlur(surface, surface, cv::Size(), module * uniform(0.25, 0.4));
        } else {
            cv::GaussianBlur(surface, surface, cv::Size(), uniform(0.6, 1.4));
        }
        // Noise goes on after the blur, otherwise the blur would smooth it away.
        s.image = finish(surface, uniform(2, 7));
        return s;
    }

    // Frames without a UIN: bare metal, hallmark-like text, or a DataMatrix of a non-UIN text.
    Scene negative(cv::Size frame)
    {
        Scene s;
        cv::Mat surface = metal(frame, uniform(90, 190));
        // Kind 0 has no branch below and stays bare metal.
        const int kind = integer(0, 2);
        if (kind == 1) {
            for (int i = integer(1, 3); i > 0; --i) {
                cv::putText(surface, std::to_string(integer(100, 999)) + "AU",
                            {integer(0, frame.width / 2), integer(frame.height / 4, frame.height)},
                            cv::FONT_HERSHEY_SIMPLEX, uniform(3, 8), cv::Scalar(uniform(20, 70)),
                            integer(6, 20), cv::LINE_AA);
            }
        } else if (kind == 2) {
            static const char *texts[] = {"585", "A1B2C3", "12345678901234567", "ORDER-77"};
            const ModuleGrid grid = encodeGrid(texts[integer(0, 3)], 16, 16);
            // If the text did not encode, the frame simply remains bare metal, still a valid
            // negative.
            if (!grid.isEmpty()) {
                const cv::Mat ink = inkLayer(grid, 16, false);
                const int shortSide = std::min(frame.width, frame.height);
                const auto quad =
                    placeQuad(cv::Point2f(frame.width / 2.0f, frame.height / 2.0f), 0.4 * shortSide,
                              0.4 * shortSide, uniform(0, 360), 0.01);
                const cv::Point2f source[4] = {{0, 0},
                                               {float(ink.cols), 0},
                                               {float(ink.cols), float(ink.rows)},
                                               {0, float(ink.rows)}};
                cv::Mat warped;
                cv::warpPerspective(ink, warped, cv::getPerspectiveTransform(source, quad.data()),
                                    frame, cv::INTER_AREA, cv::BORDER_CONSTANT, cv::Scalar(0));
                // The metal's base here is at least 90, so level 40 makes this mark dark;
                // negatives have no inverted variant.
                surface = surface.mul(1.0 - warped) + warped * 40.0;
            }
        }
        cv::GaussianBlur(surface, surface, cv::Size(), uniform(0.6, 1.4));
        s.image = finish(surface, uniform(2, 7));
        return s;
    }

private:
    cv::Mat finish(const cv::Mat &surface, double noiseSigma)
    {
        cv::Mat noise(surface.size(), CV_32F);
        cv::randn(noise, 0.0, noiseSigma);
        cv::Mat grey;
        // The conversion rounds and clips to 0..255, the one place where the float surface is
        // limited.
        cv::Mat(surface + noise).convertTo(grey, CV_8U);
        std::vector<uchar> jpeg;
        // The round trip through memory leaves real compression artefacts in the pixels that tests
        // see.
        cv::imencode(".jpg", grey, jpeg, {cv::IMWRITE_JPEG_QUALITY, integer(60, 92)});
        return cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
    }

    std::mt19937 rng;
};

// The seeded evaluation set: `count` scenes cycling through the styles and the three sizes.
inline std::vector<Scene> evaluationSet(unsigned seed, int count, cv::Size frame)
{
    Renderer renderer(seed);
    std::vector<Scene> scenes;
    const Style styles[] = {Style::Clean, Style::Perspective, Style::Blur, Style::Glare,
                            Style::DotPeen};
    for (int i = 0; i < count; ++i) {
        // The noise fields come from OpenCV's global generator, which the renderer's seed does not
        // reach. This overwrites the caller's state.
        cv::theRNG().state = seed * 7919u + static_cast<unsigned>(i);
        // Style changes with each scene and size after every five, so 15 scenes cover all pairs: i
        // = 7 gives Blur at 16x16.
        scenes.push_back(renderer.scene(styles[i % 5], (i / 5) % 3, frame));
    }
    return scenes;
}

inline std::vector<Scene> negativeSet(unsigned seed, int count, cv::Size frame)
{
    Renderer renderer(seed);
    std::vector<Scene> scenes;
    for (int i = 0; i < count; ++i) {
        // The renderer's generator still runs on from frame to frame, so a smaller count gives the
        // first frames of a larger set.
        cv::theRNG().state = seed * 104729u + static_cast<unsigned>(i);
        scenes.push_back(renderer.negative(frame));
    }
    return scenes;
}

} // namespace uinscene
