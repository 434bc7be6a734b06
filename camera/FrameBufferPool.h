#pragma once

#include <QImage>
#include <QSize>

#include <memory>

// Pixel buffers for converted camera frames, used again once every image sharing one is gone.
// A fresh multi-megabyte buffer for each frame is paid for in page faults whenever the heap has
// handed its memory back, several milliseconds on the first frame of a scan. Thread-safe; a
// buffer returns on whichever thread drops its last image, and images may outlive the pool.
class FrameBufferPool
{
public:
    explicit FrameBufferPool(int keepFree = 3);
    ~FrameBufferPool();

    FrameBufferPool(const FrameBufferPool &) = delete;
    FrameBufferPool &operator=(const FrameBufferPool &) = delete;

    // A writable RGB32 image of `size` over a pooled buffer, its pixels left as they were; null
    // for an empty size or when memory runs out.
    QImage makeRgb32(QSize size);

    int freeBuffers() const;
    qint64 buffersReused() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};
