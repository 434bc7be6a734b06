/*
 * Turns a quad found in an image into a square patch and reads that patch as a grid of modules
 * with the second network. The patch from rectifyPatch goes to runGridNet, which evens out its
 * light, runs the network under the shared mutex and gets one candidate grid for each symbol
 * shape. gridLogitScore rates a candidate by how well its border modules match the DataMatrix
 * finder and timing pattern, so the shape the network favours can still lose to another. A failed
 * step gives an empty patch or an unconfident prediction, which the caller takes as no reading.
 */
#include "vision/NeuralDataMatrixDetector.h"

#include "vision/NeuralDetectorImpl.h"
#include "vision/SymbolImage.h"

#include <QDebug>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <exception>

namespace {

struct ShapeInfo
{
    int rows;
    int cols;
    const char *output;
};

// The index is the shape code of GridPrediction and also the order of the grid outputs requested
// in runGridNet, so all three must change together.
constexpr ShapeInfo kShapes[3] = {
    {14, 14, "grid_14x14"}, {16, 16, "grid_16x16"}, {8, 32, "grid_8x32"}};
constexpr float kConfidentScore = 0.72f;
// From this agreement up the network's own shape choice stands and the other shapes are not
// scored.
constexpr float kKeepFirstAgreement = 0.85f;

float logistic(float x)
{
    return 1.0f / (1.0f + std::exp(-x));
}

// A NaN or infinite network value would poison the sums; it counts as "no evidence".
float finiteOrZero(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}

bool readsDark(float logit)
{
    return logit >= 0.0f; // NaN reads light
}

// A grid output holds rows * cols module logits followed by as many confidence logits, so 14x14
// needs at least 392 floats.
bool validGridOutput(const cv::Mat &output, int rows, int cols)
{
    return !output.empty() && output.data && output.depth() == CV_32F &&
           output.total() >= static_cast<size_t>(2 * rows * cols);
}

} // namespace

namespace neural_detail {

int firstShapeChoice(float logit14, float logit16, float logit8x32)
{
    if (logit8x32 > std::max(logit14, logit16))
        return 2;
    return logit14 < logit16 ? 1 : 0;
}

float gridLogitScore(const float *moduleLogits, const float *confidenceLogits, int rows, int cols,
                     float *agreementOut)
{
    if (agreementOut)
        *agreementOut = 0.0f;
    if (!moduleLogits || rows < 2 || cols < 2)
        return 0.0f;
    int cells = 0, agree = 0, timingLight = 0, timingLightExpected = 0;
    double margin = 0.0;
    const auto check = [&](int r, int c, bool expectDark, bool border, bool timing) {
        const float logit = moduleLogits[r * cols + c];
        const bool dark = readsDark(logit);
        ++cells;
        agree += dark == expectDark ? 1 : 0;
        if (border)
            margin += expectDark ? finiteOrZero(logit) : -finiteOrZero(logit);
        // Light timing modules are counted apart because they are the ones a uniformly dark patch
        // gets wrong.
        if (timing && !expectDark) {
            ++timingLightExpected;
            timingLight += dark ? 0 : 1;
        }
    };
    for (int c = 0; c < cols; ++c)
        check(0, c, c % 2 == 0, true, true);
    for (int c = 0; c < cols; ++c)
        check(rows - 1, c, true, true, false);
    for (int r = 1; r <= rows - 2; ++r)
        check(r, 0, true, true, false);
    // The right column alternates upwards from the solid bottom row: with 14 rows, row 12 is light
    // and row 11 dark.
    for (int r = 1; r <= rows - 2; ++r)
        check(r, cols - 1, (rows - 1 - r) % 2 == 0, true, true);
    // An 8x32 symbol has two data regions: column 15 is the clock closing the left one, column 16
    // the solid bar opening the right one. They count towards agreement only, which makes 88
    // checked modules.
    if (rows == 8 && cols == 32) {
        for (int r = 1; r <= 6; ++r) {
            check(r, 15, r % 2 == 1, false, false);
            check(r, 16, true, false, false);
        }
    }
    // An all-dark 14x14 grid still matches 39 of 52 modules, 0.75, enough to count as confident.
    // Asking for 35 percent of the light timing modules, here 5 of 13, rejects it, and the
    // agreement stays 0.
    if (timingLightExpected == 0 || static_cast<double>(timingLight) / timingLightExpected < 0.35)
        return 0.0f;
    const float agreement = cells > 0 ? static_cast<float>(agree) / cells : 0.0f;
    if (agreementOut)
        *agreementOut = agreement;
    double meanConfidence = 0.0;
    if (confidenceLogits) {
        for (int i = 0; i < rows * cols; ++i)
            meanConfidence += finiteOrZero(logistic(confidenceLogits[i]));
        meanConfidence /= rows * cols;
    }
    const double marginTerm = cells > 0 ? 0.15 * margin / cells : 0.0;
    // Agreement weighs most: a mean margin of 2, agreement 0.9 and confidence 0.8 give 0.3 + 3.6 +
    // 1.2 = 5.1. The value only ranks shapes and is not limited to 0..1.
    return static_cast<float>(marginTerm + 4.0 * agreement + 1.5 * meanConfidence);
}

} // namespace neural_detail

cv::Mat NeuralDataMatrixDetector::rectifyPatch(const cv::Mat &image,
                                               const cv::Point2f quad[4]) const
{
    try {
        if (image.empty() || !isConvexQuad(quad))
            return {};
        if (std::abs(cv::contourArea(std::vector<cv::Point2f>(quad, quad + 4))) < 256.0)
            return {};
        // A moved-from detector has no state, so the default side stands in.
        const int side = d ? d->gridSide() : 128;
        const float far = side - 0.5f;
        // The first corner of the quad lands top-left, so the caller picks the orientation by the
        // corner it starts from.
        const cv::Point2f target[4] = {{0.5f, 0.5f}, {far, 0.5f}, {far, far}, {0.5f, far}};
        const cv::Mat transform = cv::getPerspectiveTransform(quad, target, cv::DECOMP_LU);
        cv::Mat patch;
        // A quad reaching past the image gets repeated edge pixels there, not a black band that
        // would read as dark modules.
        cv::warpPerspective(image, patch, transform, cv::Size(side, side), cv::INTER_LINEAR,
                            cv::BORDER_REPLICATE, cv::Scalar());
        return patch;
    } catch (const cv::Exception &e) {
        qWarning().noquote() << "rectifyPatch failed:" << QString::fromStdString(e.what());
    } catch (const std::exception &e) {
        qWarning().noquote() << "rectifyPatch std::exception:" << QString::fromStdString(e.what());
    }
    return {};
}

GridPrediction NeuralDataMatrixDetector::runGridNet(const cv::Mat &patch) const
{
    GridPrediction result;
    const int channels = patch.channels();
    if (!isReady() || patch.empty() || patch.rows < 16 || patch.cols < 16 ||
        (channels != 1 && channels != 3 && channels != 4))
        return result;
    try {
        cv::Mat gray = ensureGray8u(patch);
        if (gray.empty() || gray.rows < 16 || gray.cols < 16)
            return result;
        gray = normalizeIllumination(gray);

        // Held until the try block ends, so the outputs are also scored and copied out before
        // another thread can run the network.
        QMutexLocker lock(&d->netMutex);
        const int side = d->gridSide();
        const cv::Mat blob = cv::dnn::blobFromImage(gray, 1.0 / 255.0, cv::Size(side, side),
                                                    cv::Scalar(), false, false, CV_32F);
        d->gridNet.setInput(blob, "rectified_patch", 1.0, cv::Scalar());
        std::vector<cv::Mat> outputs;
        d->gridNet.forward(outputs, std::vector<cv::String>{"shape_logits", "grid_14x14",
                                                            "grid_16x16", "grid_8x32"});
        if (outputs.size() < 4 || outputs[0].total() < 3 || !outputs[0].data ||
            outputs[0].depth() != CV_32F)
            return result;
        const cv::Mat shapeLogits = outputs[0].reshape(1, 1).clone();
        const float logits[3] = {shapeLogits.at<float>(0), shapeLogits.at<float>(1),
                                 shapeLogits.at<float>(2)};

        cv::Mat grids[3];
        for (int s = 0; s < 3; ++s) {
            // The grids are read through one flat pointer, so an output with gaps between rows is
            // copied first. An unusable output leaves its entry empty and that shape is passed
            // over.
            if (validGridOutput(outputs[s + 1], kShapes[s].rows, kShapes[s].cols))
                grids[s] = outputs[s + 1].isContinuous() ? outputs[s + 1] : outputs[s + 1].clone();
        }
        const auto scoreOf = [&](int s, float *agreement) {
            const int cells = kShapes[s].rows * kShapes[s].cols;
            const float *values = grids[s].ptr<float>();
            return neural_detail::gridLogitScore(values, values + cells, kShapes[s].rows,
                                                 kShapes[s].cols, agreement);
        };

        int chosen = neural_detail::firstShapeChoice(logits[0], logits[1], logits[2]);
        if (grids[chosen].empty())
            return result;
        float agreement = 0.0f;
        const float value = scoreOf(chosen, &agreement);
        if (agreement < kKeepFirstAgreement) {
            // The shape logit enters at a quarter of its value: a first choice scoring 4.0 with
            // logit 2 has 4.5 and loses to a shape scoring 4.4 with logit 1, at 4.65. A tie keeps
            // the earlier choice.
            float best = value + 0.25f * finiteOrZero(logits[chosen]);
            const int first = chosen;
            for (int s = 0; s < 3; ++s) {
                if (s == first || grids[s].empty())
                    continue;
                float otherAgreement = 0.0f;
                const float other = scoreOf(s, &otherAgreement) + 0.25f * finiteOrZero(logits[s]);
                if (other > best) {
                    best = other;
                    chosen = s;
                    agreement = otherAgreement;
                }
            }
        }

        const int rows = kShapes[chosen].rows, cols = kShapes[chosen].cols;
        const float *moduleLogits = grids[chosen].ptr<float>();
        const float *confidenceLogits = moduleLogits + rows * cols;
        result.shape = chosen;
        result.rows = rows;
        result.cols = cols;
        result.bits = QByteArray(rows * cols, '\0');
        result.confidence = cv::Mat(rows, cols, CV_32F);
        float *confidence = result.confidence.ptr<float>();
        for (int i = 0; i < rows * cols; ++i) {
            result.bits[i] = readsDark(moduleLogits[i]) ? 1 : 0;
            confidence[i] = finiteOrZero(logistic(confidenceLogits[i]));
        }
        // The score is the plain agreement, not the ranking value, so the 0.72 limit means 38 of
        // 52 modules for 14x14 and 64 of 88 for 8x32.
        result.score = agreement;
        result.confident = result.score >= kConfidentScore;
    } catch (const cv::Exception &e) {
        qWarning().noquote() << "GridNet forward failed:" << QString::fromStdString(e.what());
        // A fresh prediction is returned because the result may be half filled when the exception
        // arrives.
        return GridPrediction();
    } catch (const std::exception &e) {
        qWarning().noquote() << "GridNet inference std::exception:"
                             << QString::fromStdString(e.what());
        return GridPrediction();
    }
    return result;
}
