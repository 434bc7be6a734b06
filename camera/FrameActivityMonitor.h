#pragma once

#include <QImage>
#include <QSize>

#include <array>

class ExposureBracketController;

// Mean luma change and strong-edge count of the coarse sample grid in the frame centre.
struct ActivitySample
{
    double motion = 0.0;
    int edges = 0;
    bool motionValid = false; // the previous frame had the same size and sample count
};

// Whether an item lies under the lens and keeps still, from a coarse grid of samples in the
// centre of every frame, while the bracket holds its base preset. A still item that keeps failing
// to decode escalates the bracket to exposure bursts; motion or an empty view ends them; long
// stillness brings a single strobe now and then. A plain value the window holds and feeds on the
// GUI thread; every bracket call is made after the fields are settled, because the bracket's
// exposureChanged may come straight back into onHardwareExposureChanged or reset.
struct FrameActivityMonitor
{
    static constexpr int MaxSamples = 1024;

    bool present = false;
    int presentFrames = 0;
    int stillFrames = 0;
    int absentFrames = 0;
    int missCount = 0;
    int longStillFrames = 0;
    int framesSinceStrobe = 0;
    int strobeCount = 0;
    int skipFrames = 0;
    int sampleCount = 0;
    QSize lastSize;
    std::array<quint8, MaxSamples> samples{};

    void onFrame(const QImage &frame, ExposureBracketController *bracket);
    void onDecodeMissed(ExposureBracketController *bracket);
    void onHardwareExposureChanged(int exposure, int baseExposure);
    void reset(bool clearPresence, ExposureBracketController *bracket);

    ActivitySample measureActivity(const QImage &image);
    void update(double motion, int edges, bool valid, ExposureBracketController *bracket);

private:
    void updatePresence(int edges, ExposureBracketController *bracket);
    void updateMotion(double motion, int edges, ExposureBracketController *bracket);
};
