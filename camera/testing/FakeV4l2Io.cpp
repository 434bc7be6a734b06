#include "camera/testing/FakeV4l2Io.h"

#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>

FakeV4l2Io::Node FakeV4l2Io::uvcMicroscope(const QString &card)
{
    Node node;
    node.card = card;
    const auto integer = [](qint32 min, qint32 max, qint32 def) {
        Control c;
        c.min = min;
        c.max = max;
        c.defaultValue = def;
        c.value = def;
        return c;
    };
    Control exposureAuto;
    exposureAuto.type = V4L2_CTRL_TYPE_MENU;
    exposureAuto.min = 0;
    exposureAuto.max = 3;
    // The camera starts in automatic exposure, so a manual exposure needs this menu switched as
    // well.
    exposureAuto.defaultValue = exposureAuto.value = V4L2_EXPOSURE_APERTURE_PRIORITY;
    // The range 0 to 3 has holes: only manual (1) and aperture priority (3) are offered. A client
    // has to probe the items with VIDIOC_QUERYMENU rather than rely on the range.
    exposureAuto.menuItems = {V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY};
    Control whiteBalanceAuto;
    whiteBalanceAuto.type = V4L2_CTRL_TYPE_BOOLEAN;
    whiteBalanceAuto.max = 1;
    whiteBalanceAuto.defaultValue = whiteBalanceAuto.value = 1;
    node.controls.insert(V4L2_CID_EXPOSURE_AUTO, exposureAuto);
    // In units of 100 us: the default 156 is 15.6 ms, close to 1/64 s, and the maximum 2047 is
    // 204.7 ms.
    node.controls.insert(V4L2_CID_EXPOSURE_ABSOLUTE, integer(3, 2047, 156));
    node.controls.insert(V4L2_CID_AUTO_WHITE_BALANCE, whiteBalanceAuto);
    node.controls.insert(V4L2_CID_WHITE_BALANCE_TEMPERATURE, integer(2800, 6500, 4600));
    node.controls.insert(V4L2_CID_BRIGHTNESS, integer(-64, 64, 0));
    node.controls.insert(V4L2_CID_CONTRAST, integer(0, 100, 50));
    node.controls.insert(V4L2_CID_SHARPNESS, integer(0, 100, 50));
    node.controls.insert(V4L2_CID_GAMMA, integer(72, 500, 100));
    node.controls.insert(V4L2_CID_BACKLIGHT_COMPENSATION, integer(0, 2, 1));
    node.controls.insert(V4L2_CID_GAIN, integer(0, 100, 0));
    return node;
}

FakeV4l2Io::Node FakeV4l2Io::metadataNode(const QString &card)
{
    Node node;
    node.card = card;
    // Has no video capture capability of its own, so code looking for a capture node must pass
    // over it although it carries the same card name.
    node.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    return node;
}

QStringList FakeV4l2Io::videoNodes()
{
    // Numeric order of the node number, as the system layer gives it.
    static const QRegularExpression number(QStringLiteral("(\\d+)$"));
    QStringList paths = nodes.keys();
    // Compares numbers, not text, so /dev/video2 comes before /dev/video10. A path without
    // trailing digits counts as 0.
    std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) {
        return number.match(a).captured(1).toInt() < number.match(b).captured(1).toInt();
    });
    return paths;
}

int FakeV4l2Io::openNode(const QString &path)
{
    // Runs before the lookup, so the hook can still add, remove or alter the node about to be
    // opened.
    if (onOpen)
        onOpen();
    const auto found = nodes.constFind(path);
    if (found == nodes.cend())
        return -ENOENT;
    if (found->openErrno != 0)
        return -found->openErrno;
    ++openCount;
    // Numbers count upward and are not handed out again after a close, so a stale descriptor is
    // answered with EBADF instead of reaching another node.
    const int fd = nextFd++;
    openFds.insert(fd, path);
    return fd;
}

void FakeV4l2Io::closeNode(int fd)
{
    // Only a descriptor that was open counts, so closing one twice does not raise the count.
    if (openFds.remove(fd))
        ++closeCount;
}

qint32 FakeV4l2Io::value(const QString &path, quint32 id) const
{
    // An unknown path or control gives the value of a default-constructed control, not an error.
    return nodes.value(path).controls.value(id).value;
}

int FakeV4l2Io::ioctl(int fd, unsigned long request, void *arg)
{
    ioctls.append(request);
    if (delayMs > 0)
        QThread::msleep(static_cast<unsigned long>(delayMs));
    const auto open = openFds.constFind(fd);
    if (open == openFds.cend())
        return EBADF;
    // Looked up by path on each call: removing a node from the table while it is open acts like an
    // unplug, and its descriptors then get ENODEV.
    auto node = nodes.find(*open);
    if (node == nodes.end())
        return ENODEV;
    // Copied before the handlers run, so for a read the record holds the values the caller passed
    // in, not the results.
    if (request == VIDIOC_G_EXT_CTRLS || request == VIDIOC_S_EXT_CTRLS) {
        const auto *ext = static_cast<const v4l2_ext_controls *>(arg);
        ExtRequest record{request, ext->ctrl_class, {}};
        for (quint32 i = 0; i < ext->count; ++i)
            record.controls.append({quint32(ext->controls[i].id), qint32(ext->controls[i].value)});
        extRequests.append(record);
    }
    // A forced error applies to all requests of this code and skips the handler, so no control
    // changes. The value 0 means none is forced.
    if (const int forced = failWith.value(request, 0))
        return forced;
    switch (request) {
    case VIDIOC_QUERYCAP:
        return querycap(*node, static_cast<v4l2_capability *>(arg));
    case VIDIOC_QUERYCTRL:
        return queryctrl(*node, static_cast<v4l2_queryctrl *>(arg));
    case VIDIOC_QUERYMENU:
        return querymenu(*node, static_cast<v4l2_querymenu *>(arg));
    case VIDIOC_G_EXT_CTRLS:
        return getControls(*node, static_cast<v4l2_ext_controls *>(arg));
    case VIDIOC_S_EXT_CTRLS:
        return setControls(*node, static_cast<v4l2_ext_controls *>(arg));
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_REQBUFS:
        return 0; // a free node keeps its format and has no buffers to release
    default:
        return ENOTTY;
    }
}

int FakeV4l2Io::querycap(Node &node, v4l2_capability *caps)
{
    *caps = {};
    // Cut by bytes to leave room for the terminating zero, which the cleared structure already
    // supplies: the 32-byte field takes at most 31 bytes of the name.
    const QByteArray card = node.card.toUtf8().left(sizeof caps->card - 1);
    std::memcpy(caps->card, card.constData(), size_t(card.size()));
    // Nine bytes are the eight letters and the terminating zero.
    std::memcpy(caps->driver, "uvcvideo", 9);
    caps->device_caps = node.deviceCaps;
    // As in V4L2, capabilities describes the whole device and device_caps this node alone. A
    // metadata node therefore shows video capture here too, and only device_caps tells the two
    // apart.
    caps->capabilities =
        node.deviceCaps | V4L2_CAP_DEVICE_CAPS | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE;
    return 0;
}

int FakeV4l2Io::queryctrl(Node &node, v4l2_queryctrl *query)
{
    // Only exact ids match. A disabled control is still described, with its flag set, while
    // reading or writing it fails.
    const auto found = node.controls.constFind(query->id);
    if (found == node.controls.cend())
        return EINVAL;
    query->type = found->type;
    query->minimum = found->min;
    query->maximum = found->max;
    query->step = found->step;
    query->default_value = found->defaultValue;
    query->flags = found->flags;
    return 0;
}

int FakeV4l2Io::querymenu(Node &node, v4l2_querymenu *item)
{
    const auto found = node.controls.constFind(item->id);
    if (found == node.controls.cend() || found->type != V4L2_CTRL_TYPE_MENU)
        return EINVAL;
    return found->menuItems.contains(qint32(item->index)) ? 0 : EINVAL;
}

int FakeV4l2Io::getControls(Node &node, v4l2_ext_controls *request)
{
    // The whole request is checked before a value is filled in, so a failed read leaves the
    // caller's values as they were.
    for (quint32 i = 0; i < request->count; ++i) {
        const auto found = node.controls.constFind(quint32(request->controls[i].id));
        if (found == node.controls.cend() || (found->flags & V4L2_CTRL_FLAG_DISABLED)) {
            request->error_idx = i;
            return EINVAL;
        }
        // One request cannot mix classes: exposure and its automatic mode are both camera-class
        // controls, while white balance belongs to the user class and needs a request of its own.
        if (V4L2_CTRL_ID2CLASS(request->controls[i].id) != request->ctrl_class)
            return EINVAL;
    }
    for (quint32 i = 0; i < request->count; ++i)
        request->controls[i].value = node.controls.value(quint32(request->controls[i].id)).value;
    return 0;
}

int FakeV4l2Io::setControls(Node &node, v4l2_ext_controls *request)
{
    // Validated as a whole first, then applied in order, as the kernel does.
    for (quint32 i = 0; i < request->count; ++i) {
        const auto found = node.controls.constFind(quint32(request->controls[i].id));
        if (found == node.controls.cend() || (found->flags & V4L2_CTRL_FLAG_DISABLED) ||
            V4L2_CTRL_ID2CLASS(request->controls[i].id) != request->ctrl_class) {
            request->error_idx = i;
            return EINVAL;
        }
        // A menu value that is not offered is refused, not moved to a neighbour: 2 for the
        // exposure menu lies within 0 to 3 but gives EINVAL.
        if (found->type == V4L2_CTRL_TYPE_MENU &&
            !found->menuItems.contains(qint32(request->controls[i].value)))
            return EINVAL;
    }
    for (quint32 i = 0; i < request->count; ++i) {
        Control &control = node.controls[quint32(request->controls[i].id)];
        // Out-of-range values are clamped, not refused: a brightness of 100 is stored as 64. The
        // request keeps the 100, so the caller sees the stored value only by reading it back.
        control.value = std::clamp(qint32(request->controls[i].value), control.min, control.max);
    }
    return 0;
}
