#pragma once

// Test-only renderer of DataMatrix-like symbols: exact finder and timing patterns, random data
// modules, drawn at 4x and area-averaged so that edges are anti-aliased like a real capture.
// Corner coordinates use the pixel-edge convention (pixel i spans [i, i + 1]).

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace testsym {

// rows x cols, 1 = dark, finder left and bottom, timing top and right (two regions for 8x32).
inline std::vector<std::vector<int>> symbolGrid(int rows, int cols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<int>> g(rows, std::vector<int>(cols, 0));
    const int regionCols = cols == 32 ? 16 : cols;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const int rc = c % regionCols;
            if (r == rows - 1 || rc == 0)
                g[r][c] = 1;
            else if (r == 0)
                g[r][c] = c % 2 == 0;
            else if (rc == regionCols - 1)
                g[r][c] = (rows - 1 - r) % 2 == 0;
            else
                g[r][c] = static_cast<int>(rng() % 2);
        }
    }
    return g;
}

struct Placement
{
    // Module-area corners: top-left, top-right, bottom-right, bottom-left of the canonical symbol.
    std::array<cv::Point2f, 4> quad;
    float bend = 0; // pixels the middle of every row is pushed along the quad's downward side
};

// A point of the symbol at normalised (u, v) under a placement (bilinear quad plus bend).
inline cv::Point2f mapPoint(const Placement &p, float u, float v)
{
    const auto &q = p.quad;
    cv::Point2f pt = (1 - v) * ((1 - u) * q[0] + u * q[1]) + v * ((1 - u) * q[3] + u * q[2]);
    cv::Point2f down = (q[3] - q[0]) + (q[2] - q[1]);
    down *= 1.0f / std::hypot(down.x, down.y);
    return pt + down * (p.bend * 4 * u * (1 - u));
}

inline Placement rotatedRect(cv::Point2f centre, float width, float height, float degrees,
                             float bend = 0)
{
    const float a = degrees * static_cast<float>(CV_PI) / 180.0f;
    const cv::Point2f ex(std::cos(a), std::sin(a));
    const cv::Point2f ey(-std::sin(a), std::cos(a));
    const cv::Point2f hx = ex * (width / 2);
    const cv::Point2f hy = ey * (height / 2);
    return {{centre - hx - hy, centre + hx - hy, centre + hx + hy, centre - hx + hy}, bend};
}

// Draws dark modules (value ink) onto a background (value paper), 4x supersampled.
inline cv::Mat render(const std::vector<std::vector<int>> &grid, const Placement &p, cv::Size size,
                      int paper = 200, int ink = 40, float moduleFill = 1.0f)
{
    constexpr int kScale = 4;
    constexpr int kShift = 4;
    cv::Mat canvas(size.height * kScale, size.width * kScale, CV_8UC1, cv::Scalar(paper));
    const int rows = static_cast<int>(grid.size());
    const int cols = static_cast<int>(grid[0].size());
    const float inset = (1.0f - moduleFill) / 2;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (!grid[r][c])
                continue;
            const float u0 = (c + inset) / cols, u1 = (c + 1 - inset) / cols;
            const float v0 = (r + inset) / rows, v1 = (r + 1 - inset) / rows;
            const cv::Point2f corners[4] = {mapPoint(p, u0, v0), mapPoint(p, u1, v0),
                                            mapPoint(p, u1, v1), mapPoint(p, u0, v1)};
            cv::Point poly[4];
            for (int i = 0; i < 4; ++i) {
                const cv::Point2f s =
                    corners[i] * static_cast<float>(kScale) - cv::Point2f(0.5f, 0.5f);
                poly[i] = cv::Point(static_cast<int>(std::lround(s.x * (1 << kShift))),
                                    static_cast<int>(std::lround(s.y * (1 << kShift))));
            }
            cv::fillConvexPoly(canvas, poly, 4, cv::Scalar(ink), cv::LINE_8, kShift);
        }
    }
    cv::Mat out;
    cv::resize(canvas, out, size, 0, 0, cv::INTER_AREA);
    return out;
}

inline void addNoise(cv::Mat &image, double sigma, unsigned seed)
{
    cv::Mat noise(image.size(), CV_16SC1);
    cv::theRNG().state = seed;
    cv::randn(noise, 0, sigma);
    cv::Mat wide;
    image.convertTo(wide, CV_16SC1);
    wide += noise;
    wide.convertTo(image, CV_8UC1);
}

} // namespace testsym
