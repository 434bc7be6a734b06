#pragma once

#include <QImage>
#include <QRect>

#include <optional>

// The round field of view of a microscope eyepiece, in pixels of the image it was found in.
struct EyepieceField
{
    double centerX = 0.0;
    double centerY = 0.0;
    double radius = 0.0;
    double fillRatio = 0.0; // contour area / enclosing circle area, 0..1
};

// Finds the eyepiece circle (a bright disc on dark, or a dark disc on bright). `inverted` is
// written only when a field is found. A cv::Exception passes to the caller.
std::optional<EyepieceField> detectEyepiece(const QImage &image, bool *inverted);

// The square search region inside the eyepiece field, aligned to 3 px so it steps steadily
// from frame to frame; empty when there is no field or OpenCV failed.
std::optional<QRect> eyepieceRoi(const QImage &image);
