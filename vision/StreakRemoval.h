#pragma once

#include <opencv2/core.hpp>

// Brushed metal's streaks barely change along their own direction and vary from line to line
// across it, often by more than a faint mark differs from the metal; a mark varies both ways.
// Each line along the streaks loses its own level, taken robustly (a median over `length`
// pixels, longer than the symbol, so that its modules hardly move it), and what is left of the
// thinner, shorter streaks is averaged across them over `acrossSigma` pixels (a fraction of a
// module). `image` is CV_32F; out CV_32F around the image's median level. Empty when the image
// shows no dominant streak direction.
cv::Mat withoutStreaks(const cv::Mat &image, double length, double acrossSigma);
