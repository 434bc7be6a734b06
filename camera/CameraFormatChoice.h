#pragma once

#include <QCameraDevice>
#include <QCameraFormat>
#include <QList>
#include <QSize>
#include <QVideoFrameFormat>

// One camera mode reduced to what the choice looks at. A default record is the null format.
struct CameraFormatInfo
{
    QSize resolution;
    QVideoFrameFormat::PixelFormat pixelFormat = QVideoFrameFormat::Format_Invalid;
    float minFrameRate = 0.0f;
    float maxFrameRate = 0.0f;

    bool isNull() const
    {
        return pixelFormat == QVideoFrameFormat::Format_Invalid && !resolution.isValid();
    }
    friend bool operator==(const CameraFormatInfo &, const CameraFormatInfo &) = default;
};

CameraFormatInfo cameraFormatInfo(const QCameraFormat &format);
QList<CameraFormatInfo> cameraFormatInfos(const QList<QCameraFormat> &formats);

// Index of the format to use for `target`: motion-JPEG at the target size when it runs at 25 fps
// or more, else the fastest mode of that size, else the fastest mode overall (the first one when
// none reports a rate above the first's). -1 only for an empty list.
int pickCameraFormat(const QList<CameraFormatInfo> &formats, QSize target);

// The start-up mode: 1920x1080 motion-JPEG at 25 fps or more, else the pick for 1280x720.
// -1 only for an empty list.
int preferredStartupFormatIndex(const QList<CameraFormatInfo> &formats);

// The same over Qt's own types; a null format only when the device lists none.
QCameraFormat formatForResolution(const QList<QCameraFormat> &formats, QSize size);
QCameraFormat preferredStartupFormat(const QCameraDevice &device);
