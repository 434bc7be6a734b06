#include "vision/NeuralDataMatrixDetector.h"

#include "decoder/CorrectionMargin.h"
#include "decoder/GridSoftDecoder.h"
#include "decoder/ModuleFusion.h"
#include "vision/BrushedMarkSearch.h"
#include "vision/ClassicalLocator.h"
#include "vision/DetectionRegion.h"
#include "vision/LocalContrast.h"
#include "vision/LongSymbolSearch.h"
#include "vision/NeuralDetectorImpl.h"
#include "vision/ReadingSteps.h"
#include "vision/ShadedSymbolLocator.h"
#include "vision/SymbolImage.h"
#include "vision/TemplateFitGrid.h"

#include <QDebug>
#include <QElapsedTimer>

#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <vector>

namespace {

constexpr double kMinContrast = 6.0;
constexpr int kMinFallbackSide = 80;
constexpr float kStrictPartialScore = 0.85f;
constexpr float kLocatorPartialScore = 0.8068182f; // 71 of the 88 template modules
constexpr int kMaxFittedSide = 720;
constexpr double kHalfScale = 2.0;
// Shaded patches read when the detectors' quads did not.
constexpr int kMaxShadedQuads = 2;
// Full-resolution pixels per working pixel on a whole 1920-pixel camera frame.
constexpr float kShadedFrameScale = 3.2f;
// Working-image pixels: the reach of the shading taken out before the search for faint marks.
constexpr double kFlattenSigma = 5.0;
constexpr size_t kMaxFlattenedReads = 3;
constexpr int kMaxPiecePlaces = 3;
// Square quads searched for the long symbol they may be one end of: only the first whose own fit
// found most of the finder and timing pattern (one end of an 8x32 shows its finder's corner and
// a clock, texture rarely as much), as a search with its fit costs up to a quarter of a second
// on a busy machine.
constexpr int kMaxSquarePieces = 1;
constexpr float kMinSquarePieceMatch = 0.75f;
constexpr int kMaxBrushedMarks = 2;
// Finder and timing modules that must read as expected before a brushed-metal patch is also
// read with the shading taken out: streaks and scratches rarely match this far.
constexpr float kBrushedFinderMatch = 0.85f;

bool lowContrast(const cv::Mat &gray)
{
    double lo = 0.0, hi = 0.0;
    cv::minMaxLoc(gray, &lo, &hi);
    return hi - lo < kMinContrast;
}

// The detection with its quad started at corner `start` (confidences follow their corners).
CornerDetection rotatedDetection(const CornerDetection &detection, int start, cv::Point2f offset)
{
    CornerDetection rotated = detection;
    for (int j = 0; j < 4; ++j) {
        rotated.corners[j] = detection.corners[(start + j) % 4] + offset;
        rotated.confidence[j] = detection.confidence[(start + j) % 4];
    }
    return rotated;
}

cv::Mat glareMaskFor(const cv::Mat &crop)
{
    cv::Mat mask = crop >= 235;
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(15, 15)));
    cv::dilate(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(21, 21)));
    return mask;
}

void logGuardedFailure(const char *part, const char *what)
{
    if (what)
        qWarning().noquote() << QStringLiteral("NeuralDataMatrixDetector::processFrame %1")
                                    .arg(QString::fromUtf8(part))
                             << QString::fromStdString(what);
    else
        qWarning().noquote()
            << QStringLiteral("NeuralDataMatrixDetector::processFrame %1 with unknown exception")
                   .arg(QString::fromUtf8(part));
}

using Quad = std::array<cv::Point2f, 4>;

// A quad far larger than any symbol under the microscope (a detector that framed the whole
// item) would only cost time.
bool plausibleSize(const cv::Point2f q[4])
{
    const cv::Rect box = cv::boundingRect(std::vector<cv::Point2f>(q, q + 4));
    return std::max(box.width, box.height) <= kMaxFittedSide;
}

Quad quadOf(const cv::Point2f corners[4], cv::Point2f offset)
{
    return {corners[0] + offset, corners[1] + offset, corners[2] + offset, corners[3] + offset};
}

// A fitted read as the detector's result (origin: the region's place in the frame).
void adoptFittedRead(const FittedGridRead &read, cv::Point2f origin, NeuralDetectionResult &result)
{
    result.decoded = true;
    result.text = read.decode.text;
    result.decode = read.decode;
    result.corners.found = true;
    result.corners.meanConfidence = read.patternMatch;
    for (int j = 0; j < 4; ++j) {
        result.corners.corners[j] = read.quad[j] + origin;
        result.corners.confidence[j] = read.patternMatch;
    }
    // The grid as sampled, not as corrected: it is what the frame showed.
    GridPrediction grid;
    grid.confident = true;
    grid.rows = read.sampled.rows;
    grid.cols = read.sampled.cols;
    grid.shape = grid.rows != grid.cols ? 2 : (grid.rows == 16 ? 1 : 0);
    grid.bits = read.sampled.cells;
    grid.confidence = cv::Mat(grid.rows, grid.cols, CV_32F, cv::Scalar(1.0f));
    grid.score = read.patternMatch;
    result.grid = grid;
}

// A reading within the correction margin ends the search; one beyond it may be a
// miscorrection and never confirms, so the other quads are still read for one within.
bool readTrusted(const NeuralDetectionResult &result)
{
    return result.decoded && withinCorrectionMargin(result.decode);
}

// A fitted read taken as the result when none is held yet or when it is within the margin and
// the held one is not; true once the result is within the margin.
bool offerFittedRead(const FittedGridRead &read, cv::Point2f origin, NeuralDetectionResult &result)
{
    if (read.decode.ok &&
        (!result.decoded || (!readTrusted(result) && withinCorrectionMargin(read.decode))))
        adoptFittedRead(read, origin, result);
    return readTrusted(result);
}

// A working-image quad in full-frame pixels (pixel centres kept in place).
void toFullFrame(const Quad &quad, float sx, float sy, cv::Point2f out[4])
{
    for (int j = 0; j < 4; ++j)
        out[j] = {(quad[j].x + 0.5f) * sx - 0.5f, (quad[j].y + 0.5f) * sy - 0.5f};
}

// The quads found on the reduced image, read again on the full-resolution region: a grid
// fitted to the symbol's own finder and timing pattern there places modules far better than
// corners found a few times smaller. Those whose fit found most of the pattern but did not
// read are kept in `pieces` for the later search around square ones.
bool readFittedQuads(const cv::Mat &full, const std::vector<Quad> &quads, float sx, float sy,
                     cv::Point2f origin, NeuralDetectionResult &result, std::vector<Quad> &pieces)
{
    for (const Quad &quad : quads) {
        cv::Point2f scaled[4];
        toFullFrame(quad, sx, sy, scaled);
        if (!plausibleSize(scaled))
            continue;
        const FittedGridRead read = readFittedGrid(full, scaled);
        if (!read.decode.ok && read.patternMatch >= kMinSquarePieceMatch)
            pieces.push_back({scaled[0], scaled[1], scaled[2], scaled[3]});
        if (offerFittedRead(read, origin, result))
            return true;
    }
    return false;
}

// The long symbol the piece may belong to, read as the detector's result.
bool adoptLongSymbolAroundPiece(const cv::Mat &full, const cv::Point2f piece[4], cv::Point2f origin,
                                NeuralDetectionResult &result)
{
    return offerFittedRead(readLongSymbolAroundPiece(full, piece, kMaxPiecePlaces, kMaxFittedSide),
                           origin, result);
}

// The working image reduces small modules to a pixel or two, below what the detectors see, and
// the classical locator fits only straight 8x32 symbols. At half the full resolution the
// cluster of module corners still shows, and its outline frames a symbol of any size seen at
// a slant.
bool readSymbolAtHalfScale(const cv::Mat &full, cv::Point2f origin, NeuralDetectionResult &result)
{
    if (!readingStepOn(ReadingStep::HalfScale))
        return false;
    cv::Point2f quads[2][4];
    const int count = locateSymbolsReduced(full, kHalfScale, quads);
    for (int i = 0; i < count; ++i) {
        if (!plausibleSize(quads[i]))
            continue;
        if (offerFittedRead(readFittedGrid(full, quads[i]), origin, result))
            return true;
    }
    // The cluster may be one piece of a long symbol split by a glare band.
    return count > 0 && adoptLongSymbolAroundPiece(full, quads[0], origin, result);
}

// Proposed quads of the full-resolution region read by the grid fit; with `flattenFrom`, a quad
// whose finder and timing pattern matches that far is also read with the shading taken out.
bool readProposals(const cv::Mat &full, const std::vector<Quad> &quads, cv::Point2f origin,
                   NeuralDetectionResult &result, std::optional<float> flattenFrom = {})
{
    for (const Quad &quad : quads) {
        if (!plausibleSize(quad.data()))
            continue;
        const FittedGridRead read = readFittedGrid(full, quad.data());
        if (offerFittedRead(read, origin, result))
            return true;
        if (flattenFrom && read.patternMatch >= *flattenFrom &&
            offerFittedRead(readFittedGridFlattened(full, quad.data()), origin, result))
            return true;
    }
    return false;
}

// Square pieces may frame one end of a long symbol that no search framed whole (the search skips
// the others).
bool adoptLongSymbolAroundSquares(const cv::Mat &full, const std::vector<Quad> &pieces,
                                  cv::Point2f origin, NeuralDetectionResult &result)
{
    if (!readingStepOn(ReadingStep::SquarePieces))
        return false;
    return offerFittedRead(readLongSymbolAroundSquares(full, pieces, kMaxSquarePieces,
                                                       kMaxPiecePlaces, kMaxFittedSide),
                           origin, result);
}

// A faint mark on brushed metal that no other search framed: the patches where the gradient
// along the streaks stands out, read as they are and, where the finder shows, with the shading
// taken out.
bool readBrushedMarks(const cv::Mat &full, cv::Point2f origin, NeuralDetectionResult &result)
{
    if (!readingStepOn(ReadingStep::BrushedMarks))
        return false;
    return readProposals(full, brushedMarkProposals(full, kMaxBrushedMarks), origin, result,
                         kBrushedFinderMatch);
}

// The shaded-patch search sees a symbol as one patch only while its modules are a few working
// pixels wide, as on a whole camera frame reduced to the working size. A region cut from the
// frame (the eyepiece's field) is reduced less: there the search also runs on the region reduced
// as the whole frame is. Quads in working-image pixels.
std::vector<Quad> shadedSymbolsAtFrameScale(const cv::Mat &full, float sx, float sy)
{
    const float scale = std::min(sx, sy);
    if (scale >= kShadedFrameScale / 1.5f || full.cols < kMinFallbackSide ||
        full.rows < kMinFallbackSide)
        return {};
    cv::Mat reduced;
    cv::resize(full, reduced, cv::Size(), 1.0 / kShadedFrameScale, 1.0 / kShadedFrameScale,
               cv::INTER_AREA);
    const float fx = static_cast<float>(full.cols) / static_cast<float>(reduced.cols);
    const float fy = static_cast<float>(full.rows) / static_cast<float>(reduced.rows);
    std::vector<Quad> quads = locateShadedSymbols(reduced, kMaxShadedQuads);
    for (Quad &quad : quads)
        for (cv::Point2f &corner : quad)
            corner = {((corner.x + 0.5f) * fx) / sx - 0.5f, ((corner.y + 0.5f) * fy) / sy - 0.5f};
    return quads;
}

} // namespace

namespace neural_detail {

std::vector<int> startCornerOrder(const cv::Point2f quad[4])
{
    const auto side = [&](int a, int b) { return cv::norm(quad[b] - quad[a]); };
    const double across = (side(0, 1) + side(3, 2)) / 2.0; // sides 0-1 and 2-3
    const double down = (side(1, 2) + side(0, 3)) / 2.0;   // sides 1-2 and 3-0
    if (down > 1.25 * across)
        return {1, 3, 0, 2};
    if (across > 1.25 * down)
        return {0, 2, 1, 3};
    return {0, 1, 2, 3};
}

} // namespace neural_detail

bool NeuralDataMatrixDetector::decodeFromPatch(SearchState &state, NeuralDetectionResult &result,
                                               const cv::Mat &patch, const cv::Point2f quad[4],
                                               const CornerDetection &detection, bool allowPartial,
                                               bool strict) const
{
    if (patch.empty())
        return false;
    const GridPrediction grid = runGridNet(patch);
    if (!grid.confident)
        return false;
    const cv::Mat bits(grid.rows, grid.cols, CV_8UC1, const_cast<char *>(grid.bits.constData()));
    const bool withConfidence = d->config.useErasures || d->config.useFlips;
    const GridDecodeResult decode =
        decodeNeuralGrid(bits, withConfidence ? &grid.confidence : nullptr, d->config.useErasures,
                         d->config.useFlips);

    const auto record = [&] {
        result.corners = detection;
        state.bestGrid = grid;
        state.bestDecode = decode;
        std::copy(quad, quad + 4, state.bestQuad);
    };
    // A reading beyond the correction margin is held while the search goes on for one within.
    if (decode.ok && isUin(decode.text)) {
        if (!state.decoded ||
            (!withinCorrectionMargin(state.bestDecode) && withinCorrectionMargin(decode))) {
            record();
            state.decoded = true;
        }
        return withinCorrectionMargin(state.bestDecode);
    }
    if (state.decoded)
        return false;
    if (allowPartial && (!strict || (grid.shape == 2 && grid.score >= kStrictPartialScore))) {
        const float rank = grid.score + (canonicalGrid(grid.moduleGrid()) ? 2.0f : 0.0f);
        if (!state.bestGrid.confident || rank > state.bestRank) {
            record();
            state.bestRank = rank;
        }
    }
    return false;
}

// A faint mark on polished metal is lost on the reflection ramp it lies on. With the shading
// taken out of the working image the corner detector and the shaded-patch search see it; their
// quads, then those the other searches found, are read with the shading taken out as well.
bool NeuralDataMatrixDetector::readFlattenedSymbol(const cv::Mat &full, const cv::Mat &working,
                                                   std::vector<Quad> quads, float sx, float sy,
                                                   cv::Point2f origin,
                                                   NeuralDetectionResult &result) const
{
    if (!readingStepOn(ReadingStep::Flattened))
        return false;
    cv::Mat flat;
    normaliseLocalContrast(working, kFlattenSigma).convertTo(flat, CV_8U);
    std::vector<Quad> flattened = locateShadedSymbols(flat, kMaxShadedQuads);
    const CornerDetection corners = runCornerNet(flat);
    if (corners.found)
        flattened.insert(flattened.begin(), quadOf(corners.corners, {}));
    quads.insert(quads.begin(), flattened.begin(), flattened.end());
    if (quads.size() > kMaxFlattenedReads)
        quads.resize(kMaxFlattenedReads);
    for (const Quad &quad : quads) {
        cv::Point2f scaled[4];
        toFullFrame(quad, sx, sy, scaled);
        if (!plausibleSize(scaled))
            continue;
        if (offerFittedRead(readFittedGridFlattened(full, scaled), origin, result))
            return true;
    }
    return false;
}

NeuralDetectionResult
NeuralDataMatrixDetector::readAtPlace(const cv::Mat &frame,
                                      const std::array<cv::Point2f, 4> &corners)
{
    QElapsedTimer timer;
    timer.start();
    NeuralDetectionResult result;
    if (!isReady() || frame.empty() || !plausibleSize(corners.data()))
        return result;
    try {
        const cv::Mat gray = ensureGray8u(frame);
        // The reading may have needed the shading taken out (a faint mark on a reflection).
        if (!offerFittedRead(readFittedGrid(gray, corners.data()), {}, result))
            offerFittedRead(readFittedGridFlattened(gray, corners.data()), {}, result);
        if (result.decoded && !isUin(result.text))
            result = NeuralDetectionResult();
    } catch (const cv::Exception &e) {
        logGuardedFailure("read at place failed:", e.what());
    } catch (const std::exception &e) {
        logGuardedFailure("read at place std::exception:", e.what());
    } catch (...) {
        logGuardedFailure("read at place failed", nullptr);
    }
    result.latencyMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    return result;
}

NeuralDetectionResult NeuralDataMatrixDetector::processFrame(const cv::Mat &frame,
                                                             const cv::Rect &roi)
{
    QElapsedTimer timer;
    timer.start();
    NeuralDetectionResult result;
    const auto finish = [&]() -> NeuralDetectionResult {
        result.latencyMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        return result;
    };
    if (!isReady() || frame.empty())
        return finish();

    const cv::Rect frameRect(0, 0, frame.cols, frame.rows);
    const bool roiGiven = static_cast<long long>(roi.width) * roi.height > 0;
    const cv::Rect region = roiGiven ? (roi & frameRect) : frameRect;
    if (region.width <= 0 || region.height <= 0)
        return finish();

    cv::Mat gray;
    cv::Mat fullGray;
    float sx = 1.0f, sy = 1.0f;
    try {
        gray = ensureGray8u(frame(region));
        if (gray.empty())
            return finish();
        fullGray = gray;
        const int maxSide = d->config.maxDetectSide;
        const int longer = std::max(gray.cols, gray.rows);
        if (maxSide >= 192 && longer > maxSide) {
            const double scale = static_cast<double>(maxSide) / longer;
            const int width = std::max(static_cast<int>(std::lround(gray.cols * scale)), 64);
            const int height = std::max(static_cast<int>(std::lround(gray.rows * scale)), 64);
            sx = static_cast<float>(gray.cols) / static_cast<float>(width);
            sy = static_cast<float>(gray.rows) / static_cast<float>(height);
            cv::Mat resized;
            cv::resize(gray, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
            gray = resized;
        }
        if (lowContrast(gray))
            return finish();
    } catch (const cv::Exception &e) {
        logGuardedFailure("preprocessing failed:", e.what());
        return finish();
    } catch (const std::exception &e) {
        logGuardedFailure("preprocessing std::exception:", e.what());
        return finish();
    } catch (...) {
        logGuardedFailure("preprocessing failed", nullptr);
        return finish();
    }

    SearchState state;
    std::vector<Quad> found;

    // Stage A: the whole working image.
    const CornerDetection cd = runCornerNet(gray);
    if (cd.found) {
        result.corners = cd;
        std::copy(cd.corners, cd.corners + 4, state.bestQuad);
        found.push_back(quadOf(cd.corners, {}));
        for (const int start : neural_detail::startCornerOrder(cd.corners)) {
            const CornerDetection det = rotatedDetection(cd, start, {});
            const cv::Mat patch = rectifyPatch(gray, det.corners);
            if (decodeFromPatch(state, result, patch, det.corners, det, true, false))
                break;
        }
    }

    // Stages B and C: a selected, flattened region, then the classical locator on it.
    const auto readTrustedSoFar = [&] {
        return state.decoded && withinCorrectionMargin(state.bestDecode);
    };
    if (!readTrustedSoFar() && gray.cols >= kMinFallbackSide && gray.rows >= kMinFallbackSide) {
        try {
            bool brightSurround = false;
            const cv::Rect region2 = selectDetectionRegion(gray, brightSurround);
            const cv::Mat crop = gray(region2);
            const cv::Point2f offset(static_cast<float>(region2.x), static_cast<float>(region2.y));
            if (!lowContrast(crop)) {
                const cv::Mat merged = mergeModulesForDetection(crop, 0);
                const CornerDetection cd2 = runCornerNet(merged);
                if (cd2.found) {
                    found.push_back(quadOf(cd2.corners, offset));
                    for (const int start : neural_detail::startCornerOrder(cd2.corners)) {
                        const CornerDetection local = rotatedDetection(cd2, start, {});
                        const cv::Mat patch = rectifyPatch(merged, local.corners);
                        const CornerDetection det = rotatedDetection(cd2, start, offset);
                        if (decodeFromPatch(state, result, patch, det.corners, det, true, false))
                            break;
                    }
                }
                if (!readTrustedSoFar()) {
                    const cv::Mat glareMask = brightSurround ? glareMaskFor(crop) : cv::Mat();
                    cv::Mat patch;
                    cv::Point2f quad[4] = {};
                    float score = 0.0f;
                    if (classicalFallbackLocator(crop, glareMask, d->config.gridInputSize, patch,
                                                 quad, score)) {
                        found.push_back(quadOf(quad, offset));
                        CornerDetection det;
                        det.found = true;
                        det.meanConfidence = score;
                        for (int j = 0; j < 4; ++j) {
                            det.confidence[j] = score;
                            det.corners[j] = quad[j] + offset;
                        }
                        decodeFromPatch(state, result, patch, det.corners, det,
                                        score >= kLocatorPartialScore, true);
                    }
                }
            }
        } catch (const cv::Exception &e) {
            logGuardedFailure("fallback failed:", e.what());
        } catch (const std::exception &e) {
            logGuardedFailure("fallback std::exception:", e.what());
        } catch (...) {
            logGuardedFailure("fallback failed", nullptr);
        }
    }

    result.grid = state.bestGrid;
    result.decode = state.bestDecode;
    if (state.decoded) {
        result.decoded = true;
        result.text = state.bestDecode.text;
    }
    if (result.corners.found) {
        const bool scaled = sx != 1.0f || sy != 1.0f;
        for (cv::Point2f &corner : result.corners.corners) {
            corner.x = region.x + (scaled ? (corner.x + 0.5f) * sx - 0.5f : corner.x);
            corner.y = region.y + (scaled ? (corner.y + 0.5f) * sy - 0.5f : corner.y);
        }
    }
    if (!readTrusted(result) && readingStepOn(ReadingStep::ShadedPatches)) {
        try {
            // Symbols too blurred or faint for the corner detector still stand out as patches.
            for (const Quad &quad : locateShadedSymbols(gray, kMaxShadedQuads))
                found.push_back(quad);
            for (const Quad &quad : shadedSymbolsAtFrameScale(fullGray, sx, sy))
                found.push_back(quad);
        } catch (const cv::Exception &e) {
            logGuardedFailure("shaded search failed:", e.what());
        } catch (const std::exception &e) {
            logGuardedFailure("shaded search std::exception:", e.what());
        }
    }
    if (!readTrusted(result)) {
        try {
            const cv::Point2f origin(static_cast<float>(region.x), static_cast<float>(region.y));
            std::vector<Quad> pieces;
            if (!found.empty())
                readFittedQuads(fullGray, found, sx, sy, origin, result, pieces);
            // The searches for a symbol no quad framed run only when the quads read nothing: a
            // reading beyond the margin already shows where the symbol lies, and they cost up
            // to seconds a frame.
            const bool read =
                result.decoded ||
                ((sx > 1.0f || sy > 1.0f) &&
                 (readSymbolAtHalfScale(fullGray, origin, result) ||
                  readFlattenedSymbol(fullGray, gray, found, sx, sy, origin, result)));
            if (!read && !readBrushedMarks(fullGray, origin, result) && !pieces.empty())
                adoptLongSymbolAroundSquares(fullGray, pieces, origin, result);
        } catch (const cv::Exception &e) {
            logGuardedFailure("grid fit failed:", e.what());
        } catch (const std::exception &e) {
            logGuardedFailure("grid fit std::exception:", e.what());
        }
    }
    return finish();
}
