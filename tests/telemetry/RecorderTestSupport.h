/*
 * Shared helpers for tests of the clip recorder. Small factories build the tasks and synthetic
 * images that the worker consumes, and WorkerFixture owns a worker over a temporary spool. Tasks
 * go straight into the worker through handle() on the calling thread, and finished clips come back
 * through a callback that fills a list. Tests steer the worker through the capture flag and the
 * metrics provider.
 */
#pragma once

#include "telemetry/ClipRecorderWorker.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Stands in the global namespace beside QString, so that GoogleTest finds it by argument-dependent
// lookup and prints failures as text.
inline std::ostream &operator<<(std::ostream &os, const QString &text)
{
    return os << text.toStdString();
}

namespace recordertest {

inline bool setModified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    // setFileTime needs an open file; read-only leaves the content alone, where write-only would
    // truncate it.
    return file.open(QIODevice::ReadOnly) &&
           file.setFileTime(time, QFileDevice::FileModificationTime);
}

using telemetry::RecorderTask;

// A 640x480 frame: a smooth ramp, optionally with a checkered item at `itemX`.
inline QImage frame(int itemX = -1, int contrast = 60)
{
    QImage image(640, 480, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y) {
        uchar *row = image.scanLine(y);
        // Grey depends on x alone, from 20 at the left edge to 219 at x = 639.
        for (int x = 0; x < image.width(); ++x)
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = uchar(20 + 200 * x / 640);
    }
    if (itemX >= 0) {
        QPainter painter(&image);
        // The loops make twelve cells each way, as 11 * 12 = 132 is still below 140, so the item
        // covers 144x144. The default contrast alternates levels 180 and 60; beyond 120 the dark
        // level would be negative, which is no valid color.
        for (int y = 170; y < 310; y += 12)
            for (int x = itemX; x < itemX + 140; x += 12) {
                const int level =
                    120 + ((((x - itemX) + (y - 170)) / 12) % 2 ? -contrast : contrast);
                painter.fillRect(QRect(x, y, 12, 12), QColor(level, level, level));
            }
    }
    return image;
}

inline const QList<QPointF> &quad()
{
    // Two coordinates have fractions, so rounding to whole pixels would change the points.
    static const QList<QPointF> points = {{300.5, 200}, {360, 200}, {360, 260}, {300, 260.25}};
    return points;
}

inline RecorderTask make(RecorderTask::Kind kind, qint64 t, const QString &text = QString())
{
    RecorderTask task;
    task.kind = kind;
    task.timestampMs = t;
    task.text = text;
    return task;
}

inline RecorderTask frameTask(qint64 t, const QImage &image = frame(),
                              std::optional<QRect> roi = std::nullopt)
{
    RecorderTask task = make(RecorderTask::Frame, t);
    task.frame = image;
    task.eyepieceRoi = roi;
    return task;
}

inline RecorderTask geometryTask(qint64 t, int hintKind = 0, const QList<QPointF> &corners = quad())
{
    RecorderTask task = make(RecorderTask::Geometry, t);
    task.hintKind = hintKind;
    task.corners = corners;
    return task;
}

inline const QString &testUin()
{
    static const QString uin = QStringLiteral("4711081512345678");
    return uin;
}

// The default item covers 144 pixels each way from x = 300 and y = 170, so quad() lies within it.
inline RecorderTask decodedTask(qint64 t, const QImage &image = frame(300))
{
    RecorderTask task = make(RecorderTask::Decoded, t);
    task.decoded.code = testUin();
    task.decoded.frame = image;
    task.decoded.strategy = QStringLiteral("Raw");
    task.decoded.decodePath = QStringLiteral("consensus_or_bypass");
    task.decoded.timeToDecodeMs = 850;
    task.decoded.quad = quad();
    return task;
}

inline QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

struct FinishedClip
{
    QString video;
    QString sidecar;
};

// A worker on the test's thread over a private spool; finished clips are collected.
class WorkerFixture : public ::testing::Test
{
protected:
    void SetUp() override { makeWorker(telemetry::RecorderConfig()); }

    void makeWorker(const telemetry::RecorderConfig &config)
    {
        telemetry::ClipRecorderWorker::Environment environment;
        environment.spoolDir = spoolDir();
        environment.config = config;
        // Passed by address, and the provider below is read at call time, so a test can change
        // either after the worker is built.
        environment.captureEnabled = &capture;
        environment.currentProvider = [this] { return provider; };
        environment.clipFinalized = [this](const QString &video, const QString &sidecar) {
            finished.append({video, sidecar});
        };
        // The new worker is built before the assignment destroys the old one. Entries already in
        // finished stay.
        worker = std::make_unique<telemetry::ClipRecorderWorker>(std::move(environment));
    }

    QString spoolDir() const { return dir.filePath(QStringLiteral("spool")); }
    QString readyDir() const { return spoolDir() + QStringLiteral("/ready"); }
    QString tmpDir() const { return spoolDir() + QStringLiteral("/_tmp"); }
    QStringList readyFiles() const { return QDir(readyDir()).entryList(QDir::Files, QDir::Name); }
    QStringList tmpFiles() const { return QDir(tmpDir()).entryList(QDir::Files, QDir::Name); }

    void handle(const RecorderTask &task) { worker->handle(task); }
    void startSession(qint64 t)
    {
        handle(make(RecorderTask::SessionStart, t, QStringLiteral("session-1")));
    }
    // Frames every 140 ms from `from` (inclusive) while below `to`.
    qint64 frames(qint64 from, qint64 to, const QImage &image = frame())
    {
        // For example, frames(0, 1000) sends 8 frames, at 0 to 980, and returns 1120, so a further
        // call can go on from there at the same spacing.
        qint64 t = from;
        for (; t < to; t += 140)
            handle(frameTask(t, image));
        return t;
    }
    QJsonObject lastSidecar() const
    {
        return finished.isEmpty() ? QJsonObject() : readJson(finished.last().sidecar);
    }

    QTemporaryDir dir;
    std::atomic<bool> capture{true};
    telemetry::ClipRecorderWorker::MetricsProvider provider;
    // Declared after dir, capture and provider, so it is destroyed before them.
    std::unique_ptr<telemetry::ClipRecorderWorker> worker;
    QList<FinishedClip> finished;
};

} // namespace recordertest
