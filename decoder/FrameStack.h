#pragma once

#include <QImage>
#include <QList>

// The last few grey frames of a decoder session, fused into one steadier image: the sharpest
// frame is the reference, the others are aligned to it by phase correlation, and each pixel is
// the median of the values that are not near saturation. No lock of its own: the owner
// serialises every call.
class FrameStack
{
public:
    explicit FrameStack(int depth);

    void pushFrame(const QImage &frame);
    void clearFrames();

    // Format_Grayscale8; null for an empty stack. OpenCV and allocation errors pass to the
    // caller and leave the cache invalid.
    QImage fuseFrames();

    int frameCount() const { return int(frames.size()); }
    int depth() const { return depthLimit; }

private:
    void invalidate();

    int depthLimit;
    int pushCounter = 0;
    QList<QImage> frames; // deep copies, oldest first, all of one size
    QImage fused;
    bool fusedValid = false;
};
