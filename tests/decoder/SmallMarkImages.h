#pragma once

// Laser marks as a microscope shows small or faint ones: a symbol of `module` px (fractional)
// modules, turned by `angle` degrees, drawn between two grey levels on brushed, grainy metal and
// softened by the optics, in an image cut tightly around it.

#include "decoder/DecodeRecords.h"
#include "decoder/prep_images.h"

#include <QImage>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace smallmark {

struct Look
{
    double module = 4;
    double angle = 0;
    int dark = 90;
    int light = 190;
    double blur = 0.6;      // Gaussian sigma of the optics, px
    double cropScale = 1.8; // image side / symbol's longer side
    double fill = 1.0;      // side of a mark / module pitch (below 1: separate raster dots)
};

inline QImage render(const ModuleGrid &g, const Look &look, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const double symbolSide = std::max(g.rows, g.cols) * look.module;
    const int side = static_cast<int>(std::lround(symbolSide * look.cropScale));
    const cv::Size size(side, side);
    cv::Mat metal(size, CV_32F, cv::Scalar(look.light));
    for (int i = 0; i < side / 2; ++i) { // brushing
        const cv::Point2d a(unit(rng) * side, unit(rng) * side);
        const cv::Point2d b = a + 80 * cv::Point2d(std::cos(0.4), std::sin(0.4));
        cv::line(metal, a, b, cv::Scalar(look.light + (unit(rng) - 0.5) * 12), 1, cv::LINE_AA);
    }
    const double a = look.angle * CV_PI / 180;
    const cv::Point2d ex(std::cos(a), std::sin(a)), ey(-std::sin(a), std::cos(a));
    const cv::Point2d origin = cv::Point2d(side / 2.0, side / 2.0) -
                               ex * (g.cols * look.module / 2) - ey * (g.rows * look.module / 2);
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c) {
            if (!g.cells[r * g.cols + c])
                continue;
            std::vector<cv::Point> square;
            const double lo = (1 - look.fill) / 2, hi = 1 - lo;
            for (const auto &[dx, dy] : {std::pair{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}}) {
                const cv::Point2d p =
                    origin + ex * ((c + dx) * look.module) + ey * ((r + dy) * look.module);
                square.emplace_back(cvRound(p.x * 16), cvRound(p.y * 16));
            }
            cv::fillConvexPoly(metal, square, cv::Scalar(look.dark), cv::LINE_AA, 4);
        }
    cv::GaussianBlur(metal, metal, {0, 0}, look.blur);
    cv::Mat noise(size, CV_32F);
    cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, 2.5);
    metal += noise;
    cv::Mat grey;
    metal.convertTo(grey, CV_8U);
    return prep_test::toImage(grey);
}

} // namespace smallmark
