/*
 * Finds the four corners of a symbol with a neural network and tightens them on the image.
 * runCornerNet turns the image into an evenly lit gray one, runs the network under a lock, scales
 * its relative corners to pixels and drops weak detections. Only then are the corners refined, and
 * adoptRefinedQuad takes the refined quad just when it stays close to the network's own. The
 * result counts as found if the final quad is convex and large enough.
 */
#include "vision/NeuralDataMatrixDetector.h"

#include "vision/CornerRefinement.h"
#include "vision/NeuralDetectorImpl.h"
#include "vision/SymbolImage.h"

#include <QDebug>
#include <QMutexLocker>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <numeric>

namespace {

// In square pixels, the area of a 16x16 square; it applies to the refined quad and to the final
// one.
constexpr float kMinQuadArea = 256.0f;
constexpr float kMinCornerConfidence = 0.4f;
constexpr double kMaxRefinedCornerShift = 0.1; // of the network quad's longest side

double quadArea(const cv::Point2f quad[4])
{
    return std::abs(cv::contourArea(std::vector<cv::Point2f>(quad, quad + 4)));
}

cv::Point2f centroid(const cv::Point2f quad[4])
{
    return (quad[0] + quad[1] + quad[2] + quad[3]) * 0.25f;
}

double longestSide(const cv::Point2f quad[4])
{
    double longest = 0.0;
    for (int k = 0; k < 4; ++k)
        longest = std::max(longest, cv::norm(quad[(k + 1) % 4] - quad[k]));
    return longest;
}

bool usableImage(const cv::Mat &image)
{
    const int channels = image.channels();
    return !image.empty() && image.rows >= 16 && image.cols >= 16 &&
           (channels == 1 || channels == 3 || channels == 4);
}

} // namespace

namespace neural_detail {

// Returns false with the detection untouched, since nothing is written before the last check has
// passed. The checks go from coarse to fine: area and shape, then centre, then each corner. On
// success the corners take the order of `refined`.
bool adoptRefinedQuad(CornerDetection &detection, const cv::Point2f refined[4])
{
    const double networkArea = quadArea(detection.corners);
    const double refinedArea = quadArea(refined);
    if (refinedArea < kMinQuadArea || !isConvexQuad(refined))
        return false;
    if (refinedArea > 1.8 * networkArea || refinedArea < 0.4 * networkArea)
        return false;
    const double shift = cv::norm(centroid(refined) - centroid(detection.corners));
    if (shift > 0.35 * longestSide(detection.corners))
        return false;

    // Each confidence follows the network corner nearest to its refined corner (as a whole
    // assignment); the first of equal permutations wins.
    std::array<int, 4> permutation{0, 1, 2, 3};
    // best[j] is the index of the network corner paired with refined corner j, chosen from all 24
    // pairings by the smallest sum of squared distances. Nearest corners picked one by one could
    // use the same network corner twice.
    std::array<int, 4> best = permutation;
    double bestCost = std::numeric_limits<double>::infinity();
    do {
        double cost = 0.0;
        for (int j = 0; j < 4; ++j) {
            const cv::Point2f delta = refined[j] - detection.corners[permutation[j]];
            cost += static_cast<double>(delta.x) * delta.x + static_cast<double>(delta.y) * delta.y;
        }
        if (cost < bestCost) {
            bestCost = cost;
            best = permutation;
        }
    } while (std::next_permutation(permutation.begin(), permutation.end()));

    // Area and centre alone let one corner jump: under perspective the refinement's far corner
    // can fall back to the parallelogram one, a third of the side away from a right network
    // corner. Refinement tightens; it does not move a corner further than about a module.
    const double allowedShift = kMaxRefinedCornerShift * longestSide(detection.corners);
    // With a longest side of 200 pixels, a single corner more than 20 pixels from its partner
    // rejects the whole quad.
    for (int j = 0; j < 4; ++j)
        if (cv::norm(refined[j] - detection.corners[best[j]]) > allowedShift)
            return false;

    // Gathered in a separate array first: writing straight into detection.confidence would
    // overwrite values that later corners still have to read.
    float confidence[4];
    for (int j = 0; j < 4; ++j)
        confidence[j] = detection.confidence[best[j]];
    for (int j = 0; j < 4; ++j) {
        detection.corners[j] = refined[j];
        detection.confidence[j] = confidence[j];
    }
    return true;
}

} // namespace neural_detail

CornerDetection NeuralDataMatrixDetector::runCornerNet(const cv::Mat &image) const
{
    CornerDetection result;
    // isReady comes first because it also covers a detector without its Impl, which d-> below
    // could not.
    if (!isReady() || !usableImage(image))
        return result;
    try {
        cv::Mat gray = ensureGray8u(image);
        if (gray.empty() || gray.rows < 16 || gray.cols < 16)
            return result;
        gray = normalizeIllumination(gray);
        if (gray.empty() || gray.rows < 16 || gray.cols < 16)
            return result;

        // The whole image is stretched to a square without cropping, so its proportions are not
        // kept. Relative output corners therefore scale back by width and height separately.
        const int side = d->cornerSide();
        const cv::Mat blob = cv::dnn::blobFromImage(gray, 1.0 / 255.0, cv::Size(side, side),
                                                    cv::Scalar(), false, false, CV_32F);
        float minConfidence = 0.0f;
        bool haveOutputs = false;
        {
            // The network keeps its input and outputs between calls, so setInput, forward and the
            // reading of the results share one lock. Refinement runs after it is released and does
            // not hold up other threads.
            QMutexLocker lock(&d->netMutex);
            d->cornerNet.setInput(blob, "input_image", 1.0, cv::Scalar());
            std::vector<cv::Mat> outputs;
            d->cornerNet.forward(outputs, std::vector<cv::String>{"corner_coords", "corner_conf"});
            if (outputs.size() >= 2 && outputs[0].total() >= 8 && outputs[1].total() >= 4 &&
                outputs[0].data && outputs[1].data && outputs[0].depth() == CV_32F &&
                outputs[1].depth() == CV_32F) {
                // The values are read below through a plain pointer, which needs them in one
                // unbroken block; clone gives one.
                const cv::Mat coords = outputs[0].isContinuous() ? outputs[0] : outputs[0].clone();
                const cv::Mat conf = outputs[1].isContinuous() ? outputs[1] : outputs[1].clone();
                const float *c = coords.ptr<float>();
                const float *k = conf.ptr<float>();
                for (int i = 0; i < 4; ++i) {
                    // Clamping keeps a corner predicted outside the image on its edge. In a 640
                    // pixel wide image, 0.25 becomes x = 160 and 1.2 becomes 640.
                    result.corners[i].x = std::clamp(c[2 * i], 0.0f, 1.0f) * gray.cols;
                    result.corners[i].y = std::clamp(c[2 * i + 1], 0.0f, 1.0f) * gray.rows;
                    result.confidence[i] = k[i];
                }
                result.meanConfidence = (k[0] + k[1] + k[2] + k[3]) * 0.25f;
                // A NaN never compares as smaller, so it does not become the minimum; it reaches
                // the threshold test through the mean.
                minConfidence = std::min({1.0f, k[0], k[1], k[2], k[3]});
                haveOutputs = true;
            }
        }
        if (!haveOutputs)
            return result;
        // A NaN confidence fails both comparisons and so rejects the detection.
        if (!(result.meanConfidence >= d->config.cornerConfThreshold) ||
            !(minConfidence >= kMinCornerConfidence))
            return result;

        // Refinement works on a copy in the pixels of the full gray image. If it fails or is not
        // adopted, the network's corners stay and are judged on the next line.
        cv::Point2f refined[4];
        std::copy(result.corners, result.corners + 4, refined);
        if (refineCorners(gray, refined))
            neural_detail::adoptRefinedQuad(result, refined);
        result.found = isConvexQuad(result.corners) && quadArea(result.corners) >= kMinQuadArea;
    } catch (const cv::Exception &e) {
        // This handler must come before the std::exception one, from which cv::Exception derives.
        // Both report the failure as not found instead of letting it reach the caller.
        result.found = false;
        qWarning().noquote() << "CornerNet forward failed:" << QString::fromStdString(e.what());
    } catch (const std::exception &e) {
        result.found = false;
        qWarning().noquote() << "CornerNet inference std::exception:"
                             << QString::fromStdString(e.what());
    }
    return result;
}
