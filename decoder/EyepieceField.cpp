#include "decoder/EyepieceField.h"

#include <opencv2/imgproc.hpp>

#include <QSize>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

// The frame reduced to at most 480 px (and at most a quarter) on an 8-bit grey Mat.
cv::Mat smallGrey(const QImage &image)
{
    const int w = image.width();
    const int h = image.height();
    const double scale = std::min(480.0 / std::max(w, h), 0.25);
    const cv::Size target(std::max(1, int(std::lround(w * scale))),
                          std::max(1, int(std::lround(h * scale))));

    QImage grey;
    if (image.format() == QImage::Format_Grayscale8) {
        grey = image;
    } else if (w <= 640 && h <= 640) {
        grey = image.convertToFormat(QImage::Format_Grayscale8);
    } else {
        // Large colour frames: cheap Qt reduction first so the grey conversion stays small.
        const QSize reduced = QSize(w, h).scaled(640, 640, Qt::KeepAspectRatio);
        grey = image.scaled(reduced, Qt::IgnoreAspectRatio, Qt::FastTransformation)
                   .convertToFormat(QImage::Format_Grayscale8);
    }
    if (grey.isNull())
        return {};
    const cv::Mat wrapped(grey.height(), grey.width(), CV_8UC1,
                          const_cast<uchar *>(grey.constBits()), size_t(grey.bytesPerLine()));
    cv::Mat small;
    cv::resize(wrapped, small, target, 0, 0, cv::INTER_AREA);
    return small;
}

enum class Polarity
{
    Normal,
    Inverted,
    NoField
};

// Bright corners around a darker middle: an inverted field, or just a dark object on a bright
// table. Evenly bright pictures have no field at all.
Polarity decidePolarity(const cv::Mat &small)
{
    const int cols = small.cols;
    const int rows = small.rows;
    if (cols < 7 || rows < 7)
        return Polarity::Normal;

    const double cornerMean = (small.at<uchar>(2, 2) + small.at<uchar>(2, cols - 3) +
                               small.at<uchar>(rows - 3, 2) + small.at<uchar>(rows - 3, cols - 3)) /
                              4.0;
    if (cornerMean <= 70.0)
        return Polarity::Normal;

    const cv::Rect centre(cols / 3, rows / 3, std::max(1, cols / 3), std::max(1, rows / 3));
    const cv::Mat centrePatch = small(centre);
    const double centreMean = cv::mean(centrePatch)[0];

    if (!(cornerMean > centreMean + 20.0)) {
        if (cornerMean > 80.0 && std::abs(cornerMean - centreMean) <= 20.0)
            return Polarity::NoField;
        return Polarity::Normal;
    }

    const double dark = std::max(cornerMean - 25.0, 12.0);
    int nDark = 0;
    double darkSum = 0.0;
    for (int y = 0; y < centrePatch.rows; ++y) {
        const uchar *row = centrePatch.ptr<uchar>(y);
        for (int x = 0; x < centrePatch.cols; ++x) {
            if (row[x] <= dark) {
                ++nDark;
                darkSum += row[x];
            }
        }
    }
    const double darkShare = double(nDark) / std::max(1, centre.width * centre.height);
    const double darkMean = nDark > 0 ? darkSum / nDark : centreMean;

    const int stripW = std::clamp(cols / 10, 4, 32);
    const int stripX[2] = {0, std::max(0, cols - stripW)};
    int nBright = 0;
    double sum = 0.0;
    double sumSq = 0.0;
    for (const int x0 : stripX) {
        for (int y = 0; y < rows; ++y) {
            const uchar *row = small.ptr<uchar>(y);
            for (int x = x0; x < std::min(cols, x0 + stripW); ++x) {
                if (row[x] > dark) {
                    ++nBright;
                    sum += row[x];
                    sumSq += double(row[x]) * row[x];
                }
            }
        }
    }
    double stdBright = 0.0;
    if (nBright >= 16) {
        const double mean = sum / nBright;
        stdBright = std::sqrt(std::max(0.0, sumSq / nBright - mean * mean));
    }

    const bool moderate = cornerMean <= 140.0 && (centreMean >= 12.0 || stdBright >= 4.0);
    const bool veryBright =
        cornerMean > 140.0 && cornerMean > centreMean + 25.0 &&
        !(centreMean < 25.0 && (darkShare < 0.2 || darkMean < 20.0) && stdBright < 4.0);
    return (moderate || veryBright) ? Polarity::Inverted : Polarity::NoField;
}

// A thick ring of reflection fills its outline almost as well as a field, but its middle is a
// wide hole of unlit metal: a hole over the centre that takes a sixth of the circle.
bool unlitMiddle(const cv::Mat &lit, const std::vector<cv::Point> &outline, cv::Point2f centre,
                 double circleArea)
{
    const cv::Point middle(int(std::lround(centre.x)), int(std::lround(centre.y)));
    if (!cv::Rect(0, 0, lit.cols, lit.rows).contains(middle) || lit.at<uchar>(middle) != 0)
        return false;
    cv::Mat hole = cv::Mat::zeros(lit.size(), CV_8UC1);
    cv::drawContours(hole, std::vector<std::vector<cv::Point>>{outline}, 0, cv::Scalar(255),
                     cv::FILLED);
    hole.setTo(0, lit);
    if (hole.at<uchar>(middle) == 0)
        return false; // the middle lies outside the outline: not a ring around it
    cv::Mat mask = cv::Mat::zeros(lit.rows + 2, lit.cols + 2, CV_8UC1);
    const int area = cv::floodFill(hole, mask, middle, cv::Scalar(128), nullptr, cv::Scalar(),
                                   cv::Scalar(), 4 | cv::FLOODFILL_MASK_ONLY);
    return area >= circleArea / 6.0;
}

} // namespace

std::optional<EyepieceField> detectEyepiece(const QImage &image, bool *inverted)
{
    if (image.isNull() || image.width() < 100 || image.height() < 100)
        return std::nullopt;
    const int w = image.width();
    const int h = image.height();

    const cv::Mat small = smallGrey(image);
    if (small.empty())
        return std::nullopt;

    cv::Scalar mean;
    cv::Scalar stddev;
    cv::meanStdDev(small, mean, stddev);
    if (stddev[0] < 12.0)
        return std::nullopt;

    const Polarity polarity = decidePolarity(small);
    if (polarity == Polarity::NoField)
        return std::nullopt;
    const bool isInverted = polarity == Polarity::Inverted;

    cv::Mat mask;
    const double level =
        cv::threshold(small, mask, 0, 255,
                      cv::THRESH_OTSU | (isInverted ? cv::THRESH_BINARY_INV : cv::THRESH_BINARY));
    if (level < 15.0 || level > 230.0)
        return std::nullopt;

    cv::morphologyEx(mask, mask, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
    cv::morphologyEx(mask, mask, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(11, 11)));

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (contours.empty())
        return std::nullopt;
    std::size_t best = 0;
    double bestArea = cv::contourArea(contours[0]);
    for (std::size_t i = 1; i < contours.size(); ++i) {
        const double area = cv::contourArea(contours[i]);
        if (area > bestArea) {
            bestArea = area;
            best = i;
        }
    }
    if (bestArea <= 0.0)
        return std::nullopt;

    cv::Point2f centre;
    float r = 0.0f;
    cv::minEnclosingCircle(contours[best], centre, r);
    const double circleArea = std::numbers::pi * double(r) * double(r);
    if (circleArea <= 0.0)
        return std::nullopt;
    // The field's own pixels, not the area its outline encloses: the ring light mirrored by
    // polished metal is a bright ring whose outline is round and full, but whose inside is dark.
    cv::Mat inside = cv::Mat::zeros(mask.size(), CV_8UC1);
    cv::drawContours(inside, contours, int(best), cv::Scalar(255), cv::FILLED);
    cv::bitwise_and(inside, mask, inside);
    const double fill = std::min(bestArea, double(cv::countNonZero(inside))) / circleArea;
    if (fill < 0.7 || unlitMiddle(inside, contours[best], centre, circleArea))
        return std::nullopt;

    const double sx = double(small.cols) / w;
    const double sy = double(small.rows) / h;
    EyepieceField field;
    field.centerX = centre.x / sx;
    field.centerY = centre.y / sy;
    field.radius = r / ((sx + sy) / 2.0);
    field.fillRatio = std::clamp(fill, 0.0, 1.0);

    if (std::abs(field.centerX - w / 2.0) > w * 0.25 ||
        std::abs(field.centerY - h / 2.0) > h * 0.25)
        return std::nullopt;
    if (field.radius < std::min(w, h) * 0.25 || field.radius > std::max(w, h) * 0.65)
        return std::nullopt;

    if (inverted)
        *inverted = isInverted;
    return field;
}

std::optional<QRect> eyepieceRoi(const QImage &image)
{
    if (image.isNull() || image.width() < 100 || image.height() < 100)
        return std::nullopt;
    try {
        bool inverted = false;
        const std::optional<EyepieceField> field = detectEyepiece(image, &inverted);
        if (!field)
            return std::nullopt;
        // A bright field is lit out to its rim, and a symbol there is as readable as one in the
        // middle: its square holds the whole disc (the dark corners cost readers little). A dark
        // disc hides less of the symbol at its rim, so its square may reach further out too.
        const double half = inverted ? field->radius * 0.85 : field->radius;
        QRect region(int(std::lround(field->centerX - half)),
                     int(std::lround(field->centerY - half)), int(std::lround(2.0 * half)),
                     int(std::lround(2.0 * half)));
        region = region.intersected(image.rect());
        if (region.isValid())
            region.moveTopLeft(QPoint(region.x() - region.x() % 3, region.y() - region.y() % 3));
        return region;
    } catch (const cv::Exception &) {
        return std::nullopt;
    }
}
