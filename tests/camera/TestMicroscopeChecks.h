#pragma once

// Set-up and waits shared by the tests over the scripted test microscope.

#include "GstTestCamera.h"

#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace microscopetest {

constexpr int WaitMs = 10000; // bounds every wait; the frames come every 33 ms

// The microscope plays one good 1920x1080 JPEG, written into `dir`.
inline void playGoodFrame(GstTestCamera &camera, const QTemporaryDir &dir)
{
    ASSERT_TRUE(dir.isValid());
    QImage image(QSize(1920, 1080), QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    const QString file = dir.filePath(QStringLiteral("good-1920x1080.jpg"));
    ASSERT_TRUE(image.save(file, "JPEG", 80));
    camera.setFiles({file});
}

// No source holds the device, and it has served nothing since `served`.
inline void expectDeviceLeftAlone(const GstTestCamera &camera, quint64 served)
{
    EXPECT_TRUE(QTest::qWaitFor([&] { return camera.running() == 0; }, WaitMs))
        << camera.running() << " sources hold the device";
    EXPECT_EQ(camera.framesServed() - served, 0u);
}

// Waits until `frames` holds ten converted frames.
inline ::testing::AssertionResult convertsTenFrames(const QSignalSpy &frames,
                                                    const GstTestCamera &camera)
{
    if (QTest::qWaitFor([&] { return frames.size() >= 10; }, WaitMs))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << frames.size() << " frames converted, " << camera.framesServed() << " served";
}

} // namespace microscopetest
