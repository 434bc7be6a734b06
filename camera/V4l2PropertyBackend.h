#pragma once

#include "camera/UvcCameraControl.h"
#include "platform/V4l2Io.h"

#include <QString>

#include <array>
#include <memory>

// The UVC property backend over a V4L2 capture node. Each property maps to a V4L2 value control
// and, where the camera has one, its paired automatic-mode control:
//
//   CC  Exposure (4)       EXPOSURE_ABSOLUTE (100 us units)  + EXPOSURE_AUTO (menu)
//   CC  Focus (6)          FOCUS_ABSOLUTE                    + FOCUS_AUTO
//   VPA Brightness (0)     BRIGHTNESS
//   VPA Contrast (1)       CONTRAST
//   VPA Sharpness (4)      SHARPNESS
//   VPA Gamma (5)          GAMMA
//   VPA WhiteBalance (7)   WHITE_BALANCE_TEMPERATURE         + AUTO_WHITE_BALANCE
//   VPA BacklightComp (8)  BACKLIGHT_COMPENSATION
//   VPA Gain (9)           GAIN
//
// The controls are described once when the node is opened; afterwards every get or set is one
// ioctl (a value and its auto control travel in the same extended-control request), so a
// steady preset costs no device traffic above the control's cache and a hung camera stalls a
// caller for at most one kernel control time-out per call.
class V4l2PropertyBackend final : public UvcCameraControl::PropertyBackend
{
public:
    using HResult = UvcCameraControl::HResult;
    using PropertyRange = UvcCameraControl::PropertyRange;

    // The capture node at `path` (a node whose device caps include video capture).
    static std::unique_ptr<V4l2PropertyBackend> openPath(std::shared_ptr<platform::V4l2Io> io,
                                                         const QString &path);
    // The first capture node, in node order, whose card name contains `name` ignoring case.
    static std::unique_ptr<V4l2PropertyBackend> openName(std::shared_ptr<platform::V4l2Io> io,
                                                         const QString &name);

    QString name() const override { return cardName; }
    QString nodePath() const { return path; }
    bool hasCameraControl() const override;
    bool hasVideoProcAmp() const override;
    HResult getVideoProcAmp(long property, long &value, bool &manual) override;
    HResult setVideoProcAmp(long property, long value, bool manual) override;
    HResult getVideoProcAmpRange(long property, PropertyRange &range) override;
    HResult getCameraControl(long property, long &value, bool &manual) override;
    HResult setCameraControl(long property, long value, bool manual) override;
    HResult getCameraControlRange(long property, PropertyRange &range) override;

    // Exposure units: log2 seconds against V4L2's 100 us steps.
    static qint64 exposureToV4l2(int log2Seconds);
    static int exposureFromV4l2(qint64 hundredMicroseconds);
    // A failed call's errno as a result code: ENODEV is the device-gone code, anything else a
    // failure that never silences the property.
    static HResult resultFromErrno(int error);

private:
    struct Control
    {
        quint32 id = 0;
        bool present = false;
        qint32 min = 0;
        qint32 max = 0;
        qint32 step = 0;
        qint32 defaultValue = 0;
    };

    struct AutoControl
    {
        quint32 id = 0;
        bool present = false;
        qint32 manualValue = 0;
        qint32 autoValue = 0;
        bool autoOffered = false;
    };

    struct Property
    {
        bool cameraControl = false;
        long id = 0;
        bool logExposure = false;
        Control value;
        AutoControl autoMode;
    };

    V4l2PropertyBackend(platform::V4l2Node node, QString path, QString cardName);
    bool describeControls();
    int describe(Control &control);
    int describe(AutoControl &control);

    HResult lookup(bool cameraControl, long id, const Property *&found) const;
    HResult get(bool cameraControl, long id, long &value, bool &manual);
    HResult set(bool cameraControl, long id, long value, bool manual);
    HResult range(bool cameraControl, long id, PropertyRange &range);
    bool isManual(const AutoControl &control, qint32 value) const;

    platform::V4l2Node node;
    QString path;
    QString cardName;
    std::array<Property, 9> properties;
};

// The default backend factory of UvcCameraControl: by path, or by card name.
std::unique_ptr<UvcCameraControl::PropertyBackend>
createV4l2Backend(const QString &key, bool byPath,
                  std::shared_ptr<platform::V4l2Io> io = platform::systemV4l2Io());
