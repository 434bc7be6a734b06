#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

// Bilinear sample of an 8-bit grey image; coordinates are clamped into the image (NaN -> 0).
float sampleBilinear(const uchar *data, size_t step, int cols, int rows, float x, float y);

// Box around the dark pixels of a deskewed symbol, in the deskewed frame.
struct TemplateBox
{
    float left = 0;
    float right = 0;
    float top = 0;
    float bottom = 0;
};

// Fits the finder and timing modules of an 8x32 symbol, allowing for a bent and unevenly spaced
// engraving, to the box in the merged (deskewed) image. On success renders the symbol into a
// square patch (finder left and bottom), maps its corners back through the inverse of the
// deskew rotation into quad and sets score to the matched fraction of the 88 modules. A
// rejection leaves patch, quad and score untouched.
bool fitRectangularTemplate(const cv::Mat &merged, const TemplateBox &box, const cv::Mat &rotation,
                            int patchSize, cv::Mat &patch, cv::Point2f quad[4], float &score);
