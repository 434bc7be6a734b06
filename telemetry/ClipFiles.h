#pragma once

#include <QImage>
#include <QJsonArray>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

// Geometry and file helpers of the dataset recorder's worker.
namespace telemetry {

// The part of a frame a clip shows: the eyepiece region with margins, in multiples of 16 and at
// even coordinates; the whole frame when there is no usable region or the crop would cover 85 %
// of it or more.
QRect videoCropRect(QSize sourceSize, const std::optional<QRect> &region);

// A copy of `rect` when it is a proper part of the image, else the image itself.
QImage cropImage(const QImage &image, const QRect &rect);

// [[x - origin.x, y - origin.y], ...]
QJsonArray quadToJson(const QList<QPointF> &points, QPoint origin);

// Replaces `to`; a rename, or a copy and delete across volumes.
bool moveFile(const QString &from, const QString &to);

// Deletes the oldest clips of `readyDir` (videos before their sidecar) while there are more
// sidecars than `maxClips` or more bytes than `maxBytes`.
void pruneSpool(const QString &readyDir, qint64 maxBytes, int maxClips);

// Lower-case hex SHA-256 of the whole file; empty when it cannot be read.
QString sha256OfFile(const QString &path);

} // namespace telemetry
