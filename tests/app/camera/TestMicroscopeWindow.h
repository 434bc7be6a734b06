/*
 * Prepares the camera and clean settings before each test, but leaves the window to build(), so a
 * test can arrange device nodes first. access(), manager() and listed() need a built window.
 */
#pragma once

// A window over the production camera path (Qt's GStreamer camera) and the scripted test
// microscope, which plays one good frame.

#include "MainWindowFlowAccess.h"

#include "GstTestCamera.h"
#include "TestMicroscopeChecks.h"
#include "camera/QtCameraBackend.h"
#include "camera/testing/FakeV4l2Io.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace windowtest {

class TestMicroscopeWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QSettings().clear();
        // A fatal failure inside the helper leaves only the helper; the macro makes SetUp stop
        // too.
        ASSERT_NO_FATAL_FAILURE(microscopetest::playGoodFrame(camera, dir));
    }

    void TearDown() override
    {
        // flow refers to the window and goes first; the flush then runs deferred deletes while the
        // camera and io still exist.
        flow.reset();
        window.reset();
        flushEvents();
        QSettings().clear();
    }

    void build()
    {
        MainWindowSeams seams = rig.seams();
        // Replaces the rig's fake camera list; its decoder and UVC backends stay.
        seams.cameras = std::make_shared<QtCameraDeviceList>();
        seams.v4l2 = io;
        window = std::make_unique<MainWindow>(seams);
        flow = std::make_unique<MainWindowFlowAccess>(*window);
    }

    MainWindowTestAccess access() const { return MainWindowTestAccess(*window); }
    CameraManager &manager() const { return *window->cameraManagerForTesting(); }
    int listed() const { return access().combo()->count(); }

    void plugIn(const FakeV4l2Io::Node &node)
    {
        // The node is in place before the camera appears, so whatever reacts to the arrival can
        // find it.
        io->nodes.insert(GstTestCamera::devicePath(), node);
        camera.setPresent(true);
    }

    void unplug()
    {
        camera.setPresent(false);
        io->nodes.remove(GstTestCamera::devicePath());
    }

    QTemporaryDir dir;
    GstTestCamera camera;
    std::shared_ptr<FakeV4l2Io> io = std::make_shared<FakeV4l2Io>();
    Rig rig;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowFlowAccess> flow;
};

} // namespace windowtest
