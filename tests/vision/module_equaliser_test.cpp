#include "vision/ModuleEqualiser.h"

#include "UinScenes.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Samples of a symbol blurred so that every module takes 25 % of each side neighbour's colour
// and 6 % of each diagonal one's: a lone dark module among light ones then reads lighter than
// a light module between dark ones, and no single threshold separates them.
cv::Mat blurredSamples(const ModuleGrid &grid, double noise, unsigned seed)
{
    const int rows = grid.rows, cols = grid.cols;
    const auto dark = [&](int r, int c) {
        return r >= 0 && c >= 0 && r < rows && c < cols && grid.at(r, c) != 0 ? 1.0 : 0.0;
    };
    std::mt19937 rng(seed);
    std::normal_distribution<double> jitter(0.0, noise);
    cv::Mat samples(rows + 2, cols + 2, CV_32F);
    for (int r = -1; r <= rows; ++r) {
        for (int c = -1; c <= cols; ++c) {
            const double side = dark(r - 1, c) + dark(r + 1, c) + dark(r, c - 1) + dark(r, c + 1);
            const double diag =
                dark(r - 1, c - 1) + dark(r - 1, c + 1) + dark(r + 1, c - 1) + dark(r + 1, c + 1);
            samples.at<float>(r + 1, c + 1) = static_cast<float>(
                170.0 - 40.0 * (dark(r, c) + 0.25 * side + 0.06 * diag) + jitter(rng));
        }
    }
    return samples;
}

TEST(ModuleEqualiser, DecidesModulesNoThresholdSeparates)
{
    const ModuleGrid truth = uinscene::encodeGrid(QStringLiteral("3349012887165520"), 16, 16);
    const cv::Mat samples = blurredSamples(truth, 1.5, 4);

    // The best single threshold over the symbol's samples still gets modules wrong.
    int bestPlainErrors = truth.rows * truth.cols;
    float bestThreshold = 0.0f;
    for (int t = 0; t < 256; ++t) {
        int errors = 0;
        for (int r = 0; r < truth.rows; ++r)
            for (int c = 0; c < truth.cols; ++c)
                errors += (samples.at<float>(r + 1, c + 1) < t) != (truth.at(r, c) != 0);
        if (errors < bestPlainErrors) {
            bestPlainErrors = errors;
            bestThreshold = static_cast<float>(t);
        }
    }
    ASSERT_GT(bestPlainErrors, 3);

    // Only the finder and timing modules are known; the first guess is that best threshold.
    cv::Mat known(truth.rows, truth.cols, CV_8S, cv::Scalar(-1));
    ModuleGrid initial{truth.rows, truth.cols, QByteArray(truth.rows * truth.cols, 0)};
    for (int r = 0; r < truth.rows; ++r) {
        for (int c = 0; c < truth.cols; ++c) {
            if (r == 0 || c == 0 || r == truth.rows - 1 || c == truth.cols - 1)
                known.at<signed char>(r, c) = truth.at(r, c) != 0 ? 1 : 0;
            initial.cells[r * truth.cols + c] =
                samples.at<float>(r + 1, c + 1) < bestThreshold ? 1 : 0;
        }
    }
    const EqualisedModules out = equaliseModules(samples, known, initial);
    ASSERT_TRUE(out.ok);
    int errors = 0, initialErrors = 0;
    for (int i = 0; i < truth.cells.size(); ++i) {
        errors += out.grid.cells[i] != truth.cells[i];
        initialErrors += initial.cells[i] != truth.cells[i];
    }
    EXPECT_EQ(errors, 0) << "initial " << initialErrors << " best plain " << bestPlainErrors;
    EXPECT_GT(cv::mean(out.confidence)[0], 0.5);
}

TEST(ModuleEqualiser, RefusesSamplesWithoutContrast)
{
    const int rows = 14, cols = 14;
    const cv::Mat flat(rows + 2, cols + 2, CV_32F, cv::Scalar(120.0f));
    const cv::Mat known(rows, cols, CV_8S, cv::Scalar(-1));
    const ModuleGrid initial{rows, cols, QByteArray(rows * cols, 1)};
    EXPECT_FALSE(equaliseModules(flat, known, initial).ok);
    // Mismatched sizes are refused, not read out of bounds.
    EXPECT_FALSE(equaliseModules(flat(cv::Rect(0, 0, cols, rows)).clone(), known, initial).ok);
}

} // namespace
