#pragma once

#include <QString>
#include <QStringList>

typedef struct _GstDeviceProvider GstDeviceProvider;

// The scripted GStreamer microscope of the tests (tests/camera/gstdevice): one "Video/Source"
// device that Qt Multimedia lists and opens like a UVC camera. Creating this resets its script.
class GstTestCamera
{
public:
    GstTestCamera();
    ~GstTestCamera();
    GstTestCamera(const GstTestCamera &) = delete;
    GstTestCamera &operator=(const GstTestCamera &) = delete;

    static QString devicePath() { return QStringLiteral("/dev/video42"); }
    static QString description() { return QStringLiteral("QV Test Microscope"); }

    // JPEG files played in turn; a name holding "WxH" is played only in that mode.
    void setFiles(const QStringList &paths);
    // Start fails with this GStreamer resource error (empty: starts).
    void setStartError(const QString &text);
    // After so many frames of one start, no frame comes until the stream stops (-1: never).
    void setStallAfter(int frames);
    // After so many frames the device is unplugged mid-stream (-1: never).
    void setVanishAfter(int frames);
    void setPresent(bool present);
    quint64 framesServed() const;
    // Sources started and not yet stopped: non-zero while a pipeline holds the device.
    int running() const;

private:
    GstDeviceProvider *provider = nullptr;
};
