#include "platform/MediaBackend.h"

#include <QByteArray>

// Before main: the media backend is chosen when the first video sink is created, as in the
// application.
static const bool gstreamerBackend = [] {
    platform::preferGStreamerMediaBackend();
    return true;
}();

// GStreamer reads its plugin path once, when Qt Multimedia first starts it: the scripted test
// camera (GstTestCamera) becomes one of the system's cameras for these tests only. The registry
// is shared by the test processes, so only the first one scans the plugins.
static const bool testCameraVisible = [] {
    QByteArray path = QUORVANTA_TEST_GST_PLUGIN_DIR;
    const QByteArray existing = qgetenv("GST_PLUGIN_PATH");
    if (!existing.isEmpty())
        path += ':' + existing;
    qputenv("GST_PLUGIN_PATH", path);
    qputenv("GST_REGISTRY", QUORVANTA_TEST_GST_PLUGIN_DIR "/registry.bin");
    return true;
}();
