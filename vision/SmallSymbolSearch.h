#pragma once

#include "vision/TemplateFitGrid.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <vector>

using SymbolQuad = std::array<cv::Point2f, 4>;

// Loose quads (full-image pixels) of the likeliest symbols of small modules, strongest first.
// Module edges run in two directions across a symbol, while brushed or scratched metal, edges
// of the item and ring-light reflections vary in one direction only: the smaller eigenvalue of
// the local gradient structure marks the symbols and stays low on such texture.
std::vector<SymbolQuad> smallSymbolQuads(const cv::Mat &gray, int maxCount);

// The candidates of smallSymbolQuads read with a grid fitted to each of them at full
// resolution; the first read of a UIN, or an empty read. Each fit after the first one is tried
// only while `stop` (when given) says no: one fit costs tens to hundreds of milliseconds on a
// large frame, and on grainy metal every candidate is texture.
FittedGridRead readSmallSymbols(const cv::Mat &gray, int maxCount,
                                const std::function<bool()> &stop = {});
