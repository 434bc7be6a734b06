/*
 * Prepares one smooth-scaled snapshot ahead of time on a pool thread and hands it to the page as a
 * pixmap. setTarget must come first, since prepare starts nothing for an empty area. prepare fills
 * the single job slot, and take claims that job when image, size and ratio all match, or scales on
 * the calling thread. The mutex guards the target and the slot, which the callers' threads share.
 */
#include "app/SnapshotScaler.h"

#include <QMutexLocker>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <utility>

SnapshotScaler::SnapshotScaler()
{
    pool.setMaxThreadCount(1);
    pool.setExpiryTimeout(-1); // a thread ready for the next code rather than one started then
}

SnapshotScaler::~SnapshotScaler()
{
    pool.waitForDone();
}

void SnapshotScaler::setTarget(QSize size, qreal ratio)
{
    const QMutexLocker locker(&mutex);
    targetSize = size;
    targetRatio = ratio;
}

void SnapshotScaler::prepare(const QImage &image)
{
    if (image.isNull())
        return;
    const QMutexLocker locker(&mutex);
    if (targetSize.isEmpty())
        return;
    // Copies of a QImage share a cache key and a modified one gets a new key, so contents are
    // compared without reading pixels.
    const qint64 key = image.cacheKey();
    if (job.scaled.isValid() && job.key == key && job.size == targetSize &&
        job.ratio == targetRatio)
        return;
    job.scaled.cancel(); // only stops one not yet started
    const QSize size = targetSize;
    const qreal ratio = targetRatio;
    job = {key, size, ratio, QtConcurrent::run(&pool, [image, size, ratio] {
               try {
                   return scale(image, size, ratio);
               } catch (...) {
                   return QImage(); // the page scales it itself
               }
           })};
}

QPixmap SnapshotScaler::take(const QImage &image, QSize size, qreal ratio)
{
    QFuture<QImage> prepared;
    {
        const QMutexLocker locker(&mutex);
        // Emptying the slot hands each job out once. The wait for its result comes after the mutex
        // is released, so prepare is not held up meanwhile.
        if (!image.isNull() && job.scaled.isValid() && job.key == image.cacheKey() &&
            job.size == size && job.ratio == ratio)
            prepared = std::exchange(job, Job{}).scaled;
    }
    QImage scaled;
    if (prepared.isValid() && !prepared.isCanceled())
        scaled = prepared.result();
    if (scaled.isNull())
        scaled = scale(image, size, ratio);
    return toPixmap(std::move(scaled), ratio);
}

QFuture<QImage> SnapshotScaler::running(const QImage &image, QSize size, qreal ratio)
{
    const QMutexLocker locker(&mutex);
    if (image.isNull() || !job.scaled.isValid() || job.scaled.isFinished() ||
        job.key != image.cacheKey() || job.size != size || job.ratio != ratio)
        return {};
    return job.scaled;
}

QImage SnapshotScaler::scale(const QImage &image, QSize size, qreal ratio)
{
    if (image.isNull() || size.isEmpty())
        return {};
    ratio = std::max<qreal>(ratio, 1.0);
    // Device pixels: 200x101 at ratio 1.5 gives a box of 300x152, and a 1920x1080 frame then fits
    // into it as 270x152.
    const QSize target(std::max(1, int(std::lround(size.width() * ratio))),
                       std::max(1, int(std::lround(size.height() * ratio))));
    // Scaled as an image: converting the whole frame to a pixmap first would copy it for nothing.
    return image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QPixmap SnapshotScaler::toPixmap(QImage scaled, qreal ratio)
{
    if (scaled.isNull())
        return {};
    QPixmap pixmap = QPixmap::fromImage(std::move(scaled));
    pixmap.setDevicePixelRatio(std::max<qreal>(ratio, 1.0));
    return pixmap;
}
