#pragma once

#include "decoder/DecodeRecords.h"

#include <QByteArray>
#include <QString>

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

// Settings of the neural detector; copied into the detector when it is built.
struct NeuralDetectorConfig
{
    std::string cornerModelPath = ":/models/jewel_corner_mv3.onnx";
    std::string gridModelPath = ":/models/jewel_grid_cnn.onnx";
    float cornerConfThreshold = 0.5f; // minimum mean corner confidence
    int cornerInputSize = 192;        // CornerNet blob side; below 32 acts as 32
    int gridInputSize = 128;          // rectified patch and GridNet blob side; below 32 acts as 32
    int maxDetectSide = 600;          // longer working side; only 192 or more takes effect
    bool useErasures = true;          // hand module confidences to the soft decoder's erasure pass
    bool useFlips = true;             // let the soft decoder flip low-confidence modules
};

// One CornerNet pass. Value-initialised means "nothing".
struct CornerDetection
{
    bool found = false; // convex quad of at least 256 square pixels that passed the gates
    float meanConfidence = 0.0f;
    float confidence[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    cv::Point2f corners[4] = {}; // cyclic quad in pixels of the analysed image
};

// One GridNet pass.
struct GridPrediction
{
    bool confident = false; // score >= 0.72
    int shape = 3;          // 0 = 14x14, 1 = 16x16, 2 = 8x32, 3 = none
    int rows = 0;
    int cols = 0;
    QByteArray bits;    // rows * cols bytes, row-major, 1 = dark
    cv::Mat confidence; // rows x cols CV_32F in 0..1
    float score = 0.0f; // agreement of finder/timing (and alignment) modules with the pattern

    ModuleGrid moduleGrid() const { return ModuleGrid{rows, cols, bits}; }
};

// What processFrame returns.
struct NeuralDetectionResult
{
    bool decoded = false;
    QString text;
    CornerDetection corners; // in full-frame pixels
    GridPrediction grid;
    GridDecodeResult decode;
    double latencyMs = 0.0;
};

// Finds a DataMatrix symbol with two ONNX networks (corner regression and module-grid
// classification) plus classical fall-backs, and reads it with the own soft decoder.
// A detector whose models did not load stays "not ready" for life and does nothing.
class NeuralDataMatrixDetector
{
public:
    explicit NeuralDataMatrixDetector(const NeuralDetectorConfig &config);
    ~NeuralDataMatrixDetector();
    NeuralDataMatrixDetector(NeuralDataMatrixDetector &&) noexcept;
    NeuralDataMatrixDetector &operator=(NeuralDataMatrixDetector &&) noexcept;
    NeuralDataMatrixDetector(const NeuralDataMatrixDetector &) = delete;
    NeuralDataMatrixDetector &operator=(const NeuralDataMatrixDetector &) = delete;

    bool isReady() const;

    // Whole search on frame (any type ensureGray8u accepts) inside roi (frame pixels; an
    // empty roi means the whole frame). A reading beyond the correction margin is the result
    // only when no other quad of the frame reads within it.
    NeuralDetectionResult processFrame(const cv::Mat &frame, const cv::Rect &roi);

    // No search: the grid fitted where a symbol lay (corners in frame pixels, top-left first),
    // for the next frame of an item held still. Decoded only on a UIN.
    NeuralDetectionResult readAtPlace(const cv::Mat &frame,
                                      const std::array<cv::Point2f, 4> &corners);

    struct Impl;

private:
    friend struct NeuralDetectorTestPeer;
    struct SearchState;

    CornerDetection runCornerNet(const cv::Mat &image) const;
    GridPrediction runGridNet(const cv::Mat &patch) const;
    cv::Mat rectifyPatch(const cv::Mat &image, const cv::Point2f quad[4]) const;
    bool decodeFromPatch(SearchState &state, NeuralDetectionResult &result, const cv::Mat &patch,
                         const cv::Point2f quad[4], const CornerDetection &detection,
                         bool allowPartial, bool strict) const;
    bool readFlattenedSymbol(const cv::Mat &full, const cv::Mat &working,
                             std::vector<std::array<cv::Point2f, 4>> quads, float sx, float sy,
                             cv::Point2f origin, NeuralDetectionResult &result) const;

    std::unique_ptr<Impl> d;
};

namespace neural_detail {

// Earlier model names mapped to the current ones; other paths unchanged.
std::string legacyModelAlias(const std::string &path);
// Model bytes from the path or the known fall-back locations (the built-in models under
// resourceFolder, then a "models" folder near the current or program directory); empty when
// nothing opened. Tests name a resource folder that does not exist to reach the folder search.
QByteArray readModelBytes(const std::string &path,
                          const QString &resourceFolder = QStringLiteral(":/models/"));

// Selection value of one predicted grid against the DataMatrix finder/timing pattern; writes
// the pattern agreement (0..1) through agreement when given.
float gridLogitScore(const float *moduleLogits, const float *confidenceLogits, int rows, int cols,
                     float *agreement);

// Replaces the network quad by a refined one when it keeps the area (0.4..1.8x, at least 256),
// convexity, centre (within 0.35 of the longest side) and every corner (within 0.1 of it);
// confidences follow their corners.
bool adoptRefinedQuad(CornerDetection &detection, const cv::Point2f refined[4]);

// Shape code (0 = 14x14, 1 = 16x16, 2 = 8x32) of the largest logit; ties favour the smaller code.
int firstShapeChoice(float logit14, float logit16, float logit8x32);

// Start corners in the order they are tried (long 1-2 sides first start at corner 1).
std::vector<int> startCornerOrder(const cv::Point2f quad[4]);

} // namespace neural_detail
