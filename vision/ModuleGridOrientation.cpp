/*
 * Brings a sampled module matrix into the standard position and restores its fixed patterns.
 * orientGrid tries the quarter turns that are not taller than wide, each as sampled and inverted,
 * and ranks them by orientationScore, which has one score for 8x32 and another for other sizes.
 * The winner gets ideal finder and timing cells, and matching confidences get the same turn.
 * gridFromMat is a separate step that copies a matrix into a ModuleGrid. Nothing is kept between
 * calls.
 */
#include "vision/ModuleGridOrientation.h"

#include <opencv2/core.hpp>

namespace {

bool dark(const cv::Mat &m, int r, int c)
{
    return m.at<uchar>(r, c) != 0;
}

// Timing cell whose expected value is dark when `darkExpected`.
int timingMatch(const cv::Mat &m, int r, int c, bool darkExpected)
{
    return dark(m, r, c) == darkExpected ? 1 : 0;
}

// The solid lines are columns 0 and 16 (8 cells each) and the bottom row (32), 48 in all; the
// timing cells are the top row and columns 15 and 31, also 48. A full match scores 1 + 2 = 3. A
// cell where two lines cross counts once for each.
double rectangularScore(const cv::Mat &m)
{
    int solid = 0;
    int timing = 0;
    for (int i = 0; i < 8; ++i)
        solid += dark(m, i, 0) + dark(m, i, 16);
    for (int j = 0; j < 32; ++j) {
        solid += dark(m, 7, j);
        timing += timingMatch(m, 0, j, j % 2 == 0);
    }
    for (int i = 0; i < 8; ++i) {
        const bool darkExpected = (7 - i) % 2 == 0;
        timing += timingMatch(m, i, 15, darkExpected) + timingMatch(m, i, 31, darkExpected);
    }
    return timing / 48.0 + 2.0 * solid / 48.0;
}

double squareLikeScore(const cv::Mat &m)
{
    const int rows = m.rows;
    const int cols = m.cols;
    int left = 0, bottom = 0, top = 0, right = 0;
    for (int i = 0; i < rows; ++i) {
        left += dark(m, i, 0);
        // i - rows is negative, so its remainder is -1 or 0, never 1; hence the test against 0.
        // With 14 rows, i = 13 gives -1 (dark) and i = 12 gives 0 (light).
        right += timingMatch(m, i, cols - 1, ((i - rows) % 2) != 0);
    }
    for (int j = 0; j < cols; ++j) {
        bottom += dark(m, rows - 1, j);
        top += timingMatch(m, 0, j, j % 2 == 0);
    }
    // Each line is divided by its own length, so the top score is 1 + 2 = 3 for every size, with
    // the solid lines weighing twice the timing ones.
    return (double(top) / cols + double(right) / rows) * 0.5 +
           (double(bottom) / cols + double(left) / rows) * 0.5 * 2.0;
}

cv::Mat inverted(const cv::Mat &m)
{
    cv::Mat out(m.size(), CV_8UC1);
    for (int r = 0; r < m.rows; ++r)
        for (int c = 0; c < m.cols; ++c)
            out.at<uchar>(r, c) = m.at<uchar>(r, c) ? 0 : 1;
    return out;
}

void writeIdealPatterns(cv::Mat &m)
{
    const int rows = m.rows;
    const int cols = m.cols;
    for (int i = 0; i < rows; ++i)
        m.at<uchar>(i, 0) = 1;
    for (int j = 0; j < cols; ++j)
        m.at<uchar>(rows - 1, j) = 1;
    for (int j = 0; j < cols; ++j)
        m.at<uchar>(0, j) = j % 2 == 0 ? 1 : 0;
    // Written after the rows, so it decides the shared corners. For even sizes the rules agree: in
    // 14x14, cell (0, 13) is light and (13, 13) dark either way.
    for (int i = 0; i < rows; ++i)
        m.at<uchar>(i, cols - 1) = (rows - 1 - i) % 2 == 0 ? 1 : 0;
    if (rows == 8 && cols == 32) {
        // The two data regions of an 8x32 symbol meet at columns 15 and 16.
        for (int i = 0; i < rows; ++i) {
            m.at<uchar>(i, 15) = (7 - i) % 2 == 0 ? 1 : 0;
            m.at<uchar>(i, 16) = 1;
        }
    }
}

} // namespace

cv::Mat rotateGrid(const cv::Mat &m, int degrees)
{
    const int a = degrees % 360;
    cv::Mat out;
    switch (a) {
    case 90:
        cv::rotate(m, out, cv::ROTATE_90_CLOCKWISE);
        return out;
    case 180:
        cv::rotate(m, out, cv::ROTATE_180);
        return out;
    case 270:
        cv::rotate(m, out, cv::ROTATE_90_COUNTERCLOCKWISE);
        return out;
    default:
        return m.clone();
    }
}

double orientationScore(const cv::Mat &modules)
{
    const int rows = modules.rows;
    const int cols = modules.cols;
    if (rows < 4 || cols < 4)
        return 0.0;
    const double darkFraction = double(cv::countNonZero(modules)) / (double(rows) * cols);
    // A nearly uniform matrix could match the solid lines by its colour alone. In 16x16, fewer
    // than 39 or more than 192 dark modules score 0.
    if (darkFraction < 0.15 || darkFraction > 0.75)
        return 0.0;
    if (rows == 8 && cols == 32)
        return rectangularScore(modules);
    return squareLikeScore(modules);
}

cv::Mat orientGrid(const cv::Mat &modules, cv::Mat *confidences)
{
    if (modules.empty() || modules.rows < 4 || modules.cols < 4 || modules.type() != CV_8UC1)
        return modules.clone();

    cv::Mat best;
    int bestAngle = 0;
    // Starts below every score, so best is set even if all variants score 0. Ties keep the first
    // one tried: the smaller angle, and as sampled before inverted.
    double bestScore = -1.0;
    for (const int angle : {0, 90, 180, 270}) {
        const cv::Mat rotated = rotateGrid(modules, angle);
        if (rotated.rows > rotated.cols)
            continue; // a 32x8 sample is only tried lying as 8x32
        for (const cv::Mat &variant : {rotated.clone(), inverted(rotated)}) {
            const double score = orientationScore(variant);
            if (score > bestScore) {
                bestScore = score;
                best = variant;
                bestAngle = angle;
            }
        }
    }

    // Swapping dark and light leaves a module's confidence as it was, so only the turn is applied
    // here, even when the inverted variant won.
    if (confidences && !confidences->empty() && confidences->rows == modules.rows &&
        confidences->cols == modules.cols)
        *confidences = rotateGrid(*confidences, bestAngle);

    writeIdealPatterns(best);
    return best;
}

ModuleGrid gridFromMat(const cv::Mat &modules)
{
    if (modules.empty() || modules.rows <= 0 || modules.cols <= 0 || modules.type() != CV_8UC1)
        return {};
    ModuleGrid grid;
    grid.rows = modules.rows;
    grid.cols = modules.cols;
    grid.cells.resize(qsizetype(grid.rows) * grid.cols);
    // Cells are stored row by row, and any non-zero value, such as 255, becomes 1.
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            grid.cells[r * grid.cols + c] = modules.at<uchar>(r, c) ? 1 : 0;
    return grid;
}
