/*
 * Checks how a capture mode is picked from the modes a camera offers, and how USB ids are read
 * from a device id. The pickers return an index into the given list, or -1 when it is empty, so
 * the order of modes in each case matters. Ties go to the earlier mode.
 */
#include "camera/CameraDeviceIds.h"
#include "camera/CameraFormatChoice.h"

#include <gtest/gtest.h>

namespace {

using PF = QVideoFrameFormat::PixelFormat;
constexpr PF Mjpeg = QVideoFrameFormat::Format_Jpeg;
constexpr PF Yuyv = QVideoFrameFormat::Format_YUYV;
constexpr PF Nv12 = QVideoFrameFormat::Format_NV12;

// The minimum rate is 5 or the maximum if that is lower, so the range stays valid: 30 gives 5 to
// 30, and 0 gives 0 to 0.
CameraFormatInfo mode(int w, int h, PF pf, float maxFps)
{
    return {QSize(w, h), pf, std::min(maxFps, 5.0f), maxFps};
}

struct PickCase
{
    const char *name;
    QList<CameraFormatInfo> formats;
    int startup; // preferredStartupFormatIndex
};

TEST(CameraFormatChoice, StartupFormat)
{
    // MJPEG counts as fast enough from 25 fps, first at 1080p and then at 720p. In the third case
    // 1080p has 20 and 720p MJPEG has 10, so both fail and the fastest 720p mode, YUYV at 30, wins
    // at index 1.
    const PickCase cases[] = {
        {"1080p MJPEG at 15 and 30: the 30",
         {mode(1920, 1080, Mjpeg, 15), mode(1920, 1080, Mjpeg, 30), mode(1280, 720, Mjpeg, 30)},
         1},
        {"1080p only uncompressed at 5: 720p MJPEG",
         {mode(1920, 1080, Yuyv, 5), mode(1280, 720, Yuyv, 10), mode(1280, 720, Mjpeg, 30)},
         2},
        {"720p MJPEG too slow: the fastest 720p, YUYV",
         {mode(1280, 720, Mjpeg, 10), mode(1280, 720, Yuyv, 30), mode(1920, 1080, Mjpeg, 20)},
         1},
        {"1080p MJPEG at exactly 25 is enough",
         {mode(1280, 720, Mjpeg, 30), mode(1920, 1080, Mjpeg, 25)},
         1},
        {"neither size: fastest overall",
         {mode(640, 480, Yuyv, 15), mode(800, 600, Mjpeg, 30), mode(320, 240, Yuyv, 30)},
         1},
        {"all rates 0: the first", {mode(640, 480, Yuyv, 0), mode(1280, 720, Nv12, 0)}, 0},
        {"equal rates at the target: the first",
         {mode(1280, 720, Yuyv, 30), mode(1280, 720, Nv12, 30)},
         0},
        {"no formats", {}, -1},
    };
    for (const PickCase &c : cases)
        EXPECT_EQ(preferredStartupFormatIndex(c.formats), c.startup) << c.name;
}

TEST(CameraFormatChoice, PickForSize)
{
    const QList<CameraFormatInfo> formats = {mode(1280, 720, Mjpeg, 24), mode(1280, 720, Nv12, 30),
                                             mode(640, 480, Yuyv, 60), mode(1280, 720, Mjpeg, 25)};
    // Index 3 wins with 25 fps although NV12 reaches 30, because MJPEG that is fast enough goes
    // before raw speed.
    EXPECT_EQ(pickCameraFormat(formats, QSize(1280, 720)), 3); // MJPEG at >= 25 first
    EXPECT_EQ(pickCameraFormat(formats, QSize(640, 480)), 2);
    EXPECT_EQ(pickCameraFormat(formats, QSize(1024, 768)), 2);           // lacking: fastest overall
    // Only the first two modes are left here, so the 30 fps NV12 mode is taken.
    EXPECT_EQ(pickCameraFormat(formats.mid(0, 2), QSize(1280, 720)), 1); // MJPEG 24 too slow
    EXPECT_EQ(pickCameraFormat({}, QSize(1280, 720)), -1);
}

TEST(CameraFormatChoice, QtTypesWithoutFormatsGiveNull)
{
    EXPECT_TRUE(preferredStartupFormat(QCameraDevice()).isNull());
    EXPECT_TRUE(formatForResolution({}, QSize(1920, 1080)).isNull());
    EXPECT_TRUE(cameraFormatInfo(QCameraFormat()).isNull());
}

TEST(ParseVidPid, MarkersLowerCaseDigitsEitherCase)
{
    using Ids = QPair<QString, QString>;
    EXPECT_EQ(parseVidPid(R"(\\?\usb#vid_046d&pid_085e&mi_00#6&1f2b&0&0000#{65e8773d})"),
              Ids("046D", "085E"));
    // The letters are raised to capitals, and a product id of only two digits is dropped without
    // losing the vendor id.
    EXPECT_EQ(parseVidPid("usb#vid_0AbC&pid_12"), Ids("0ABC", ""));
    // The markers themselves must be in lower case, so this id gives two empty strings.
    EXPECT_EQ(parseVidPid("USB#VID_046D&PID_085E"), Ids("", ""));
    EXPECT_EQ(parseVidPid(""), Ids("", ""));
    EXPECT_EQ(parseVidPid("/dev/video0"), Ids("", ""));
    EXPECT_EQ(cameraUsbIds("usb#vid_046d&pid_085e"), Ids("046D", "085E"));
}

} // namespace
