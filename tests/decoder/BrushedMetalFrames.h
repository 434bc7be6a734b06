#pragma once

// Whole microscope frames of brushed metal with one small laser mark: long streaks of varying
// brightness at one angle (the texture that hides small modules from the library readers),
// sensor noise, and the symbol softened by the optics.

#include "decoder/DecodeRecords.h"
#include "decoder/prep_images.h"

#include <QImage>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace brushed {

struct Mark
{
    double module = 3.6; // px per module
    double angle = 20;   // degrees the symbol is turned
    cv::Point2d centre{420, 300};
    int dark = 110;          // grey of a dark module
    int light = 170;         // grey of the bare metal
    double streaks = 9;      // standard deviation of the brushing, grey levels
    double brushAngle = -12; // degrees
};

inline cv::Mat brushedMetal(cv::Size size, const Mark &mark, unsigned seed)
{
    // Noise stretched along one axis, then turned: streaks a few pixels wide and long.
    const int side = static_cast<int>(std::hypot(size.width, size.height)) + 2;
    cv::Mat coarse(side / 2, side / 48 + 2, CV_32F);
    cv::RNG(seed).fill(coarse, cv::RNG::NORMAL, 0, 1);
    cv::Mat streaks;
    cv::resize(coarse, streaks, {side, side}, 0, 0, cv::INTER_LINEAR);
    const cv::Point2f middle(static_cast<float>(side) / 2, static_cast<float>(side) / 2);
    const cv::Mat turn = cv::getRotationMatrix2D(middle, mark.brushAngle, 1.0);
    cv::warpAffine(streaks, streaks, turn, {side, side});
    cv::Mat metal = streaks(cv::Rect((side - size.width) / 2, (side - size.height) / 2, size.width,
                                     size.height))
                        .clone();
    cv::Scalar mean, deviation;
    cv::meanStdDev(metal, mean, deviation);
    metal = (metal - mean[0]) * (mark.streaks / std::max(deviation[0], 1e-6)) + mark.light;
    return metal;
}

// The frame as an 8-bit grey image; grid null draws bare metal.
inline QImage frame(const ModuleGrid *grid, const Mark &mark, unsigned seed,
                    cv::Size size = {800, 480})
{
    cv::Mat metal = brushedMetal(size, mark, seed);
    if (grid) {
        const double a = mark.angle * CV_PI / 180;
        const cv::Point2d ex(std::cos(a), std::sin(a)), ey(-std::sin(a), std::cos(a));
        const cv::Point2d origin =
            mark.centre - ex * (grid->cols * mark.module / 2) - ey * (grid->rows * mark.module / 2);
        const double shift = mark.dark - mark.light;
        cv::Mat marks(size, CV_32F, cv::Scalar(0));
        for (int r = 0; r < grid->rows; ++r)
            for (int c = 0; c < grid->cols; ++c) {
                if (!grid->at(r, c))
                    continue;
                std::vector<cv::Point> square;
                for (const auto &[dx, dy] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 1}}) {
                    const cv::Point2d p =
                        origin + ex * ((c + dx) * mark.module) + ey * ((r + dy) * mark.module);
                    square.emplace_back(cvRound(p.x * 16), cvRound(p.y * 16));
                }
                cv::fillConvexPoly(marks, square, cv::Scalar(shift), cv::LINE_AA, 4);
            }
        metal += marks;
    }
    cv::GaussianBlur(metal, metal, {0, 0}, 0.7);
    cv::Mat noise(size, CV_32F);
    cv::RNG(seed + 1).fill(noise, cv::RNG::NORMAL, 0, 3);
    metal += noise;
    cv::Mat grey;
    metal.convertTo(grey, CV_8U);
    return prep_test::toImage(grey);
}

} // namespace brushed
