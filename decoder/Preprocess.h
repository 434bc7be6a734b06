#pragma once

#include "decoder/DecodeRecords.h"

#include <QImage>

#include <opencv2/core.hpp>

// An image in Format_Grayscale8 and an 8-bit Mat over its pixels (no copy). The Mat is valid
// only while the record lives and must not be written to: its pixels may be the caller's.
struct GrayImageMat
{
    QImage image;
    cv::Mat mat;
};

// The preparation of one strategy's image; null when nothing could be prepared.
QImage preprocess(const QImage &frame, dmx::PreprocessStrategy strategy);

GrayImageMat toGray8Mat(const QImage &image);

// Deep copy of a CV_8UC1 (grey) or CV_8UC3 (RGB888, bytes as stored) Mat; null otherwise.
QImage toGray8Image(const cv::Mat &mat);

// The central `fraction` of the image in grey; the whole grey image for fractions outside (0, 1).
QImage centerCrop(const QImage &image, double fraction);

// Divides out the illumination, equalises and thresholds: dark modules become 255.
QImage flattenClaheThreshold(const QImage &image, double clipLimit, cv::Size tileGrid,
                             int blockSize, double C, int closeKernel);

QImage deGlarePreset(const QImage &image);
QImage elongatedPreset(const QImage &image);

// CLAHE followed by an unsharp mask.
QImage claheSharpen(const QImage &image);

// Enlarges a grey Mat towards `targetShortSide` (at most 8 times, at most 4096 px long).
QImage upscaleToShortSide(int targetShortSide, const cv::Mat &gray);
