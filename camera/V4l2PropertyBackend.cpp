/*
 * Maps the property ids, modes and ranges of a PropertyBackend onto V4L2 controls.
 * createV4l2Backend() goes to openPath() or openName(), which open a node, check that it captures
 * video, build the table of properties and have describeControls() fill it from the device before
 * the backend is handed out. After that, get(), set() and range() find their entry in this table
 * through lookup(); range() answers from it without an ioctl, so ranges are those reported at
 * open. Exposure is converted between log2 seconds and 100 µs units on the way, and an errno
 * becomes an HResult. There is no locking here; callers must serialize.
 */
#include "camera/V4l2PropertyBackend.h"

#include <QDebug>

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using Uvc = UvcCameraControl;

// A node that passed the capture check, with the card name from the same query, so openName() can
// match the name before it moves the node into a backend.
struct CaptureNode
{
    platform::V4l2Node node;
    QString card;
};

// Opens `path` and keeps it when it is a video capture node (UVC metadata nodes are not).
std::optional<CaptureNode> openCaptureNode(const std::shared_ptr<platform::V4l2Io> &io,
                                           const QString &path)
{
    const int fd = io->openNode(path);
    if (fd < 0)
        return std::nullopt;
    // The ioctl() wrapper gives 0 or the errno itself, not -1; the comparisons with ENODEV and
    // EINVAL further down depend on that.
    platform::V4l2Node node(io, fd);
    v4l2_capability caps{};
    if (node.ioctl(VIDIOC_QUERYCAP, &caps) != 0)
        return std::nullopt;
    // `capabilities` describes the whole device and `device_caps` just the opened node. Testing
    // the former where the latter is filled in would let a metadata node pass as a capture node,
    // because its sibling can capture.
    const quint32 deviceCaps =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!(deviceCaps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)))
        return std::nullopt;
    // The card name is a fixed-size byte array, so the length is bounded by the array instead of
    // trusting a terminator.
    const char *card = reinterpret_cast<const char *>(caps.card);
    return CaptureNode{std::move(node), QString::fromUtf8(card, qstrnlen(card, sizeof caps.card))};
}

// Saturates where a plain cast would wrap: with a 64-bit long, 4294967301 becomes 2147483647 and
// not 5.
qint32 toInt32(long value)
{
    return static_cast<qint32>(std::clamp<long>(value, std::numeric_limits<qint32>::min(),
                                                std::numeric_limits<qint32>::max()));
}

} // namespace

// Fills in ids only; nothing is asked of the device until describeControls(). Inside this body
// `node`, `path` and `cardName` mean the parameters, which have already been moved from.
V4l2PropertyBackend::V4l2PropertyBackend(platform::V4l2Node node, QString path, QString cardName)
    : node(std::move(node)), path(std::move(path)), cardName(std::move(cardName))
{
    const auto cc = [](long id, quint32 valueId, quint32 autoId, bool log) {
        Property p;
        p.cameraControl = true;
        p.id = id;
        p.logExposure = log;
        p.value.id = valueId;
        p.autoMode.id = autoId;
        return p;
    };
    // An auto id of 0 marks a property without an automatic mode; describeControls() then skips
    // the auto query.
    const auto vpa = [](long id, quint32 valueId, quint32 autoId = 0) {
        Property p;
        p.id = id;
        p.value.id = valueId;
        p.autoMode.id = autoId;
        return p;
    };
    // Property ids are unique only within one interface: Exposure and Sharpness are both 4, so an
    // entry is identified by its cameraControl flag together with its id. Ids not listed here,
    // such as Pan or Hue, end as ResultNotImplemented in lookup(), or as ResultNoInterface when
    // their whole group is absent.
    properties = {
        cc(Uvc::Exposure, V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO, true),
        cc(Uvc::Focus, V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO, false),
        vpa(Uvc::Brightness, V4L2_CID_BRIGHTNESS),
        vpa(Uvc::Contrast, V4L2_CID_CONTRAST),
        vpa(Uvc::Sharpness, V4L2_CID_SHARPNESS),
        vpa(Uvc::Gamma, V4L2_CID_GAMMA),
        vpa(Uvc::WhiteBalance, V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE),
        vpa(Uvc::BacklightCompensation, V4L2_CID_BACKLIGHT_COMPENSATION),
        vpa(Uvc::Gain, V4L2_CID_GAIN),
    };
}

// Null when the path is not a capture node or the device vanishes while being described. A camera
// that lacks every listed control still opens; its properties then fail one by one in lookup().
std::unique_ptr<V4l2PropertyBackend>
V4l2PropertyBackend::openPath(std::shared_ptr<platform::V4l2Io> io, const QString &path)
{
    qDebug().noquote() << "UvcCameraControl: looking for DevicePath=" + path;
    std::optional<CaptureNode> found = openCaptureNode(io, path);
    if (!found)
        return nullptr;
    std::unique_ptr<V4l2PropertyBackend> backend(
        new V4l2PropertyBackend(std::move(found->node), path, found->card));
    if (!backend->describeControls())
        return nullptr;
    qDebug().noquote() << "UvcCameraControl:   → matched" << backend->cardName;
    return backend;
}

// Matches `name` as a case-insensitive part of the card name and takes the first matching node
// that can be described, so a camera unplugged during the scan gives way to the next match.
std::unique_ptr<V4l2PropertyBackend>
V4l2PropertyBackend::openName(std::shared_ptr<platform::V4l2Io> io, const QString &name)
{
    std::unique_ptr<V4l2PropertyBackend> chosen;
    int matches = 0;
    for (const QString &nodePath : io->videoNodes()) {
        std::optional<CaptureNode> found = openCaptureNode(io, nodePath);
        if (!found || !found->card.contains(name, Qt::CaseInsensitive))
            continue;
        ++matches;
        // The scan goes on after a choice so that `matches` covers every matching node and the
        // warning below can tell that the name was ambiguous.
        if (chosen)
            continue;
        std::unique_ptr<V4l2PropertyBackend> backend(
            new V4l2PropertyBackend(std::move(found->node), nodePath, found->card));
        if (backend->describeControls())
            chosen = std::move(backend);
    }
    if (matches > 1)
        qWarning().noquote() << QStringLiteral("UvcCameraControl: WARNING — name \"%1\" matches %2 "
                                               "cameras, picked the first. Use "
                                               "openByDevicePath() to disambiguate.")
                                    .arg(name)
                                    .arg(matches);
    return chosen;
}

// Only ENODEV aborts. Any other failure just leaves that control marked absent, so one missing
// control does not cost the camera the rest.
bool V4l2PropertyBackend::describeControls()
{
    for (Property &property : properties) {
        if (describe(property.value) == ENODEV)
            return false;
        if (property.autoMode.id != 0 && describe(property.autoMode) == ENODEV)
            return false;
    }
    return true;
}

int V4l2PropertyBackend::describe(Control &control)
{
    v4l2_queryctrl query{};
    query.id = control.id;
    const int error = node.ioctl(VIDIOC_QUERYCTRL, &query);
    // EINVAL is the normal answer for a control the device does not have, so it is not logged.
    if (error != 0 && error != EINVAL)
        qDebug().noquote() << QStringLiteral("UvcCameraControl: control 0x%1 not described on %2 "
                                             "(errno %3)")
                                  .arg(control.id, 8, 16, QLatin1Char('0'))
                                  .arg(cardName)
                                  .arg(error);
    // A disabled control counts as absent although the query succeeded; the return value is still
    // 0 then. The limits are filled in only for a present control.
    control.present = error == 0 && !(query.flags & V4L2_CTRL_FLAG_DISABLED);
    if (control.present) {
        control.min = query.minimum;
        control.max = query.maximum;
        control.step = query.step;
        control.defaultValue = query.default_value;
    }
    return error;
}

// Finds out which values switch the control to manual and to automatic. A control can be present
// without an automatic choice: autoOffered is then false, set() refuses automatic mode, yet still
// writes manualValue ahead of a manual value.
int V4l2PropertyBackend::describe(AutoControl &control)
{
    v4l2_queryctrl query{};
    query.id = control.id;
    const int error = node.ioctl(VIDIOC_QUERYCTRL, &query);
    control.present = error == 0 && !(query.flags & V4L2_CTRL_FLAG_DISABLED);
    if (!control.present)
        return error;
    if (query.type == V4L2_CTRL_TYPE_MENU) {
        // Aperture priority is what UVC cameras call "auto"; full auto where it is offered
        // instead.
        const auto offered = [&](qint32 index) {
            // Menus may have gaps, so an index within the limits must still be queried. With
            // limits 0 to 3 and only items 1 and 3 present, aperture priority (3) is found and
            // becomes the automatic value.
            if (index < query.minimum || index > query.maximum)
                return false;
            v4l2_querymenu item{};
            item.id = control.id;
            item.index = static_cast<quint32>(index);
            return node.ioctl(VIDIOC_QUERYMENU, &item) == 0;
        };
        // The exposure constants fit here because exposure mode is the only menu among the auto
        // controls in the table; focus and white balance use on/off switches and take the other
        // branch.
        control.manualValue = V4L2_EXPOSURE_MANUAL;
        control.autoOffered = true;
        if (offered(V4L2_EXPOSURE_APERTURE_PRIORITY))
            control.autoValue = V4L2_EXPOSURE_APERTURE_PRIORITY;
        else if (offered(V4L2_EXPOSURE_AUTO))
            control.autoValue = V4L2_EXPOSURE_AUTO;
        else
            control.autoOffered = false;
    } else {
        control.manualValue = 0;
        control.autoValue = 1;
        control.autoOffered = true;
    }
    return 0;
}

// A property without an auto control is always manual, whatever `value` is.
bool V4l2PropertyBackend::isManual(const AutoControl &control, qint32 value) const
{
    if (!control.present)
        return true;
    // The camera may be in a mode that set() never writes, so comparing with manualValue is not
    // enough. Shutter priority counts as manual because the exposure time is still the user's;
    // full auto and aperture priority do not.
    if (control.id == V4L2_CID_EXPOSURE_AUTO)
        return value == V4L2_EXPOSURE_MANUAL || value == V4L2_EXPOSURE_SHUTTER_PRIORITY;
    return value == control.manualValue;
}

// Sets `found` to the property when the device describes it; otherwise the failure code for a
// missing interface, an unknown property or one the device lacks.
V4l2PropertyBackend::HResult V4l2PropertyBackend::lookup(bool cameraControl, long id,
                                                         const Property *&found) const
{
    // The interface check comes first, so when a whole group is absent even an unlisted id reports
    // ResultNoInterface. `found` is left untouched on every failure, which is why callers start it
    // at null and test the pointer.
    if (!(cameraControl ? hasCameraControl() : hasVideoProcAmp()))
        return UvcCameraControl::ResultNoInterface;
    const auto property =
        std::find_if(properties.begin(), properties.end(), [&](const Property &p) {
            return p.cameraControl == cameraControl && p.id == id;
        });
    if (property == properties.end())
        return UvcCameraControl::ResultNotImplemented;
    if (!property->value.present)
        return UvcCameraControl::ResultNotFound;
    found = &*property;
    return UvcCameraControl::ResultOk;
}

// An interface exists here when at least one of its value controls is present; an auto control
// alone does not count.
bool V4l2PropertyBackend::hasCameraControl() const
{
    return std::any_of(properties.begin(), properties.end(),
                       [](const Property &p) { return p.cameraControl && p.value.present; });
}

bool V4l2PropertyBackend::hasVideoProcAmp() const
{
    return std::any_of(properties.begin(), properties.end(),
                       [](const Property &p) { return !p.cameraControl && p.value.present; });
}

// Reads the value and, where there is one, the mode in a single request. On failure `value` and
// `manual` keep what the caller put in.
V4l2PropertyBackend::HResult V4l2PropertyBackend::get(bool cameraControl, long id, long &value,
                                                      bool &manual)
{
    const Property *property = nullptr;
    const HResult found = lookup(cameraControl, id, property);
    if (!property)
        return found;

    v4l2_ext_control controls[2]{};
    quint32 count = 0;
    if (property->autoMode.present)
        controls[count++].id = property->autoMode.id;
    v4l2_ext_control &valueControl = controls[count++];
    valueControl.id = property->value.id;
    v4l2_ext_controls request{};
    // The class taken from the value control holds for the auto control too, since each pair in
    // the table belongs to one class. A new pair must keep to that.
    request.ctrl_class = V4L2_CTRL_ID2CLASS(property->value.id);
    request.count = count;
    request.controls = controls;
    const int error = node.ioctl(VIDIOC_G_EXT_CTRLS, &request);
    if (error != 0)
        return resultFromErrno(error);
    value = property->logExposure ? exposureFromV4l2(valueControl.value) : valueControl.value;
    // controls[0] is the mode only when an auto control is present; otherwise it is the value
    // itself and must not be read as a mode.
    manual = isManual(property->autoMode, property->autoMode.present ? controls[0].value : 0);
    return UvcCameraControl::ResultOk;
}

// In automatic mode only the auto control is sent and `value` is ignored. In manual mode the value
// is sent, preceded by the mode if there is an auto control, so the request is never empty.
V4l2PropertyBackend::HResult V4l2PropertyBackend::set(bool cameraControl, long id, long value,
                                                      bool manual)
{
    const Property *property = nullptr;
    const HResult found = lookup(cameraControl, id, property);
    if (!property)
        return found;
    const AutoControl &autoMode = property->autoMode;
    if (!manual && !(autoMode.present && autoMode.autoOffered))
        return UvcCameraControl::ResultInvalidArgument; // no automatic mode to switch to

    // The auto control goes first in the same request: a manual value is only taken once the
    // camera has left its automatic mode.
    v4l2_ext_control controls[2]{};
    quint32 count = 0;
    if (autoMode.present) {
        controls[count].id = autoMode.id;
        controls[count++].value = manual ? autoMode.manualValue : autoMode.autoValue;
    }
    if (manual) {
        const Control &control = property->value;
        qint32 written = toInt32(value);
        // Exposure is clamped after conversion because a whole log2 step can land outside the
        // device's limits: -1 means 5000, which a camera with a maximum of 3000 gets as 3000.
        // Other properties are only fitted to 32 bits and go to the driver as given.
        if (property->logExposure)
            written = static_cast<qint32>(
                std::clamp<qint64>(exposureToV4l2(toInt32(value)), control.min, control.max));
        controls[count].id = control.id;
        controls[count++].value = written;
    }
    v4l2_ext_controls request{};
    request.ctrl_class = V4L2_CTRL_ID2CLASS(property->value.id);
    request.count = count;
    request.controls = controls;
    return resultFromErrno(node.ioctl(VIDIOC_S_EXT_CTRLS, &request));
}

V4l2PropertyBackend::HResult V4l2PropertyBackend::range(bool cameraControl, long id,
                                                        PropertyRange &range)
{
    // Reset first, so a failed lookup leaves `valid` false instead of an old range.
    range = PropertyRange{};
    const Property *property = nullptr;
    const HResult found = lookup(cameraControl, id, property);
    if (!property)
        return found;
    const Control &control = property->value;
    if (property->logExposure) {
        // Rounded outwards, so the device's whole range is reachable; a value past its end is
        // capped by the clamp in set().
        range.min = exposureFromV4l2(control.min);
        // Rounding to the nearest step can fall short of the limit. A minimum of 4 rounds to -11,
        // which converts back to 5, so it moves to -12 (2). A maximum of 3000 rounds to -2 (2500)
        // and moves to -1 (5000). The ±40 bounds match the clamp in exposureToV4l2() and end the
        // loops where no step can reach the limit.
        while (range.min > -40 && exposureToV4l2(range.min) > control.min)
            --range.min;
        range.max = exposureFromV4l2(control.max);
        while (range.max < 40 && exposureToV4l2(range.max) < control.max)
            ++range.max;
        range.step = 1;
        range.defaultValue = exposureFromV4l2(control.defaultValue);
    } else {
        range.min = control.min;
        range.max = control.max;
        range.step = control.step;
        range.defaultValue = control.defaultValue;
    }
    range.capsFlags = UvcCameraControl::FlagManual;
    if (property->autoMode.present && property->autoMode.autoOffered)
        range.capsFlags |= UvcCameraControl::FlagAuto;
    range.valid = true;
    return UvcCameraControl::ResultOk;
}

V4l2PropertyBackend::HResult V4l2PropertyBackend::getVideoProcAmp(long property, long &value,
                                                                  bool &manual)
{
    return get(false, property, value, manual);
}

V4l2PropertyBackend::HResult V4l2PropertyBackend::setVideoProcAmp(long property, long value,
                                                                  bool manual)
{
    return set(false, property, value, manual);
}

V4l2PropertyBackend::HResult V4l2PropertyBackend::getVideoProcAmpRange(long property,
                                                                       PropertyRange &range)
{
    // `this->` is needed because the parameter `range` hides the method of that name.
    return this->range(false, property, range);
}

V4l2PropertyBackend::HResult V4l2PropertyBackend::getCameraControl(long property, long &value,
                                                                   bool &manual)
{
    return get(true, property, value, manual);
}

V4l2PropertyBackend::HResult V4l2PropertyBackend::setCameraControl(long property, long value,
                                                                   bool manual)
{
    return set(true, property, value, manual);
}

V4l2PropertyBackend::HResult V4l2PropertyBackend::getCameraControlRange(long property,
                                                                        PropertyRange &range)
{
    return this->range(true, property, range);
}

// One second is 10000 units, so -6 gives 10000 / 64 = 156.25, rounded to 156. The clamp also keeps
// the result within 64 bits. Very short times round to 0, from -15 downwards.
qint64 V4l2PropertyBackend::exposureToV4l2(int log2Seconds)
{
    // Beyond ±40 octaves the value is clamped by the device range anyway.
    return std::llround(std::ldexp(10000.0, std::clamp(log2Seconds, -40, 40)));
}

// Rounds to the nearest power of two: 156 gives -6 again. Zero and negative input count as 1,
// since they have no logarithm, and give -13.
int V4l2PropertyBackend::exposureFromV4l2(qint64 hundredMicroseconds)
{
    return static_cast<int>(
        std::lround(std::log2(std::max<qint64>(hundredMicroseconds, 1) / 10000.0)));
}

// ENODEV gets its own code so that a lost device can be told from a refused request. Other errors
// keep the top bit set and are thus negative: EINVAL (22) becomes 0xA0000016.
V4l2PropertyBackend::HResult V4l2PropertyBackend::resultFromErrno(int error)
{
    if (error == 0)
        return UvcCameraControl::ResultOk;
    if (error == ENODEV)
        return UvcCameraControl::ResultDeviceGone;
    // A customer-range failure code that carries the errno, so log lines still name it.
    return static_cast<HResult>(0xA0000000u | (static_cast<quint32>(error) & 0xFFFFu));
}

// Passes on null when nothing matched, as BackendFactory expects; `io` has to be bound by the
// caller to fit that signature.
std::unique_ptr<UvcCameraControl::PropertyBackend>
createV4l2Backend(const QString &key, bool byPath, std::shared_ptr<platform::V4l2Io> io)
{
    if (byPath)
        return V4l2PropertyBackend::openPath(std::move(io), key);
    return V4l2PropertyBackend::openName(std::move(io), key);
}
