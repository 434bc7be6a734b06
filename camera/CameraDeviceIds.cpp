/*
 * Finds a camera's USB vendor and product ids, first from vid_ and pid_ marks in the device id
 * text and, when neither is there, from the platform's lookup of the video node.
 */
#include "camera/CameraDeviceIds.h"

#include "platform/UsbDeviceIds.h"

#include <QRegularExpression>

namespace {

QString firstHexGroup(const QRegularExpression &pattern, const QString &text)
{
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1).toUpper() : QString();
}

} // namespace

QPair<QString, QString> parseVidPid(const QString &cameraId)
{
    if (cameraId.isEmpty())
        return {};
    static const QRegularExpression vendor(QStringLiteral("vid_([0-9a-fA-F]{4})"));
    static const QRegularExpression product(QStringLiteral("pid_([0-9a-fA-F]{4})"));
    // Searched separately, so either half can be empty; "vid_12ab" alone gives "12AB" and an empty
    // product.
    return {firstHexGroup(vendor, cameraId), firstHexGroup(product, cameraId)};
}

QPair<QString, QString> cameraUsbIds(const QString &cameraId)
{
    const QPair<QString, QString> fromId = parseVidPid(cameraId);
    // One id found is enough to skip the lookup.
    if (!fromId.first.isEmpty() || !fromId.second.isEmpty())
        return fromId;
    const platform::UsbIds ids = platform::usbIdsOfVideoNode(cameraId);
    return {ids.vendorId, ids.productId};
}
