/*
 * Works out which part of a frame a clip shows, converts coordinates to that part, and moves,
 * hashes and prunes clip files. The functions keep no state between calls. videoCropRect fixes the
 * rectangle that cropImage cuts out, and its top left corner can serve as the origin for
 * quadToJson.
 */
#include "telemetry/ClipFiles.h"

#include "platform/LinkSafeFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace telemetry {

namespace {

// Width (or height) of the crop along one axis: the region's extent with both margins,
// rounded down to a multiple of 16 and no larger than the even frame extent.
int cropExtent(int regionExtent, int margin, int frameExtent)
{
    // Adding 15 before dividing rounds up: a region of 500 with margins of 140 needs 780 and gets
    // 784. The cap on the next line can give a value that is not a multiple of 16, such as 1080.
    const int extent = (regionExtent + 2 * margin + 15) / 16 * 16;
    return std::min(extent, std::max(frameExtent / 2 * 2, 2));
}

// Start of the crop along one axis, centred on the region and kept inside the frame at an even
// coordinate.
int cropStart(int regionStart, int regionExtent, int cropExtent, int frameExtent)
{
    // For a region of 500 starting at 304 and a crop of 784 in a frame of 1920, the centre is 553,
    // the start 161, and the even start 160.
    const int centre = (regionStart + (regionStart + regionExtent - 1)) / 2;
    const int limit = std::max(0, frameExtent - cropExtent);
    int start = std::clamp(centre - cropExtent / 2, 0, limit);
    start = std::clamp(start / 2 * 2, 0, limit);
    return start;
}

} // namespace

QRect videoCropRect(QSize sourceSize, const std::optional<QRect> &region)
{
    const QRect full(QPoint(0, 0), sourceSize);
    if (sourceSize.isEmpty() || !region || !region->isValid())
        return full;
    const QRect inside = region->intersected(full);
    if (inside.width() < 128 || inside.height() < 128)
        return full;
    const int marginX = std::max(inside.width() * 28 / 100, 40);
    const int marginY = std::max(inside.height() * 24 / 100, 40);
    const int width = cropExtent(inside.width(), marginX, sourceSize.width());
    const int height = cropExtent(inside.height(), marginY, sourceSize.height());
    // The products are taken in 64 bits because a frame of 7680 x 4320 times 100 no longer fits an
    // int.
    if (qint64(width) * height * 100 >= qint64(sourceSize.width()) * sourceSize.height() * 85)
        return full;
    return QRect(cropStart(inside.left(), inside.width(), width, sourceSize.width()),
                 cropStart(inside.top(), inside.height(), height, sourceSize.height()), width,
                 height);
}

QImage cropImage(const QImage &image, const QRect &rect)
{
    if (image.isNull() || !rect.isValid() || rect == image.rect() || !image.rect().contains(rect))
        return image;
    return image.copy(rect);
}

QJsonArray quadToJson(const QList<QPointF> &points, QPoint origin)
{
    QJsonArray array;
    for (const QPointF &p : points)
        array.append(QJsonArray{p.x() - origin.x(), p.y() - origin.y()});
    return array;
}

bool moveFile(const QString &from, const QString &to)
{
    // QFile::rename does not overwrite, so an existing target has to go first.
    if (QFile::exists(to))
        QFile::remove(to);
    if (QFile::rename(from, to))
        return true;
    if (!QFile::copy(from, to))
        return false;
    QFile::remove(from);
    return true;
}

void pruneSpool(const QString &readyDir, qint64 maxBytes, int maxClips)
{
    const QDir dir(readyDir);
    if (!dir.exists())
        return;
    // Time order is newest first; reversed, it puts the oldest clip at the front of the loop.
    const QFileInfoList sidecars =
        dir.entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Time | QDir::Reversed);
    qint64 total = 0;
    // The byte total covers every file in the folder, hidden ones included, not just those that
    // belong to a sidecar.
    for (const QFileInfo &file : dir.entryInfoList(QDir::Files | QDir::Hidden))
        total += file.size();
    qint64 count = sidecars.size();

    for (const QFileInfo &sidecar : sidecars) {
        if (count <= maxClips && total <= maxBytes)
            break;
        const QString base = sidecar.fileName().chopped(5);
        bool videoLeft = false;
        for (const QString &extension : {QStringLiteral(".mp4"), QStringLiteral(".avi")}) {
            const QFileInfo video(dir.filePath(base + extension));
            if (!video.exists())
                continue;
            const qint64 size = video.size();
            if (QFile::remove(video.filePath()))
                total -= size;
            else
                videoLeft = true;
        }
        // The loop finds videos through their sidecars, so the sidecar of a video that could not
        // be deleted stays and a later call can try again.
        if (videoLeft)
            continue;
        const qint64 size = sidecar.size();
        if (QFile::remove(sidecar.filePath())) {
            --count;
            total -= size;
        }
    }
}

QString sha256OfFile(const QString &path)
{
    QFile file;
    if (platform::openWithoutFollowingLinks(file, path, QIODevice::ReadOnly) !=
        platform::LinkSafeOpen::Opened)
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // An empty file still has a digest, so an empty result means failure only.
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace telemetry
