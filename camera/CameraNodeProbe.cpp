/*
 * Looks a camera up directly at the V4L2 layer: which node belongs to it, and whether that node
 * can be opened and used. Calls on the I/O layer are judged by errno, and openNode hands back
 * either a descriptor or the negated errno, hence the -fd at its callers. A probe goes from open
 * to format to buffers and ends at the first answer that shows the node refused, gone or busy;
 * Free is what remains when none of them did.
 */
#include "camera/CameraNodeProbe.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

bool isRefusal(int error)
{
    return error == EACCES || error == EPERM;
}

bool isGone(int error)
{
    return error == ENOENT || error == ENODEV || error == ENXIO;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

CameraNodeVerdict verdict(CameraNodeState state, const QString &path, const QString &detail)
{
    return {state, path, detail};
}

bool isCaptureNode(const platform::V4l2Node &node, const QString &card)
{
    v4l2_capability caps{};
    if (node.ioctl(VIDIOC_QUERYCAP, &caps) != 0)
        return false;
    // The capabilities field describes the whole physical device, device_caps only this node. A
    // webcam's metadata node can thus show capture in the first but not in the second, and must
    // not be taken for the picture node.
    const quint32 deviceCaps =
        (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    // The card name is a fixed-size array, so the length is bounded by the array in case the
    // terminator is absent.
    const char *name = reinterpret_cast<const char *>(caps.card);
    return (deviceCaps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) &&
           QString::fromUtf8(name, qstrnlen(name, sizeof caps.card)) == card;
}

QString findNodeByCard(platform::V4l2Io &io, const std::shared_ptr<platform::V4l2Io> &owner,
                       const QString &card)
{
    // Kept only as a fallback: a later node whose card matches still wins over the first refused
    // one.
    QString refused;
    for (const QString &path : io.videoNodes()) {
        const int fd = io.openNode(path);
        if (fd < 0) {
            if (isRefusal(-fd) && refused.isEmpty())
                refused = path;
            continue;
        }
        if (isCaptureNode(platform::V4l2Node(owner, fd), card))
            return path;
    }
    return refused;
}

// A layer that only borrows `io`: the probe's nodes close through it, it is not owned here.
std::shared_ptr<platform::V4l2Io> borrowed(platform::V4l2Io &io)
{
    return std::shared_ptr<platform::V4l2Io>(&io, [](platform::V4l2Io *) {});
}

// What an ioctl's error says of the node, if anything: busy, or gone.
std::optional<CameraNodeVerdict> refusal(int error, const QString &path, const char *call)
{
    if (error == EBUSY)
        return verdict(CameraNodeState::Busy, path,
                       QStringLiteral("Device '%1' is busy (%2: %3)")
                           .arg(path, QLatin1String(call), errnoText(error)));
    // Other errors, and 0, give no verdict, so the caller goes on to its next check.
    if (isGone(error))
        return verdict(CameraNodeState::Gone, path,
                       QStringLiteral("%1: %2").arg(path, errnoText(error)));
    return std::nullopt;
}

// EBUSY on setting the format it already has, or on releasing buffers: someone streams.
CameraNodeVerdict probeOpenNode(const platform::V4l2Node &node, const QString &path)
{
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int error = node.ioctl(VIDIOC_G_FMT, &format);
    // Writing back the format just read leaves the camera's mode as it was, while a driver that is
    // streaming for someone else still answers EBUSY.
    if (error == 0)
        error = node.ioctl(VIDIOC_S_FMT, &format);
    if (const auto refused = refusal(error, path, "VIDIOC_S_FMT"))
        return *refused;
    // The count stays 0 from the initialiser, which asks the driver to release buffers rather than
    // allocate them, so the probe leaves nothing behind on the node.
    v4l2_requestbuffers buffers{};
    buffers.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffers.memory = V4L2_MEMORY_MMAP;
    if (const auto refused = refusal(node.ioctl(VIDIOC_REQBUFS, &buffers), path, "VIDIOC_REQBUFS"))
        return *refused;
    return verdict(CameraNodeState::Free, path, {});
}

} // namespace

QString findCameraNode(platform::V4l2Io &io, const QString &cameraId, const QString &description)
{
    // A path is returned without opening it; a node that has vanished shows up later, in
    // probeCameraNode.
    if (cameraId.startsWith(QLatin1String("/dev/")))
        return cameraId;
    return findNodeByCard(io, borrowed(io), description);
}

CameraNodeVerdict probeCameraNode(platform::V4l2Io &io, const QString &path)
{
    if (path.isEmpty())
        return {};
    const std::shared_ptr<platform::V4l2Io> owner = borrowed(io);
    const int fd = io.openNode(path);
    if (fd < 0) {
        const int error = -fd;
        if (isGone(error))
            return verdict(
                CameraNodeState::Gone, path,
                QStringLiteral("Cannot open device '%1': %2").arg(path, errnoText(error)));
        if (isRefusal(error))
            return verdict(CameraNodeState::AccessRefused, path,
                           QStringLiteral("Permission denied: cannot open '%1' (%2)")
                               .arg(path, errnoText(error)));
        return verdict(CameraNodeState::Unknown, path,
                       QStringLiteral("Cannot open device '%1': %2").arg(path, errnoText(error)));
    }
    return probeOpenNode(platform::V4l2Node(owner, fd), path);
}

QStringList refusedVideoNodes(platform::V4l2Io &io)
{
    QStringList refused;
    for (const QString &path : io.videoNodes()) {
        const int fd = io.openNode(path);
        // The open itself was the test, so the descriptor is given back at once.
        if (fd >= 0)
            io.closeNode(fd);
        else if (isRefusal(-fd))
            refused.append(path);
    }
    return refused;
}
