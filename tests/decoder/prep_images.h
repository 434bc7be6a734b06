/*
 * Builds synthetic grey frames as OpenCV matrices and carries them to and from QImage, so that
 * tests can draw with OpenCV and call code that takes a QImage. Both conversions copy row by row,
 * because QImage pads its scan lines to four bytes while a freshly made matrix has no padding.
 */
#pragma once

// Synthetic frames for the image preparation tests.

#include <QImage>

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace prep_test {

inline QImage toImage(const cv::Mat &grey)
{
    QImage image(grey.cols, grey.rows, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.rows; ++y)
        std::memcpy(image.scanLine(y), grey.ptr(y), size_t(grey.cols));
    return image;
}

inline cv::Mat toMat(const QImage &image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    cv::Mat mat(grey.height(), grey.width(), CV_8UC1);
    for (int y = 0; y < grey.height(); ++y)
        std::memcpy(mat.ptr(y), grey.constScanLine(y), size_t(grey.width()));
    return mat;
}

inline cv::Mat disc(cv::Size size, int surround, int level, cv::Point centre, int radius)
{
    cv::Mat mat(size, CV_8UC1, cv::Scalar(surround));
    cv::circle(mat, centre, radius, cv::Scalar(level), cv::FILLED, cv::LINE_AA);
    return mat;
}

// A checkerboard of `cell` px squares between two levels inside `area`.
inline void checker(cv::Mat &mat, cv::Rect area, int cell, int low, int high)
{
    // Clipped first, since at() does not check bounds in release builds. The pattern's phase
    // counts from the matrix origin, not from `area`.
    area &= cv::Rect(0, 0, mat.cols, mat.rows);
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x)
            mat.at<uchar>(y, x) = uchar(((x / cell + y / cell) % 2) ? high : low);
}

} // namespace prep_test
