/*
 * Samples the centre of each base-preset frame on a coarse grid, compares it with the stored grid
 * of the frame measured before, and keeps counters that steer the bracket. onFrame feeds the edge
 * count to updatePresence first and the motion to updateMotion second, because stillness counts
 * only while something is present. onDecodeMissed combines those counters with failed decodes to
 * raise the burst level. An exposure change sets how many of the next frames are kept out of the
 * stillness and strobe counts.
 */
#include "camera/FrameActivityMonitor.h"

#include "camera/ExposureBracketController.h"
#include "camera/LumaReader.h"

#include <algorithm>
#include <cstdlib>

namespace {

using camera::LumaReader;

constexpr int CounterCap = 1000000;
constexpr int StillCap = 36;
constexpr int MinSide = 48;
// Edge counts from 10 to 13 fall between the two thresholds and leave presence as it was, so a
// count hovering near one of them does not flip it.
constexpr int PresentEdges = 14;
constexpr int AbsentEdges = 9;
constexpr int StillEdges = 11;
constexpr int EdgeContrast = 17;
constexpr double MovingMotion = 3.0;
constexpr double StrongMotion = 7.5;
// Motion from 2.0 up to 3.0 neither adds still frames nor clears them.
constexpr double StillMotion = 2.0;
constexpr double StrobeMotion = 2.5;

// Saturates instead of growing, so a counter cannot overflow however long the camera runs.
void bump(int &counter, int cap = CounterCap)
{
    counter = std::min(counter + 1, cap);
}

bool holdsBasePreset(const ExposureBracketController *bracket)
{
    return bracket && bracket->isCycling() && !bracket->isPaused() && bracket->currentIndex() == 0;
}

bool bigEnough(const QImage &image)
{
    return !image.isNull() && image.width() >= MinSide && image.height() >= MinSide;
}

} // namespace

ActivitySample FrameActivityMonitor::measureActivity(const QImage &input)
{
    if (!bigEnough(input))
        return {};
    QImage converted;
    const QImage *image = &input;
    if (!LumaReader(input).supported()) {
        converted = input.convertToFormat(QImage::Format_RGB32);
        if (converted.isNull()) {
            sampleCount = 0;
            lastSize = QSize();
            return {};
        }
        image = &converted;
    }
    const LumaReader luma(*image);
    const int w = image->width();
    const int h = image->height();
    // A 1280x720 frame gives x 435 to 844 in steps of 25 and y 230 to 489 in steps of 16: 17 by
    // 16, or 272 samples. dx and dy, here 4 and 3, are the distances to the neighbours used for
    // edge contrast.
    const int x0 = w * 34 / 100, x1 = w * 66 / 100, dx = std::max(2, w / 320);
    const int y0 = h * 32 / 100, y1 = h * 68 / 100, dy = std::max(2, h / 240);
    const int stepX = std::max(2, (x1 - x0) / 16);
    const int stepY = std::max(2, (y1 - y0) / 16);
    const bool comparable = image->size() == lastSize && sampleCount > 0;

    int taken = 0;
    int edges = 0;
    long sum = 0;
    for (int y = y0; y + dy < y1; y += stepY) {
        for (int x = x0; x + dx < x1; x += stepX) {
            const int e = luma(x, y);
            const int right = std::abs(e - luma(x + dx, y));
            const int below = std::abs(e - luma(x, y + dy));
            if (std::max(right, below) > EdgeContrast)
                ++edges;
            if (taken < MaxSamples) {
                // The old sample must be read before the next line overwrites it; the one array
                // serves as both previous and current grid.
                if (comparable && taken < sampleCount)
                    sum += std::abs(e - samples[taken]);
                samples[taken] = static_cast<quint8>(e);
                ++taken;
            }
        }
    }

    ActivitySample sample;
    sample.edges = edges;
    // With 272 samples, a summed change of 816 gives a motion of 3.0, just enough to count as
    // moving.
    sample.motionValid = comparable && taken == sampleCount && taken > 0;
    if (sample.motionValid)
        sample.motion = double(sum) / taken;
    sampleCount = taken;
    lastSize = image->size();
    return sample;
}

void FrameActivityMonitor::onFrame(const QImage &frame, ExposureBracketController *bracket)
{
    if (!holdsBasePreset(bracket) || !bigEnough(frame))
        return;
    if (skipFrames <= 0) {
        const ActivitySample sample = measureActivity(frame);
        update(sample.motion, sample.edges, sample.motionValid, bracket);
        return;
    }
    // In these frames stillness and strobe timing stand still. During a burst the frame is
    // measured all the same, so that an emptied view or clear motion can end the burst without
    // delay.
    --skipFrames;
    if (bracket->burstLevel() < 1)
        return;
    const ActivitySample sample = measureActivity(frame);
    updatePresence(sample.edges, bracket);
    if (sample.motionValid && sample.motion >= MovingMotion)
        updateMotion(sample.motion, sample.edges, bracket);
}

void FrameActivityMonitor::update(double motion, int edges, bool valid,
                                  ExposureBracketController *bracket)
{
    bump(framesSinceStrobe);
    updatePresence(edges, bracket);
    if (!valid)
        return;
    updateMotion(motion, edges, bracket);

    const bool strobeDue = present && edges >= PresentEdges && motion < StrobeMotion &&
                           longStillFrames >= 115 && framesSinceStrobe >= 75;
    if (strobeDue && bracket && bracket->isCycling() && !bracket->isPaused() &&
        bracket->burstLevel() == 0) {
        // strobeCount runs 0, 1, 2, so every third accepted strobe passes true. A refused strobe
        // leaves both counters alone and is tried again on the next frame that qualifies.
        if (bracket->singleStrobe(strobeCount % 3 == 2)) {
            framesSinceStrobe = 0;
            strobeCount = (strobeCount + 1) % 3;
        }
    }
}

void FrameActivityMonitor::updatePresence(int edges, ExposureBracketController *bracket)
{
    if (edges >= PresentEdges) {
        absentFrames = 0;
        bump(presentFrames);
        if (presentFrames >= 2)
            present = true;
        return;
    }
    if (edges > AbsentEdges)
        return;
    // One nearly empty frame is enough to drop stillness, misses and the burst. Presence itself
    // takes six, and frames with in-between edge counts do not restart that count.
    presentFrames = 0;
    stillFrames = 0;
    missCount = 0;
    bump(absentFrames);
    if (absentFrames >= 6) {
        present = false;
        longStillFrames = 0;
        strobeCount = 0;
    }
    if (bracket)
        bracket->setBurstLevel(0);
}

void FrameActivityMonitor::updateMotion(double motion, int edges,
                                        ExposureBracketController *bracket)
{
    if (motion >= MovingMotion) {
        stillFrames = 0;
        missCount = 0;
        // Moderate motion, from 3.0 up to 7.5, keeps the long count, so a small nudge does not
        // postpone the next strobe.
        if (motion >= StrongMotion)
            longStillFrames = 0;
        if (bracket)
            bracket->setBurstLevel(0);
        return;
    }
    if (motion >= StillMotion || !present)
        return;
    if (edges >= StillEdges) {
        bump(longStillFrames);
        bump(stillFrames, StillCap);
    }
}

void FrameActivityMonitor::onDecodeMissed(ExposureBracketController *bracket)
{
    if (!present || stillFrames < 8 || !bracket || !bracket->isCycling() || bracket->isPaused())
        return;
    bump(missCount);
    // Misses already add up from 8 still frames on, but escalation waits for 36. The first miss
    // after that can therefore jump straight to level 2.
    if (stillFrames < StillCap)
        return;
    if (missCount >= 14)
        bracket->setBurstLevel(2);
    else if (missCount >= 8)
        bracket->setBurstLevel(1);
}

void FrameActivityMonitor::onHardwareExposureChanged(int exposure, int baseExposure)
{
    if (exposure == baseExposure)
        skipFrames = 2;
    else
        framesSinceStrobe = 0;
}

void FrameActivityMonitor::reset(bool clearPresence, ExposureBracketController *bracket)
{
    presentFrames = 0;
    stillFrames = 0;
    missCount = 0;
    longStillFrames = 0;
    framesSinceStrobe = 0;
    strobeCount = 0;
    skipFrames = 0;
    // Without stored samples the next frame has no valid motion and only sets the new reference
    // grid.
    sampleCount = 0;
    lastSize = QSize();
    if (clearPresence) {
        absentFrames = 0;
        present = false;
    }
    if (bracket)
        bracket->setBurstLevel(0);
}
