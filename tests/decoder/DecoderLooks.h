#pragma once

// What several decoder tests build a look from: scripted readers on a moving clock, sampled grids
// with a fixed outline, and frames the neural stubs read.

#include "DecoderTestKit.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QPainter>
#include <QSignalSpy>

#include <atomic>
#include <memory>
#include <string>

namespace testkit {

// A sampled grid with the same outline every time.
inline GridObservation observed(const ModuleGrid &grid)
{
    GridObservation observation;
    observation.grid = grid;
    observation.corners = {QPointF(100, 100), QPointF(200, 100), QPointF(200, 200),
                           QPointF(100, 200)};
    return observation;
}

inline std::string stubModel(const char *name)
{
    return std::string(QUORVANTA_TEST_DATA_DIR) + "/neural_stubs/" + name;
}

// The neural search on the stubs: the corner stub reports the centre half, the grid stub reads
// the modules as drawn.
inline void useStubNeuralDetector(BarcodeDecoder &decoder)
{
    NeuralDetectorConfig config;
    config.cornerModelPath = stubModel("corner_centre.onnx");
    config.gridModelPath = stubModel("grid_reader.onnx");
    decoder.setNeuralDetectorFactory(
        [config] { return std::make_unique<NeuralDataMatrixDetector>(config); });
}

// A 640x480 frame with the grid's module area on the centre half, where the corner stub reports
// it; the grid stub reads the modules as drawn.
inline QImage neuralFrame(const ModuleGrid &grid)
{
    QImage symbol(grid.cols, grid.rows, QImage::Format_Grayscale8);
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            symbol.scanLine(r)[c] = grid.at(r, c) ? 40 : 200;
    QImage frame(640, 480, QImage::Format_RGB32);
    frame.fill(qRgb(200, 200, 200));
    QPainter painter(&frame);
    painter.drawImage(QRect(160, 120, 320, 240), symbol);
    return frame;
}

// The texts of the confirmations a spy on barcodeFound saw, in order.
inline QStringList foundTexts(const QSignalSpy &found)
{
    QStringList texts;
    for (const QList<QVariant> &signal : found)
        texts << signal.at(0).toString();
    return texts;
}

// Flat frames told apart by their grey: frame k is grey 100 + k.
inline QImage numberedFrame(int k)
{
    return flatFrame(100 + k);
}

inline int frameNumber(const QImage &image)
{
    return qGray(image.pixel(0, 0)) - 100;
}

// A decoder on scripted readers whose clock moves one frame interval per frame.
struct ScriptedLook
{
    static constexpr qint64 FrameIntervalMs = 400;

    ScriptedDecode script;
    std::atomic<qint64> nowMs{10000};
    std::unique_ptr<BarcodeDecoder> decoder;
    std::unique_ptr<QSignalSpy> hints;
    std::unique_ptr<QSignalSpy> found;

    ScriptedLook()
    {
        decoder = std::make_unique<BarcodeDecoder>(2, nullptr, script.function());
        decoder->setAutoEyepieceRoi(false);
        decoder->setClock([this] { return nowMs.load(); });
        hints = std::make_unique<QSignalSpy>(decoder.get(), &BarcodeDecoder::geometryObserved);
        found = std::make_unique<QSignalSpy>(decoder.get(), &BarcodeDecoder::barcodeFound);
        decoder->start();
    }
    ~ScriptedLook()
    {
        script.releaseAll();
        decoder.reset();
    }

    // Feeds numbered frames 0..frames-1.
    void feed(int frames, bool priority = true)
    {
        for (int k = 0; k < frames; ++k) {
            if (priority)
                decoder->processPriorityFrame(numberedFrame(k));
            else
                decoder->processFrame(numberedFrame(k));
            decoder->waitForIdle();
            deliverReports(*decoder);
            nowMs += FrameIntervalMs;
        }
    }

    QStringList texts() const { return foundTexts(*found); }
};

// A decoder on scripted readers and the stub neural search, whose clock moves one frame interval
// per frame shown.
struct NeuralLook
{
    ScriptedDecode script;
    BarcodeDecoder decoder{2, nullptr, script.function()};
    std::atomic<qint64> nowMs{10000};
    QSignalSpy found{&decoder, &BarcodeDecoder::barcodeFound};

    NeuralLook()
    {
        decoder.setAutoEyepieceRoi(false);
        decoder.setClock([this] { return nowMs.load(); });
        useStubNeuralDetector(decoder);
        decoder.start();
    }
    ~NeuralLook()
    {
        script.releaseAll();
        decoder.stop();
    }

    // Shows the grid as a priority frame where the stubs read it.
    void show(const ModuleGrid &grid)
    {
        decoder.processPriorityFrame(neuralFrame(grid));
        decoder.waitForIdle();
        deliverReports(decoder);
        nowMs += ScriptedLook::FrameIntervalMs;
    }
};

} // namespace testkit
