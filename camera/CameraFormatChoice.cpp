/*
 * Chooses a camera mode by size, compression and frame rate. Qt formats are first reduced to plain
 * records in the same order, the choice is made on those as an index, and the index is then
 * applied to the original list, so the order must not change in between. pickCameraFormat holds
 * the actual ranking; the start-up choice calls it for 1920x1080 and, if the result is not good
 * enough, for 1280x720.
 */
#include "camera/CameraFormatChoice.h"

namespace {

constexpr float minimumMjpegRate = 25.0f;

const QSize fullHd(1920, 1080);
const QSize hd(1280, 720);

} // namespace

CameraFormatInfo cameraFormatInfo(const QCameraFormat &format)
{
    if (format.isNull())
        return {};
    return {format.resolution(), format.pixelFormat(), format.minFrameRate(),
            format.maxFrameRate()};
}

QList<CameraFormatInfo> cameraFormatInfos(const QList<QCameraFormat> &formats)
{
    QList<CameraFormatInfo> infos;
    infos.reserve(formats.size());
    for (const QCameraFormat &format : formats)
        infos.append(cameraFormatInfo(format));
    return infos;
}

int pickCameraFormat(const QList<CameraFormatInfo> &formats, QSize target)
{
    if (formats.isEmpty())
        return -1;
    int bestMjpeg = -1;
    float bestMjpegRate = 0.0f;
    int bestAny = -1;
    float bestAnyRate = 0.0f;
    // Strict comparison: the earlier of two equal rates wins, and a mode reporting 0 fps is never
    // taken here. At the target size, MJPEG at 30 beats raw at 60, but MJPEG at 20 loses to it.
    for (int i = 0; i < formats.size(); ++i) {
        const CameraFormatInfo &format = formats[i];
        if (format.resolution != target)
            continue;
        if (format.pixelFormat == QVideoFrameFormat::Format_Jpeg &&
            format.maxFrameRate > bestMjpegRate) {
            bestMjpeg = i;
            bestMjpegRate = format.maxFrameRate;
        }
        if (format.maxFrameRate > bestAnyRate) {
            bestAny = i;
            bestAnyRate = format.maxFrameRate;
        }
    }
    if (bestMjpeg >= 0 && bestMjpegRate >= minimumMjpegRate)
        return bestMjpeg;
    if (bestAny >= 0)
        return bestAny;

    int fastest = 0;
    for (int i = 1; i < formats.size(); ++i) {
        if (formats[i].maxFrameRate > formats[fastest].maxFrameRate)
            fastest = i;
    }
    return fastest;
}

int preferredStartupFormatIndex(const QList<CameraFormatInfo> &formats)
{
    if (formats.isEmpty())
        return -1;
    const int full = pickCameraFormat(formats, fullHd);
    const CameraFormatInfo &picked = formats[full];
    // The pick may be a slow or raw mode, or another size altogether, so it is checked again. With
    // only raw 1080p at 5 fps and MJPEG 720p at 30, the second call returns the 720p one.
    if (picked.resolution == fullHd && picked.pixelFormat == QVideoFrameFormat::Format_Jpeg &&
        picked.maxFrameRate >= minimumMjpegRate) {
        return full;
    }
    return pickCameraFormat(formats, hd);
}

QCameraFormat formatForResolution(const QList<QCameraFormat> &formats, QSize size)
{
    const int index = pickCameraFormat(cameraFormatInfos(formats), size);
    return index < 0 ? QCameraFormat() : formats[index];
}

QCameraFormat preferredStartupFormat(const QCameraDevice &device)
{
    const QList<QCameraFormat> formats = device.videoFormats();
    const int index = preferredStartupFormatIndex(cameraFormatInfos(formats));
    return index < 0 ? QCameraFormat() : formats[index];
}
