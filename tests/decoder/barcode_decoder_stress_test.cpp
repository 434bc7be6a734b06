#include "decoder/BarcodeDecoder.h"

#include "DecoderTestKit.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

using namespace testkit;

namespace {

std::mutex warningsMutex;
QStringList warnings;
QtMessageHandler previousHandler = nullptr;

void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    std::lock_guard lock(warningsMutex);
    warnings << text;
}

// Outcomes of every kind a reader can give, chosen by a per-call counter so the run repeats.
dmx::DecodeOutcome chaoticOutcome(quint32 n)
{
    dmx::DecodeOutcome outcome;
    outcome.correction = CorrectionUse{int(n % 3) * 3, 0, 12}; // some within the margin, some not
    switch (n % 11) {
    case 0:
        outcome.text = QStringLiteral("1111222233334444");
        break;
    case 1:
        outcome.text = QStringLiteral("1111222233334444");
        outcome.partial = true;
        break;
    case 2:
    case 3: {
        GridObservation grid;
        grid.grid.rows = grid.grid.cols = 16;
        grid.grid.cells.resize(256);
        for (int i = 0; i < 256; ++i)
            grid.grid.cells[i] = char(((i * 7 + int(n)) >> 2) & 1);
        grid.corners = {QPointF(1, 1), QPointF(40, 1), QPointF(40, 40), QPointF(1, 40)};
        outcome.grid = grid;
        break;
    }
    case 4:
        outcome.text = QStringLiteral("not a uin");
        break;
    default:
        break;
    }
    return outcome;
}

} // namespace

TEST(BarcodeDecoderStress, RandomControlDuringThousandsOfFramesEndsCleanly)
{
    {
        std::lock_guard lock(warningsMutex);
        warnings.clear();
    }
    previousHandler = qInstallMessageHandler(&collectWarnings);

    std::atomic<quint32> calls{0};
    auto decode = [&calls](const QImage &, dmx::PreprocessStrategy) {
        return chaoticOutcome(calls.fetch_add(1));
    };
    std::mt19937 random(20261214);
    const QImage frames[] = {flatFrame(120, QSize(320, 240)),
                             stripedFrame(30, 150, QSize(320, 240)),
                             stripedFrame(60, 60, QSize(256, 256))};
    {
        BarcodeDecoder decoder(3, nullptr, decode);
        decoder.setRescueThrottle(true);
        std::vector<int> confirmedSessions;
        QObject::connect(&decoder, &BarcodeDecoder::barcodeFound, &decoder,
                         [&] { confirmedSessions.push_back(decoder.decoderSessionId()); });
        decoder.start();
        bool running = true;
        for (int i = 0; i < 4000; ++i) {
            const quint32 dice = random() % 1000;
            if (dice < 4) {
                decoder.stop();
                running = false;
            } else if (dice < 12 && !running) {
                // As the main window does: a start comes with a fresh session.
                decoder.start();
                decoder.resetSession(true);
                running = true;
            } else if (dice < 25) {
                decoder.resetSession(dice % 2 == 0);
            } else if (dice < 30) {
                decoder.setFrameStackSuspended(dice % 2 == 0);
            } else if (dice < 33) {
                decoder.setManualRoi(dice % 2 ? QRect(20, 20, 200, 150) : QRect());
            }
            const QImage &frame = frames[random() % 3];
            if (random() % 10 == 0)
                decoder.processPriorityFrame(frame);
            else
                decoder.processFrame(frame);
            // Now and then let the pools catch up, so batches run through every stage too.
            if (random() % 4 == 0)
                decoder.waitForIdle();
            if (i % 16 == 0)
                deliverReports(decoder);
        }
        decoder.waitForIdle();
        deliverReports(decoder);
        EXPECT_FALSE(decoder.isBusy());
        EXPECT_LE(decoder.decodes(), decoder.framesProcessed());
        EXPECT_LE(decoder.framesProcessed() + decoder.framesDropped(), decoder.framesReceived());
        EXPECT_GE(decoder.framesProcessed(), 1u);
        // At most one code per decoder session.
        const std::set<int> distinct(confirmedSessions.begin(), confirmedSessions.end());
        EXPECT_EQ(distinct.size(), confirmedSessions.size());
        EXPECT_FALSE(confirmedSessions.empty());
    }

    qInstallMessageHandler(previousHandler);
    std::lock_guard lock(warningsMutex);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

namespace {

// What the decode calls of a decoder saw of its destruction.
struct DestructionProbe
{
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool stopping = false;     // the destructor has stopped the decoder
    bool decodeFnGone = false; // the decoder's copy of the decode function was destroyed
    bool graceOver = false;
    int returnedAfterGone = 0;
};

// Holds each call until the destructor stopped the decoder, then gives the destructor a short
// grace to run on. A destructor that waits for its work cannot destroy its members (the decode
// function among them) during the grace; one that does not, does so at once.
dmx::DecodeOutcome heldDecode(DestructionProbe &probe, dmx::PreprocessStrategy strategy)
{
    std::unique_lock lock(probe.mutex);
    ++probe.entered;
    probe.changed.notify_all();
    // Ceilings only, so a broken decoder fails the test instead of hanging it.
    probe.changed.wait_for(lock, std::chrono::seconds(30), [&] { return probe.stopping; });
    if (!probe.graceOver) {
        probe.changed.wait_for(lock, std::chrono::milliseconds(200),
                               [&] { return probe.decodeFnGone; });
        probe.graceOver = true;
    }
    if (probe.decodeFnGone)
        ++probe.returnedAfterGone;
    return chaoticOutcome(quint32(strategy));
}

} // namespace

TEST(BarcodeDecoderStress, DestroyedWhileBatchesAreInFlight)
{
    // The destructor stops the decoder and waits for every work item before its members go; a
    // work item still running then would use freed memory.
    DestructionProbe probe;
    {
        // The decoder's decode function owns the only reference: its destruction marks the probe.
        std::shared_ptr<int> lifetime(new int(0), [&probe](int *p) {
            delete p;
            std::lock_guard lock(probe.mutex);
            probe.decodeFnGone = true;
            probe.changed.notify_all();
        });
        auto decoder = std::make_unique<BarcodeDecoder>(
            2, nullptr,
            [lifetime = std::move(lifetime), probe = &probe](
                const QImage &, dmx::PreprocessStrategy s) { return heldDecode(*probe, s); });
        decoder->start();
        for (int i = 0; i < 8; ++i)
            decoder->processPriorityFrame(stripedFrame(30 + i, 100, QSize(320, 240)));
        {
            std::unique_lock lock(probe.mutex);
            ASSERT_TRUE(probe.changed.wait_for(lock, std::chrono::seconds(20),
                                               [&] { return probe.entered >= 1; }));
        }
        // Stopping clears the geometry on the owner's thread: the destructor is under way.
        QObject::connect(
            decoder.get(), &BarcodeDecoder::geometryCleared, decoder.get(),
            [&probe] {
                std::lock_guard lock(probe.mutex);
                probe.stopping = true;
                probe.changed.notify_all();
            },
            Qt::DirectConnection);
        decoder.reset();
    }
    std::lock_guard lock(probe.mutex);
    EXPECT_TRUE(probe.decodeFnGone);
    EXPECT_EQ(probe.returnedAfterGone, 0);
    EXPECT_LE(probe.entered, 8 * 6);
}
