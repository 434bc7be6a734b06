#pragma once

#include <QHash>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Exposure, gain, white balance and image properties of the capturing UVC camera, over a
// property backend (V4L2 here). Every setter clamps into the device's range; values already
// written, ranges and properties the device lacks are cached per open so that a steady preset
// costs no device traffic. All public operations take one recursive lock.
class UvcCameraControl : public QObject
{
    Q_OBJECT

public:
    // 32-bit COM-style result codes: negative is failure.
    using HResult = qint32;
    static constexpr HResult ResultOk = 0;
    static constexpr HResult ResultNotImplemented = static_cast<qint32>(0x80004001u);
    static constexpr HResult ResultNoInterface = static_cast<qint32>(0x80004002u);
    static constexpr HResult ResultInvalidArgument = static_cast<qint32>(0x80070057u);
    static constexpr HResult ResultDeviceGone = static_cast<qint32>(0x8007048Fu);
    static constexpr HResult ResultNotFound = static_cast<qint32>(0x80070490u);
    static constexpr HResult ResultSetNotFound = static_cast<qint32>(0x80070492u);

    // Capability and control flags of a property.
    static constexpr qint32 FlagAuto = 1;
    static constexpr qint32 FlagManual = 2;

    // Property ids of the camera-control interface.
    enum CameraControlProperty : long
    {
        Pan = 0,
        Tilt = 1,
        Roll = 2,
        Zoom = 3,
        Exposure = 4,
        Iris = 5,
        Focus = 6,
    };

    // Property ids of the video-processing interface.
    enum VideoProcAmpProperty : long
    {
        Brightness = 0,
        Contrast = 1,
        Hue = 2,
        Saturation = 3,
        Sharpness = 4,
        Gamma = 5,
        ColorEnable = 6,
        WhiteBalance = 7,
        BacklightCompensation = 8,
        Gain = 9,
    };

    struct PropertyRange
    {
        qint32 min = 0;
        qint32 max = 0;
        qint32 step = 0;
        qint32 defaultValue = 0;
        qint32 capsFlags = 0; // FlagAuto | FlagManual
        bool valid = false;
    };

    // The device under the control. Exposure is in log2 seconds, white balance in Kelvin, the
    // rest in the device's own steps. `manual` out is true unless the device runs the property
    // automatically; `manual` in selects the manual or the automatic mode.
    class PropertyBackend
    {
    public:
        virtual ~PropertyBackend() = default;
        virtual QString name() const = 0;
        virtual bool hasCameraControl() const = 0;
        virtual bool hasVideoProcAmp() const = 0;
        virtual HResult getVideoProcAmp(long property, long &value, bool &manual) = 0;
        virtual HResult setVideoProcAmp(long property, long value, bool manual) = 0;
        virtual HResult getVideoProcAmpRange(long property, PropertyRange &range) = 0;
        virtual HResult getCameraControl(long property, long &value, bool &manual) = 0;
        virtual HResult setCameraControl(long property, long value, bool manual) = 0;
        virtual HResult getCameraControlRange(long property, PropertyRange &range) = 0;
    };

    struct CachedValue
    {
        qint32 value = 0;
        bool valid = false;  // the value is known
        bool manual = false; // the mode it was written with
    };

    struct PropertyCache
    {
        QHash<long, CachedValue> values; // last successful writes; reads never fill it
        QHash<long, PropertyRange> ranges;
        QSet<long> suppressed; // not implemented by the device: no calls until close
    };

    // Makes a backend for a device path (byPath) or a name; null when no device matched.
    using BackendFactory =
        std::function<std::unique_ptr<PropertyBackend>(const QString &key, bool byPath)>;

    explicit UvcCameraControl(QObject *parent = nullptr);
    ~UvcCameraControl() override;

    // Replaces the V4L2 backend (tests, benchmarks); an empty factory restores it.
    void setBackendFactory(BackendFactory factory);

    bool openByDevicePath(const QString &devicePath);
    bool openByName(const QString &name);
    void close();
    bool isOpen() const;
    QString openDeviceName() const;

    int exposure();
    bool setExposure(int value, bool manual);
    bool setGain(int value, bool manual);

    int whiteBalance();
    bool setWhiteBalance(int kelvin);
    bool isWhiteBalanceAuto();
    bool setWhiteBalanceAuto(bool on);

    int brightness();
    int contrast();
    int gamma();
    int sharpness();
    int backlightCompensation();

    bool brightnessRange(int &min, int &max);
    bool contrastRange(int &min, int &max);
    bool gammaRange(int &min, int &max);
    bool sharpnessRange(int &min, int &max);
    bool backlightCompensationRange(int &min, int &max);

    // Image properties are written in manual mode and not clamped.
    bool setBrightness(int value);
    bool setContrast(int value);
    bool setGamma(int value);
    bool setSharpness(int value);
    bool setBacklightCompensation(int value);

    // Sharpness and contrast high, no backlight compensation, gamma 60 and brightness a little
    // below the middle: what engraved metal reads best with.
    void applyJewelryPreset();

    static QString cameraControlPropertyName(long property);
    static QString videoProcAmpName(long property);
    static QString hresultToHex(HResult code);
    static bool isUnsupportedCode(HResult code);

private:
    enum class Interface
    {
        CameraControl,
        VideoProcAmp,
    };

    bool open(const QString &key, bool byPath);
    void logFocusCapabilities();

    PropertyCache &cacheOf(Interface iface);
    bool hasInterface(Interface iface) const;
    bool isSuppressed(Interface iface, long id);
    HResult deviceGet(Interface iface, long id, long &value, bool &manual);
    HResult deviceSet(Interface iface, long id, long value, bool manual);
    HResult deviceRange(Interface iface, long id, PropertyRange &range);

    int cachedRead(Interface iface, long id);
    bool cachedWrite(Interface iface, long id, int value, bool manual);
    std::optional<PropertyRange> cachedRange(Interface iface, long id);
    bool reportUnsupported(Interface iface, long id, HResult code);
    bool knownRange(long id, int &min, int &max);
    // The value clamped into the property's known range; logs when that changed it.
    int clampToRange(Interface iface, long id, int value, const char *label);

    static QString interfaceLabel(Interface iface);
    static QString propertyName(Interface iface, long id);

    std::unique_ptr<PropertyBackend> backend;
    BackendFactory backendFactory;
    QString deviceName;
    mutable QRecursiveMutex mutex;
    PropertyCache videoProcAmpCache;
    PropertyCache cameraControlCache;
};
