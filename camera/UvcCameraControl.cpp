/*
 * Drives the controls of one open camera through a PropertyBackend and remembers what it learns
 * about them. Reads, writes and range queries pass through cachedRead(), cachedWrite() and
 * cachedRange(), which reach the device by deviceGet(), deviceSet() and deviceRange(); the white
 * balance mode works on the same cache directly. Each interface has its own cache of values,
 * ranges and unsupported ids, and close() clears them all. The mutex guards backend and caches.
 * open() calls close() with the mutex held and close() locks it again, so it has to be recursive.
 */
#include "camera/UvcCameraControl.h"

#include "camera/V4l2PropertyBackend.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>

namespace {

// Follows the COM convention: negative codes are failures, zero and positive ones are successes,
// so a code of 1 still counts as success.
bool failed(UvcCameraControl::HResult code)
{
    return code < 0;
}

} // namespace

UvcCameraControl::UvcCameraControl(QObject *parent) : QObject(parent) {}

UvcCameraControl::~UvcCameraControl()
{
    close();
}

// The factory is used from the next open on; a backend that is already open stays in place.
void UvcCameraControl::setBackendFactory(BackendFactory factory)
{
    QMutexLocker lock(&mutex);
    backendFactory = std::move(factory);
}

bool UvcCameraControl::openByDevicePath(const QString &devicePath)
{
    QMutexLocker lock(&mutex);
    return open(devicePath, true);
}

bool UvcCameraControl::openByName(const QString &name)
{
    QMutexLocker lock(&mutex);
    return open(name, false);
}

// The caller holds the mutex. Whatever was open is closed first, so a failed open leaves no camera
// open rather than the previous one.
bool UvcCameraControl::open(const QString &key, bool byPath)
{
    close();
    std::unique_ptr<PropertyBackend> made =
        backendFactory ? backendFactory(key, byPath) : createV4l2Backend(key, byPath);
    if (!made) {
        if (byPath)
            qDebug().noquote() << "UvcCameraControl: no camera with DevicePath" << key;
        else
            qDebug().noquote() << "UvcCameraControl: camera" << key << "not found";
        return false;
    }
    backend = std::move(made);
    deviceName = backend->name();
    // Called for its side effect: the exposure range is cached before the first setExposure(), or
    // Exposure is marked as unsupported.
    cachedRange(Interface::CameraControl, Exposure);
    qDebug().noquote() << (byPath ? "UvcCameraControl: opened by path" : "UvcCameraControl: opened")
                       << deviceName
                       << QStringLiteral("(CameraControl: %1, VideoProcAmp: %2)")
                              .arg(backend->hasCameraControl() ? "true" : "false",
                                   backend->hasVideoProcAmp() ? "true" : "false");
    logFocusCapabilities();
    return true;
}

// Logs what the focus control can do and, on the way, caches its range or marks it as unsupported.
// It needs an open backend, so open() calls it after setting one. It asks the backend itself
// because cachedRange() would hide the error code that the log lines print.
void UvcCameraControl::logFocusCapabilities()
{
    if (!backend->hasCameraControl()) {
        qDebug().noquote() << "UvcCameraControl: Focus probe unavailable"
                           << "(IAMCameraControl missing)";
        return;
    }
    // This start value covers a Focus that is already suppressed: the probe is skipped and the log
    // says it is not supported.
    HResult code = ResultNotFound;
    if (!cameraControlCache.suppressed.contains(Focus)) {
        PropertyRange range;
        code = backend->getCameraControlRange(Focus, range);
        range.valid = !failed(code);
        if (range.valid) {
            cameraControlCache.ranges.insert(Focus, range);
            long current = range.defaultValue;
            bool manual = true;
            const bool readable = !failed(backend->getCameraControl(Focus, current, manual));
            // A failed read may have left something in current, so the default is put back before
            // it is logged.
            if (!readable)
                current = range.defaultValue;
            const auto yesNo = [](bool on) {
                return on ? QStringLiteral("Y") : QStringLiteral("N");
            };
            qDebug().noquote() << QStringLiteral("UvcCameraControl: Focus supported range=[%1..%2] "
                                                 "step=%3 default=%4 current=%5 readable=%6 "
                                                 "manual=%7 auto=%8 autoEnabled=%9")
                                      .arg(range.min)
                                      .arg(range.max)
                                      .arg(std::max(range.step, 1))
                                      .arg(range.defaultValue)
                                      .arg(current)
                                      .arg(yesNo(readable), yesNo(range.capsFlags & FlagManual),
                                           yesNo(range.capsFlags & FlagAuto),
                                           yesNo(readable && !manual));
            return;
        }
        // Failures of another kind do not suppress Focus, so a later request may ask the device
        // again.
        if (isUnsupportedCode(code))
            cameraControlCache.suppressed.insert(Focus);
    }
    if (code == ResultNotFound)
        qDebug().noquote() << "UvcCameraControl: Focus NOT supported"
                           << "hr=" + hresultToHex(code);
    else
        qDebug().noquote() << "UvcCameraControl: Focus probe failed"
                           << "hr=" + hresultToHex(code);
}

// The caches go together with the backend: values, ranges and unsupported marks belong to one
// device and must not answer for the next. Calling this with nothing open is allowed.
void UvcCameraControl::close()
{
    QMutexLocker lock(&mutex);
    backend.reset();
    deviceName.clear();
    for (PropertyCache *cache : {&videoProcAmpCache, &cameraControlCache}) {
        cache->values.clear();
        cache->ranges.clear();
        cache->suppressed.clear();
    }
}

bool UvcCameraControl::isOpen() const
{
    QMutexLocker lock(&mutex);
    return backend != nullptr;
}

QString UvcCameraControl::openDeviceName() const
{
    QMutexLocker lock(&mutex);
    return deviceName;
}

// --- device access -------------------------------------------------------------------------

UvcCameraControl::PropertyCache &UvcCameraControl::cacheOf(Interface iface)
{
    return iface == Interface::CameraControl ? cameraControlCache : videoProcAmpCache;
}

// Also false when no camera is open, so after a true result the backend may be dereferenced.
bool UvcCameraControl::hasInterface(Interface iface) const
{
    if (!backend)
        return false;
    return iface == Interface::CameraControl ? backend->hasCameraControl()
                                             : backend->hasVideoProcAmp();
}

bool UvcCameraControl::isSuppressed(Interface iface, long id)
{
    return cacheOf(iface).suppressed.contains(id);
}

// Neither this nor deviceSet() and deviceRange() tests backend for null; their callers check
// hasInterface() first.
UvcCameraControl::HResult UvcCameraControl::deviceGet(Interface iface, long id, long &value,
                                                      bool &manual)
{
    return iface == Interface::CameraControl ? backend->getCameraControl(id, value, manual)
                                             : backend->getVideoProcAmp(id, value, manual);
}

UvcCameraControl::HResult UvcCameraControl::deviceSet(Interface iface, long id, long value,
                                                      bool manual)
{
    return iface == Interface::CameraControl ? backend->setCameraControl(id, value, manual)
                                             : backend->setVideoProcAmp(id, value, manual);
}

UvcCameraControl::HResult UvcCameraControl::deviceRange(Interface iface, long id,
                                                        PropertyRange &range)
{
    // A fresh range keeps fields of an earlier call out of the result. The valid flag is then set
    // from the return code, whatever the backend wrote there.
    range = PropertyRange{};
    const HResult code = iface == Interface::CameraControl
                             ? backend->getCameraControlRange(id, range)
                             : backend->getVideoProcAmpRange(id, range);
    range.valid = !failed(code);
    return code;
}

bool UvcCameraControl::isUnsupportedCode(HResult code)
{
    return code == ResultNotImplemented || code == ResultNotFound || code == ResultSetNotFound;
}

// Tells whether the code means "not supported" and, if so, suppresses the id. The result is true
// for an id that is already suppressed as well, but the log line appears only the first time. On
// false the failure is of another kind and the caller decides what to do with it.
bool UvcCameraControl::reportUnsupported(Interface iface, long id, HResult code)
{
    if (!isUnsupportedCode(code))
        return false;
    PropertyCache &cache = cacheOf(iface);
    if (!cache.suppressed.contains(id)) {
        cache.suppressed.insert(id);
        qDebug().noquote() << QStringLiteral(
                                  "UvcCameraControl: %1 %2 (%3) not supported on %4 (hr=%5); "
                                  "suppressing further calls")
                                  .arg(interfaceLabel(iface), propertyName(iface, id))
                                  .arg(id)
                                  .arg(deviceName.isEmpty() ? QStringLiteral("device") : deviceName,
                                       hresultToHex(code));
    }
    return true;
}

// Tries in turn the cached manual value, the device, the cached value whatever its mode, the
// default of the range, and 0. A result of 0 can therefore be a real reading or mean that nothing
// was available.
int UvcCameraControl::cachedRead(Interface iface, long id)
{
    if (!hasInterface(iface) || isSuppressed(iface, id))
        return 0;
    PropertyCache &cache = cacheOf(iface);
    const CachedValue cached = cache.values.value(id);
    // A manual value is taken to stay as written, so the cache answers without a device call. In
    // automatic mode the camera may move the value itself, so the device is asked.
    if (cached.valid && cached.manual)
        return cached.value;
    long value = 0;
    bool manual = false;
    const HResult code = deviceGet(iface, id, value, manual);
    if (!failed(code))
        return static_cast<int>(value);
    reportUnsupported(iface, id, code);
    if (cached.valid)
        return cached.value;
    // reportUnsupported() may just have suppressed the id, so the check is repeated before the
    // range is asked for.
    if (!hasInterface(iface) || isSuppressed(iface, id))
        return 0;
    const std::optional<PropertyRange> range = cachedRange(iface, id);
    return range && range->valid ? range->defaultValue : 0;
}

// Returns true when the device accepted the value or the cache says it already has it, and false
// for a missing interface, a suppressed id or a failed write.
bool UvcCameraControl::cachedWrite(Interface iface, long id, int value, bool manual)
{
    if (!hasInterface(iface) || isSuppressed(iface, id))
        return false;
    PropertyCache &cache = cacheOf(iface);
    const auto entry = cache.values.constFind(id);
    // The mode counts as well as the value: after an automatic write of 50, a manual 50 still goes
    // to the device, while a second manual 50 ends here.
    if (entry != cache.values.cend() && entry->valid && entry->manual == manual &&
        entry->value == value)
        return true;
    const HResult code = deviceSet(iface, id, value, manual);
    if (!failed(code)) {
        cache.values.insert(id, CachedValue{value, true, manual});
        return true;
    }
    // After a failed write the state of the device is unknown. With the entry gone, the next read
    // asks the device and writing the former value again is not skipped as already done.
    cache.values.remove(id);
    if (!reportUnsupported(iface, id, code))
        qDebug().noquote() << QStringLiteral("UvcCameraControl: Set %1 %2 (%3) = %4 FAILED hr=%5")
                                  .arg(interfaceLabel(iface), propertyName(iface, id))
                                  .arg(id)
                                  .arg(value)
                                  .arg(hresultToHex(code));
    return false;
}

// Only successful answers are stored. An unsupported code suppresses the id, so the device is not
// asked again, while any other failure returns nullopt and leaves the next call free to retry.
std::optional<UvcCameraControl::PropertyRange> UvcCameraControl::cachedRange(Interface iface,
                                                                             long id)
{
    if (!hasInterface(iface) || isSuppressed(iface, id))
        return std::nullopt;
    PropertyCache &cache = cacheOf(iface);
    const auto known = cache.ranges.constFind(id);
    if (known != cache.ranges.cend())
        return *known;
    PropertyRange range;
    const HResult code = deviceRange(iface, id, range);
    if (failed(code)) {
        reportUnsupported(iface, id, code);
        return std::nullopt;
    }
    cache.ranges.insert(id, range);
    return range;
}

// On false, min and max stay untouched, so limits the caller has put there beforehand survive.
bool UvcCameraControl::knownRange(long id, int &min, int &max)
{
    QMutexLocker lock(&mutex);
    const std::optional<PropertyRange> range = cachedRange(Interface::VideoProcAmp, id);
    if (!range || !range->valid)
        return false;
    min = range->min;
    max = range->max;
    return true;
}

// --- exposure, gain, white balance ---------------------------------------------------------

int UvcCameraControl::clampToRange(Interface iface, long id, int value, const char *label)
{
    const std::optional<PropertyRange> range = cachedRange(iface, id);
    // Without a usable range the value goes on unchanged. The test for reversed limits is needed
    // because std::clamp is undefined when max is below min.
    if (!range || !range->valid || range->max < range->min)
        return value;
    // With limits -13..-1, for example, 5 becomes -1.
    const int clamped = std::clamp(value, int(range->min), int(range->max));
    if (clamped != value)
        qDebug().noquote() << "UvcCameraControl:" << label << value << "out of range ["
                           << range->min << ".." << range->max << "], clamped to" << clamped;
    return clamped;
}

int UvcCameraControl::exposure()
{
    QMutexLocker lock(&mutex);
    return cachedRead(Interface::CameraControl, Exposure);
}

// With manual false the value is still clamped, sent and cached, but as an automatic entry, so
// exposure() asks the device before it falls back on it.
bool UvcCameraControl::setExposure(int value, bool manual)
{
    QMutexLocker lock(&mutex);
    if (!backend)
        return false;
    value = clampToRange(Interface::CameraControl, Exposure, value, "exposure");
    return cachedWrite(Interface::CameraControl, Exposure, value, manual);
}

bool UvcCameraControl::setGain(int value, bool manual)
{
    QMutexLocker lock(&mutex);
    if (!backend)
        return false;
    const std::optional<PropertyRange> range = cachedRange(Interface::VideoProcAmp, Gain);
    if (range && range->valid && range->max >= range->min) {
        int snapped = std::clamp(value, int(range->min), int(range->max));
        // Steps count from min, not from 0, and the remainder is cut off, so the result cannot
        // fall below min. With min 4, max 100 and step 10, 57 becomes 57 - 53 % 10 = 54, and 100
        // becomes 94.
        if (range->step > 1)
            snapped -= (snapped - range->min) % range->step;
        if (snapped != value)
            qDebug().noquote() << "UvcCameraControl: gain" << value << "clamped/snapped to"
                               << snapped << "in [" << range->min << ".." << range->max
                               << QStringLiteral("] step=%1").arg(range->step);
        value = snapped;
    }
    return cachedWrite(Interface::VideoProcAmp, Gain, value, manual);
}

int UvcCameraControl::whiteBalance()
{
    QMutexLocker lock(&mutex);
    return cachedRead(Interface::VideoProcAmp, WhiteBalance);
}

// The value goes out with manual true, so setting a temperature also ends automatic white balance.
bool UvcCameraControl::setWhiteBalance(int kelvin)
{
    QMutexLocker lock(&mutex);
    if (!backend)
        return false;
    kelvin = clampToRange(Interface::VideoProcAmp, WhiteBalance, kelvin, "white balance");
    return cachedWrite(Interface::VideoProcAmp, WhiteBalance, kelvin, true);
}

bool UvcCameraControl::isWhiteBalanceAuto()
{
    QMutexLocker lock(&mutex);
    constexpr Interface vpa = Interface::VideoProcAmp;
    if (!hasInterface(vpa) || isSuppressed(vpa, WhiteBalance))
        return false;
    const auto entry = videoProcAmpCache.values.constFind(WhiteBalance);
    // Looks at manual and not at valid, because setWhiteBalanceAuto(true) stores an entry without
    // a valid value that still tells the mode.
    if (entry != videoProcAmpCache.values.cend())
        return !entry->manual;
    long value = 0;
    bool manual = true;
    const HResult code = deviceGet(vpa, WhiteBalance, value, manual);
    // A failed read counts as not automatic. A successful one is not cached, so the device is
    // asked each time until a write has stored the mode.
    if (failed(code)) {
        reportUnsupported(vpa, WhiteBalance, code);
        return false;
    }
    return !manual;
}

// The device takes mode and value in one call, so a value is needed even to change only the mode.
// It comes from the cache, else from the device, else from the default of the range, else it is 0.
bool UvcCameraControl::setWhiteBalanceAuto(bool on)
{
    QMutexLocker lock(&mutex);
    constexpr Interface vpa = Interface::VideoProcAmp;
    if (!hasInterface(vpa) || isSuppressed(vpa, WhiteBalance))
        return false;
    const bool wantManual = !on;
    QHash<long, CachedValue> &values = videoProcAmpCache.values;
    const auto entry = values.constFind(WhiteBalance);
    // An entry tells the mode even when its value is not valid, so a repeated call ends here.
    // Without an entry the mode is unknown and the device is written to.
    if (entry != values.cend() && entry->manual == wantManual)
        return true;

    long value = 0;
    bool valueKnown = false;
    if (entry != values.cend() && entry->valid) {
        value = entry->value;
        valueKnown = true;
    } else {
        // On leaving automatic mode the cached entry has no valid value, so the reading taken here
        // becomes the fixed one: if the device reports 4600, manual mode starts at 4600.
        bool manual = true;
        const HResult code = deviceGet(vpa, WhiteBalance, value, manual);
        if (!failed(code)) {
            valueKnown = true;
        } else if (reportUnsupported(vpa, WhiteBalance, code)) {
            values.remove(WhiteBalance);
            return false;
        } else {
            const std::optional<PropertyRange> range = cachedRange(vpa, WhiteBalance);
            // valueKnown stays false for the default: it serves for the write, but cachedRead()
            // will still ask the device for the real value.
            if (range && range->valid) {
                value = range->defaultValue;
            } else if (isSuppressed(vpa, WhiteBalance)) {
                // cachedRange() has just found the property unsupported and suppressed it, so no
                // write is tried.
                values.remove(WhiteBalance);
                return false;
            } else {
                value = 0;
            }
        }
    }

    const HResult code = deviceSet(vpa, WhiteBalance, value, wantManual);
    // Dropping the entry makes the next call write again instead of relying on a mode that may not
    // be set.
    if (failed(code)) {
        values.remove(WhiteBalance);
        if (!reportUnsupported(vpa, WhiteBalance, code))
            qDebug().noquote() << "UvcCameraControl: setWhiteBalanceAuto(" << on
                               << ") FAILED hr=" << hresultToHex(code);
        return false;
    }
    // In automatic mode the camera picks the value, so the entry holds only the mode; with valid
    // false, cachedRead() goes to the device.
    if (on)
        values.insert(WhiteBalance, CachedValue{0, false, false});
    else
        values.insert(WhiteBalance, CachedValue{static_cast<qint32>(value), valueKnown, true});
    qDebug().noquote() << "UvcCameraControl: white balance auto =" << on;
    return true;
}

// --- image properties ----------------------------------------------------------------------

int UvcCameraControl::brightness()
{
    QMutexLocker lock(&mutex);
    return cachedRead(Interface::VideoProcAmp, Brightness);
}

int UvcCameraControl::contrast()
{
    QMutexLocker lock(&mutex);
    return cachedRead(Interface::VideoProcAmp, Contrast);
}

int UvcCameraControl::gamma()
{
    QMutexLocker lock(&mutex);
    return cachedRead(Interface::VideoProcAmp, Gamma);
}

int UvcCameraControl::sharpness()
{
    QMutexLocker lock(&mutex);
    return cachedRead(Interface::VideoProcAmp, Sharpness);
}

int UvcCameraControl::backlightCompensation()
{
    QMutexLocker lock(&mutex);
    return cachedRead(Interface::VideoProcAmp, BacklightCompensation);
}

bool UvcCameraControl::brightnessRange(int &min, int &max)
{
    return knownRange(Brightness, min, max);
}

bool UvcCameraControl::contrastRange(int &min, int &max)
{
    return knownRange(Contrast, min, max);
}

bool UvcCameraControl::gammaRange(int &min, int &max)
{
    return knownRange(Gamma, min, max);
}

bool UvcCameraControl::sharpnessRange(int &min, int &max)
{
    return knownRange(Sharpness, min, max);
}

bool UvcCameraControl::backlightCompensationRange(int &min, int &max)
{
    return knownRange(BacklightCompensation, min, max);
}

// Like the four setters after it, this sends the value as given, without clamping, and in manual
// mode. The range methods above supply the limits.
bool UvcCameraControl::setBrightness(int value)
{
    QMutexLocker lock(&mutex);
    return cachedWrite(Interface::VideoProcAmp, Brightness, value, true);
}

bool UvcCameraControl::setContrast(int value)
{
    QMutexLocker lock(&mutex);
    return cachedWrite(Interface::VideoProcAmp, Contrast, value, true);
}

bool UvcCameraControl::setGamma(int value)
{
    QMutexLocker lock(&mutex);
    return cachedWrite(Interface::VideoProcAmp, Gamma, value, true);
}

bool UvcCameraControl::setSharpness(int value)
{
    QMutexLocker lock(&mutex);
    return cachedWrite(Interface::VideoProcAmp, Sharpness, value, true);
}

bool UvcCameraControl::setBacklightCompensation(int value)
{
    QMutexLocker lock(&mutex);
    return cachedWrite(Interface::VideoProcAmp, BacklightCompensation, value, true);
}

// Derives five image properties from the ranges the camera reports and writes them one by one. A
// property without a valid range is skipped, and a failed write does not stop the others.
void UvcCameraControl::applyJewelryPreset()
{
    QMutexLocker lock(&mutex);
    if (!backend) {
        qDebug().noquote() << "UvcCameraControl: applyJewelryPreset — camera not open";
        return;
    }
    constexpr Interface vpa = Interface::VideoProcAmp;
    const auto withRange = [this](long id, const auto &valueFor) {
        const std::optional<PropertyRange> range = cachedRange(vpa, id);
        if (range && range->valid)
            valueFor(*range);
    };
    // Multiplying before dividing keeps the integer result close: 0..60 gives 48, and -64..64
    // gives -64 + 512 / 5 = 38.
    const auto fourFifths = [](const PropertyRange &r) {
        return r.min + ((r.max - r.min) * 4) / 5;
    };
    withRange(Sharpness,
              [&](const PropertyRange &r) { cachedWrite(vpa, Sharpness, fourFifths(r), true); });
    withRange(Contrast,
              [&](const PropertyRange &r) { cachedWrite(vpa, Contrast, fourFifths(r), true); });
    withRange(BacklightCompensation, [&](const PropertyRange &r) {
        cachedWrite(vpa, BacklightCompensation, r.min, true);
    });
    withRange(Gamma, [&](const PropertyRange &r) {
        // Takes 60 where the range contains it, otherwise the point a third of the way up:
        // 100..300 gives 100 + 200 / 3 = 166.
        const int gamma = (r.min <= 60 && 60 <= r.max) ? 60 : r.min + (r.max - r.min) / 3;
        cachedWrite(vpa, Gamma, gamma, true);
    });
    withRange(Brightness, [&](const PropertyRange &r) {
        // std::clamp below needs min not to exceed max.
        if (r.max < r.min)
            return;
        // A range that starts at 0 or above takes the point 42 percent up, so 0..255 gives 107. A
        // range with a negative minimum takes -10 or the nearest limit, so -5..5 gives -5.
        const int brightness =
            r.min >= 0 ? r.min + ((r.max - r.min) * 42) / 100 : std::clamp(-10, r.min, r.max);
        cachedWrite(vpa, Brightness, brightness, true);
    });
    // Values just written come from the cache. Where a write failed or was skipped, the line shows
    // what the device reports or a fallback of cachedRead().
    qDebug().noquote() << "UvcCameraControl: jewelry preset applied"
                       << QStringLiteral("sharpness=%1").arg(cachedRead(vpa, Sharpness))
                       << QStringLiteral("contrast=%1").arg(cachedRead(vpa, Contrast))
                       << QStringLiteral("gamma=%1").arg(cachedRead(vpa, Gamma))
                       << QStringLiteral("backlight=%1").arg(cachedRead(vpa, BacklightCompensation))
                       << QStringLiteral("brightness=%1").arg(cachedRead(vpa, Brightness));
}

// --- names for log lines -------------------------------------------------------------------

QString UvcCameraControl::cameraControlPropertyName(long property)
{
    // The property id is the index, so the order of the names must follow the ids: 4 gives
    // Exposure.
    static const char *const names[] = {"Pan", "Tilt", "Roll", "Zoom", "Exposure", "Iris", "Focus"};
    if (property < 0 || property >= long(std::size(names)))
        return QStringLiteral("UnknownCC");
    return QString::fromLatin1(names[property]);
}

QString UvcCameraControl::videoProcAmpName(long property)
{
    static const char *const names[] = {"Brightness",    "Contrast", "Hue",         "Saturation",
                                        "Sharpness",     "Gamma",    "ColorEnable", "WhiteBalance",
                                        "BacklightComp", "Gain"};
    if (property < 0 || property >= long(std::size(names)))
        return QStringLiteral("UnknownVPA");
    return QString::fromLatin1(names[property]);
}

QString UvcCameraControl::hresultToHex(HResult code)
{
    // The cast to an unsigned type prints a negative code as its bit pattern in eight digits: -1
    // becomes 0xffffffff.
    return QStringLiteral("0x%1").arg(static_cast<quint32>(code), 8, 16, QLatin1Char('0'));
}

QString UvcCameraControl::interfaceLabel(Interface iface)
{
    return iface == Interface::CameraControl ? QStringLiteral("CC") : QStringLiteral("VPA");
}

QString UvcCameraControl::propertyName(Interface iface, long id)
{
    // The same id names different properties in the two interfaces: 4 is Exposure in one and
    // Sharpness in the other.
    return iface == Interface::CameraControl ? cameraControlPropertyName(id) : videoProcAmpName(id);
}
