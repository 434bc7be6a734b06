#pragma once

// The batch record shared by the work items of one frame; private to the decoder's sources.

#include "decoder/BarcodeDecoder.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QElapsedTimer>
#include <QImage>
#include <QPointF>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <vector>

struct BarcodeDecoder::BatchContext
{
    int session = 0;
    quint64 batchId = 0;
    QString sessionId;
    bool priority = false;
    bool holdsBatchSlot = false;
    QImage gray;  // the (cropped) frame, Format_Grayscale8
    QImage fused; // the fused frame stack for the LibDmtx rescue
    QImage frame; // as received; emitted with barcodeFound
    QPointF roiOffset;
    bool croppedToScanZone = false;
    bool croppedToEyepiece = false;
    QElapsedTimer timer;
    std::atomic<int> stage{New};
    std::atomic<int> pendingWorkers{1};
    std::atomic<bool> attempted{false};
    std::atomic<bool> candidateSubmitted{false};
    std::atomic<bool> fusionAccepted{false};
    std::atomic<bool> decoded{false};
    std::atomic<bool> sightingPlaceRead{false}; // read once where the last weak reading lay
    // Guarded by the decoder's decisionMutex.
    int fusedGridKey = 0;
    // What the batch's own image showed: the grids its readers sampled, the texts they read
    // within the margin and those they read beyond it (held back). A confirmation shown with
    // this frame must be supported by them.
    std::vector<ModuleGrid> ownGrids;
    QStringList ownTexts;
    QStringList heldBackTexts;
    std::array<int, 4> gridKeys{};
    int gridKeyCount = 0;
    // The neural rescue worker stores its result here for the end-of-rescue evaluation (written
    // by that worker only, read by the last rescue worker after it finished).
    std::optional<NeuralDetectionResult> neuralResult;
};

// Size key of a module grid: a grid and its transpose share one.
inline int gridSizeKey(int rows, int cols)
{
    return (std::min(rows, cols) << 16) | std::max(rows, cols);
}

// BrightROI and LibDmtx read differently cropped images: their corners do not map onto the frame.
inline bool cornersMapToFrame(dmx::PreprocessStrategy strategy)
{
    return strategy != dmx::PreprocessStrategy::BrightROI &&
           strategy != dmx::PreprocessStrategy::LibDmtx;
}
