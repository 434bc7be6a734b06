/*
 * Runs a real CameraManager over a fake device list and records its signals, so tests can script
 * how a camera starts, stops and delivers frames. SetUp plugs in one microscope and builds the
 * manager; a test then selects, starts and pushes images through the helpers. The fake list is
 * shared with the manager and outlives it, which lets TearDown check that no camera was left
 * behind.
 */
#pragma once

#include "camera/CameraManager.h"
#include "camera/testing/CameraTimers.h"
#include "camera/testing/FakeCamera.h"
#include "camera/testing/VideoFrameFactory.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

// A manager over the fake camera system with one microscope plugged in, and spies on its signals.
class CameraManagerFixture : public ::testing::Test
{
public: // helpers and free test functions use them
    static inline const QString microscopeId = QStringLiteral("/dev/video0");

    void SetUp() override
    {
        cameras->addDevice(FakeCameraDeviceList::microscope(microscopeId));
        createManager();
    }

    void TearDown() override
    {
        // Must come before the checks: cameras still held by the manager would count as alive.
        destroyManager();
        EXPECT_EQ(cameras->camerasAlive(), 0);
        EXPECT_TRUE(cameras->violations().isEmpty())
            << cameras->violations().join(u'\n').toStdString();
    }

    // Replaces the spies but does not delete an earlier manager, so call destroyManager() before
    // building a second one with other timeouts.
    void createManager(const CameraTimeouts &timeouts = {})
    {
        manager = new CameraManager(cameras, timeouts);
        started = std::make_unique<QSignalSpy>(manager, &CameraManager::captureStarted);
        stopped = std::make_unique<QSignalSpy>(manager, &CameraManager::captureStopped);
        errors = std::make_unique<QSignalSpy>(manager, &CameraManager::cameraErrorDetailed);
        errorTexts = std::make_unique<QSignalSpy>(manager, &CameraManager::cameraError);
        listChanges = std::make_unique<QSignalSpy>(manager, &CameraManager::camerasChanged);
        frames = std::make_unique<QSignalSpy>(manager, &CameraManager::frameReady);
    }

    void destroyManager()
    {
        delete manager.data();
        // Objects released with deleteLater() die only when that event is delivered, and no event
        // loop runs here to do it.
        flushDeferredDeletes();
    }

    static void flushDeferredDeletes()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The behaviour of cameras opened from now on.
    void setBehaviour(FakeResponse start, FakeResponse stop,
                      QCamera::Error startError = QCamera::NoError, const QString &text = {})
    {
        // Starts from the same microscope description, so only the start and stop responses
        // differ.
        FakeCameraDevice device = FakeCameraDeviceList::microscope(microscopeId);
        device.startResponse = start;
        device.stopResponse = stop;
        device.startError = startError;
        device.startErrorString = text;
        cameras->setDeviceBehaviour(device);
    }

    FakeCamera *fake() const { return cameras->camera(microscopeId); }

    void selectAndStart()
    {
        manager->selectCamera(microscopeId);
        ASSERT_TRUE(manager->startCapture());
        ASSERT_EQ(manager->state(), CameraState::Active);
    }

    // Pushes a frame and waits (bounded) for the worker's result to be emitted.
    bool deliver(const QImage &image,
                 QVideoFrameFormat::PixelFormat format = QVideoFrameFormat::Format_YUYV)
    {
        // Counted before the push, so a result emitted during the push itself is seen too and the
        // 10 s wait is skipped.
        const qsizetype before = frames->size();
        if (!fake()->pushImage(image, format))
            return false;
        return frames->size() > before || frames->wait(10000);
    }

    CameraErrorInfo lastError() const
    {
        // With no error recorded this gives a default CameraErrorInfo, whose kind is the unknown
        // one.
        return errors->isEmpty() ? CameraErrorInfo()
                                 : errors->last().at(0).value<CameraErrorInfo>();
    }

    std::shared_ptr<FakeCameraDeviceList> cameras = std::make_shared<FakeCameraDeviceList>();
    // Turns null when the manager is deleted, so TearDown may run destroyManager() again after a
    // test has already called it.
    QPointer<CameraManager> manager;
    std::unique_ptr<QSignalSpy> started, stopped, errors, errorTexts, listChanges, frames;
};
