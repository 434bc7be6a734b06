#pragma once

#include <QFuture>
#include <QImage>
#include <QMutex>
#include <QPixmap>
#include <QSize>
#include <QThreadPool>

// Scales decoded frames for the result page on a thread of its own. A frame handed in as soon as
// its code is confirmed is scaled, or nearly, by the time the page is shown, so the GUI thread
// does not wait for a full-frame smooth scale. The pixmap is exactly the page's smooth scale
// whichever thread made it.
class SnapshotScaler
{
public:
    SnapshotScaler();
    ~SnapshotScaler(); // waits for a scale still running

    SnapshotScaler(const SnapshotScaler &) = delete;
    SnapshotScaler &operator=(const SnapshotScaler &) = delete;

    // The label area snapshots go into: logical pixels and device pixel ratio. GUI thread.
    void setTarget(QSize size, qreal ratio);
    // Starts scaling `image` into the current target, unless that is under way already; an
    // earlier image's scale is dropped. Any thread.
    void prepare(const QImage &image);
    // `image` scaled into `size` at `ratio`: the prepared scale when it was made of this image
    // for this area (waiting for it when it still runs), else one made here. GUI thread.
    QPixmap take(const QImage &image, QSize size, qreal ratio);
    // The prepared scale of `image` for this area while it is still being made, so a caller can
    // show the rest of the page meanwhile; an invalid future otherwise. Any thread.
    QFuture<QImage> running(const QImage &image, QSize size, qreal ratio);

    // The smooth scale into `size` logical pixels at `ratio` (below 1 counts as 1), keeping the
    // aspect ratio; null for a null image or an empty area.
    static QImage scale(const QImage &image, QSize size, qreal ratio);
    static QPixmap toPixmap(QImage scaled, qreal ratio);

private:
    struct Job
    {
        qint64 key = 0;
        QSize size;
        qreal ratio = 0.0;
        QFuture<QImage> scaled;
    };

    QMutex mutex;
    QSize targetSize; // guarded by mutex
    qreal targetRatio = 1.0;
    Job job;
    QThreadPool pool;
};
