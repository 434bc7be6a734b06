/*
 * Recycles pixel buffers through QImage's cleanup hook. makeRgb32 takes a buffer of exactly the
 * right byte size from the free list, or allocates one, and ties it to the image with a lease;
 * returnLease hands it back when the last image sharing it goes. The lease also holds a reference
 * to the shared state, which lets images outlive the pool.
 */
#include "camera/FrameBufferPool.h"

#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

using Buffer = std::unique_ptr<uchar[]>;

struct FreeBuffer
{
    Buffer bytes;
    qsizetype size = 0;
};

} // namespace

struct FrameBufferPool::Shared
{
    mutable std::mutex mutex;
    std::vector<FreeBuffer> free; // guarded by mutex
    int keepFree = 0;
    qint64 reused = 0;

    Buffer take(qsizetype size)
    {
        const std::lock_guard lock(mutex);
        // Buffers of another frame size are of no further use: a camera keeps its format.
        std::erase_if(free, [size](const FreeBuffer &buffer) { return buffer.size != size; });
        if (free.empty())
            return {};
        Buffer found = std::move(free.back().bytes);
        free.pop_back();
        ++reused;
        return found;
    }

    // When the list is full, the buffer is not moved on and is freed with the parameter.
    void giveBack(Buffer bytes, qsizetype size)
    {
        const std::lock_guard lock(mutex);
        if (int(free.size()) < keepFree)
            free.push_back({std::move(bytes), size});
    }

    // Travels with an image to its cleanup: the buffer and the pool it goes back to.
    struct Lease
    {
        std::shared_ptr<Shared> pool;
        Buffer bytes;
        qsizetype size = 0;
    };

    static void returnLease(void *info)
    {
        // The lease is deleted only after giveBack has unlocked, since it may hold the last
        // reference to Shared and thus to the mutex.
        std::unique_ptr<Lease> lease(static_cast<Lease *>(info));
        lease->pool->giveBack(std::move(lease->bytes), lease->size);
    }
};

FrameBufferPool::FrameBufferPool(int keepFree) : shared(std::make_shared<Shared>())
{
    shared->keepFree = keepFree;
}

FrameBufferPool::~FrameBufferPool() = default;

QImage FrameBufferPool::makeRgb32(QSize size)
{
    if (size.isEmpty())
        return {};
    // Widened before multiplying, so the byte count is not computed in int. A 1920x1080 image
    // takes 7680 bytes a row and 8,294,400 in all.
    const qsizetype bytesPerLine = qsizetype(size.width()) * 4;
    const qsizetype bytes = bytesPerLine * size.height();
    auto lease = std::unique_ptr<Shared::Lease>(new (std::nothrow) Shared::Lease);
    if (!lease)
        return {};
    lease->pool = shared;
    lease->size = bytes;
    lease->bytes = shared->take(bytes);
    if (!lease->bytes)
        lease->bytes.reset(new (std::nothrow) uchar[size_t(bytes)]);
    if (!lease->bytes)
        return {};
    uchar *data = lease->bytes.get();
    QImage image(data, size.width(), size.height(), bytesPerLine, QImage::Format_RGB32,
                 &Shared::returnLease, lease.get());
    if (image.isNull())
        return {};   // the lease frees its buffer
    lease.release(); // the image's cleanup owns it now
    return image;
}

int FrameBufferPool::freeBuffers() const
{
    const std::lock_guard lock(shared->mutex);
    return int(shared->free.size());
}

qint64 FrameBufferPool::buffersReused() const
{
    const std::lock_guard lock(shared->mutex);
    return shared->reused;
}
