#pragma once

#include "decoder/DecodeRecords.h"

#include <opencv2/core.hpp>

// Module matrices here are CV_8UC1, non-zero = dark; confidences are CV_32F of the same size.

// The matrix turned so the L finder lies on the left column and bottom row (inverted when that
// fits better), with the finder and timing cells written to their ideal values. When given and
// of the input's size, confidences are replaced by their copy turned alike.
cv::Mat orientGrid(const cv::Mat &modules, cv::Mat *confidences);

// The matrix turned clockwise by a multiple of 90 degrees; any other angle gives a copy.
cv::Mat rotateGrid(const cv::Mat &m, int degrees);

// How well the matrix shows the finder and timing patterns in the standard position, 0..3.
double orientationScore(const cv::Mat &modules);

ModuleGrid gridFromMat(const cv::Mat &modules);
