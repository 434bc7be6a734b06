#pragma once

#include <QImage>

// Cheap measures on a batch's grey image that steer the rescue stage of the decoder.

// Whether the image shows any fine structure. The flags tell how the image was cropped: a
// scan-zone crop is searched everywhere, otherwise a bright or dark surround limits the search
// to a central circle. Non-grey and small images count as textured.
bool hasTexture(const QImage &image, bool croppedToScanZone, bool croppedToEyepiece);

// Mean squared two-pixel gradient over the central part, sampled every fourth pixel; 0 for
// null, non-grey or tiny images.
double sharpnessScore(const QImage &image);
