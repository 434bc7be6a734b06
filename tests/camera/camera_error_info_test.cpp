/*
 * Pins down how a camera failure becomes text for the operator. A raw error is first classified
 * into a kind and message from the privacy consent, the device's presence and the words in the
 * system text; the kind then selects the log name, and the guidance adds details and hints. The
 * kind travels as a plain int, so values outside the enum are tested as well. Some hints and
 * messages depend on the platform, and the last tests are built only outside Windows.
 */
#include "camera/CameraErrorInfo.h"
#include "platform/PlatformAdvice.h"

#include <QCamera>

#include <gtest/gtest.h>

namespace {

// The literal texts fix the exact wording shown to the operator, while the two taken from platform
// functions may differ between systems.
const QString busy = "Не удалось запустить камеру: сейчас её использует другая программа.";
const QString access = platform::cameraAccessBlockedMessage();
const QString unknown = platform::cameraUnknownStartMessage();
const QString privacy = "Не удалось запустить камеру: доступ к камере отключён в настройках "
                        "конфиденциальности Windows.";
const QString disconnected = "Не удалось запустить камеру: USB-камера отключена или не обнаружена.";

// The detail expected when the system text is no use: the numeric error code is named in its
// place.
QString unreadableDetail(int code)
{
    return QStringLiteral("QCamera::Error=%1 (нечитаемый или пустой системный текст ошибки ОС)")
        .arg(code);
}

// The text, presence and consent are the inputs; the kind and message are what must come out.
struct ClassifyCase
{
    const char *name;
    QString text;
    bool present;
    CameraConsent consent;
    CameraErrorKind kind;
    QString message;
};

TEST(ClassifyCameraError, ConsentThenPresenceThenKeywordsInOrder)
{
    // The rows show which rule wins when several apply. The first has busy text, an absent device
    // and denied consent, and consent decides. The second differs only in consent, and absence
    // decides. Once the device is present and consent is not denied, the words in the text count.
    // "Access failed: device in use" matches both keyword groups and comes out as busy, so that
    // group is tried first. Garbled text counts as blocked access, but empty text is unknown.
    const ClassifyCase cases[] = {
        {"deny beats busy text and absence", "Device '/dev/video0' is busy", false,
         CameraConsent::Deny, CameraErrorKind::WindowsPrivacyBlocked, privacy},
        {"absent device even when the text says busy", "Device '/dev/video0' is busy", false,
         CameraConsent::Unknown, CameraErrorKind::DeviceDisconnected, disconnected},
        {"GStreamer busy device", "Device '/dev/video0' is busy", true, CameraConsent::Unknown,
         CameraErrorKind::DeviceBusy, busy},
        {"GStreamer permission denied",
         "Could not open device '/dev/video0' for reading and writing.: Permission denied", true,
         CameraConsent::Unknown, CameraErrorKind::AccessBlockedOrDenied, access},
        {"busy in capitals", "DEVICE BUSY", true, CameraConsent::Allow, CameraErrorKind::DeviceBusy,
         busy},
        {"busy is checked before access", "Access failed: device in use", true,
         CameraConsent::Unknown, CameraErrorKind::DeviceBusy, busy},
        {"Media Foundation busy code", "MF error 0xC00D3704", true, CameraConsent::Unknown,
         CameraErrorKind::DeviceBusy, busy},
        {"Russian busy", "Устройство используется другим приложением", true, CameraConsent::Unknown,
         CameraErrorKind::DeviceBusy, busy},
        {"English access denied", "Access is denied.", true, CameraConsent::Unknown,
         CameraErrorKind::AccessBlockedOrDenied, access},
        {"Russian stem запрещ", "Операция Запрещена политикой", true, CameraConsent::Unknown,
         CameraErrorKind::AccessBlockedOrDenied, access},
        {"garbled text without keyword", "?????? ??????", true, CameraConsent::Unknown,
         CameraErrorKind::AccessBlockedOrDenied, access},
        {"replacement character", QString("Ошибка \uFFFD\uFFFD"), true, CameraConsent::Unknown,
         CameraErrorKind::AccessBlockedOrDenied, access},
        {"other text", "Failed to configure the pipeline", true, CameraConsent::Unknown,
         CameraErrorKind::Unknown, unknown},
        {"empty text", "", true, CameraConsent::Allow, CameraErrorKind::Unknown, unknown},
    };
    for (const ClassifyCase &c : cases) {
        // The error code and camera name are the same for each row, so the differences in kind
        // come from the other three arguments.
        const CameraErrorInfo info =
            classifyCameraError(QCamera::CameraError, c.text, c.present, c.consent, "Cam X");
        EXPECT_EQ(info.kind, int(c.kind)) << c.name;
        EXPECT_EQ(info.message, c.message) << c.name;
        EXPECT_EQ(info.cameraName, "Cam X") << c.name;
    }
}

TEST(ClassifyCameraError, DetailIsTheSanitisedTextOrNamesTheCode)
{
    // Outer spaces and the control character are removed, which leaves just "Device busy".
    EXPECT_EQ(classifyCameraError(1, "  Device busy\x01 ", true, CameraConsent::Unknown, "")
                  .technicalDetail,
              "Device busy");
    // Three forms of unreadable text: empty, question marks only, and a replacement character
    // among normal letters. Each is dropped whole, so even the readable "a" and "b" don't appear.
    for (const QString &unreadable : {QString(), QString("???? ????"), QString("a\uFFFDb")}) {
        const CameraErrorInfo info =
            classifyCameraError(1, unreadable, true, CameraConsent::Unknown, "");
        EXPECT_EQ(info.technicalDetail, unreadableDetail(1)) << unreadable.toStdString();
    }
    // The fallback repeats the code it was given, here 0, and neither denied consent nor an absent
    // device changes it.
    EXPECT_EQ(classifyCameraError(0, "", false, CameraConsent::Deny, "").technicalDetail,
              unreadableDetail(0));
}

TEST(CameraErrorKindName, EveryKindAndOutOfRange)
{
    // The position in this list is the numeric value of the kind, so reordering the enum or adding
    // to its middle breaks the test.
    const char *names[] = {
        "no_camera_selected", "windows_privacy_blocked", "access_blocked_or_denied",
        "device_busy",        "device_disconnected",     "start_timeout",
        "no_frames_received", "stream_stalled",          "unknown"};
    for (int kind = 0; kind <= 8; ++kind)
        EXPECT_EQ(cameraErrorKindName(kind), names[kind]);
    // Values just past either end, 9 and -1, fall back to the name of kind 8, which is also the
    // default of a new CameraErrorInfo.
    EXPECT_EQ(cameraErrorKindName(9), "unknown");
    EXPECT_EQ(cameraErrorKindName(-1), "unknown");
    EXPECT_EQ(CameraErrorInfo().kind, 8);
}

TEST(CameraErrorGuidance, TitleDetailsAndHintsByKind)
{
    CameraErrorInfo info;
    info.kind = int(CameraErrorKind::DeviceBusy);
    info.message = busy;
    info.technicalDetail = "Device '/dev/video0' is busy";
    info.cameraName = "USB Microscope";
    const UserFacingError error = cameraErrorGuidance(info);
    EXPECT_EQ(error.title, "Камера");
    EXPECT_EQ(error.message, busy);
    EXPECT_EQ(error.details,
              "Камера: USB Microscope\nТехническая причина: Device '/dev/video0' is busy");
    // Only the presence of this hint is checked, so its place among the steps may change.
    EXPECT_TRUE(error.hints.contains("Нажмите «Повторить запуск»."));

    // Each detail line depends on its own field: without the name only the technical reason is
    // left, and without both the details are empty, with no label or blank line remaining.
    info.cameraName.clear();
    EXPECT_EQ(cameraErrorGuidance(info).details,
              "Техническая причина: Device '/dev/video0' is busy");
    info.technicalDetail.clear();
    EXPECT_EQ(cameraErrorGuidance(info).details, "");

#ifdef _WIN32
    // Indexed by kind, as the names are. The extra last entry is for kind 9, which is outside the
    // enum and gets no hints, although its name falls back to "unknown". Adding or removing a hint
    // means changing the count for that platform.
    const int hintCounts[] = {3, 3, 4, 3, 3, 3, 4, 4, 3, 0};
#else
    const int hintCounts[] = {3, 3, 3, 4, 3, 2, 3, 3, 3, 0};
#endif
    for (int kind = 0; kind <= 9; ++kind) {
        info.kind = kind;
        EXPECT_EQ(cameraErrorGuidance(info).hints.size(), hintCounts[kind]) << kind;
    }
    info.kind = int(CameraErrorKind::NoFramesReceived);
    // A stream that never delivered a frame and one that stopped delivering must give the same
    // steps in the same order.
    const QStringList noFrames = cameraErrorGuidance(info).hints;
    info.kind = int(CameraErrorKind::StreamStalled);
    EXPECT_EQ(cameraErrorGuidance(info).hints, noFrames);
    EXPECT_EQ(noFrames.last(),
              "Если кадры не появляются — перезагрузите компьютер для сброса драйвера камеры.");
}

// For this kind the guidance uses its own sentence, so the message passed in is not shown. With no
// camera name or technical text set, the details stay empty.
TEST(CameraErrorGuidance, NoCameraSelectedReplacesTheMessage)
{
    CameraErrorInfo info;
    info.kind = int(CameraErrorKind::NoCameraSelected);
    info.message = "Камера не выбрана";
    const UserFacingError error = cameraErrorGuidance(info);
    EXPECT_EQ(error.message, "Камера не выбрана или не обнаружена.");
    EXPECT_EQ(error.hints.first(), "Подключите USB-камеру микроскопа напрямую в порт компьютера "
                                   "(без удлинителя и пассивного хаба).");
    EXPECT_TRUE(error.details.isEmpty());
}

} // namespace

#ifndef _WIN32
// On Linux no step sends the operator to Windows settings or a Windows antivirus; the access
// and busy steps name what is true here.
// Nor does any camera message or status: access here is the device's permissions.
TEST(CameraGuidance, LinuxCameraTextsNameNoAntivirusOrWindows)
{
    // A new camera message or status has to be added to this list by hand to be covered.
    const QString texts[] = {platform::cameraAccessBlockedMessage(),
                             platform::cameraAccessBlockedStatus(),
                             platform::cameraUnknownStartMessage(),
                             platform::cameraUnexpectedStopMessage(),
                             platform::cameraNotRunningStatus(),
                             platform::cameraErrorCardSubtitle(),
                             platform::cameraStartFailedAccessHint()};
    for (const QString &text : texts) {
        // Adds the text to a failure report, since the checks inside the loop look the same for
        // each one.
        SCOPED_TRACE(text.toStdString());
        EXPECT_FALSE(text.contains("Windows"));
        EXPECT_FALSE(text.contains("Kaspersky"));
        EXPECT_FALSE(text.contains("антивирус"));
    }
}

TEST(CameraGuidance, LinuxStepsNameLinuxRemedies)
{
    for (int kind = 0; kind <= 8; ++kind) {
        if (kind == int(CameraErrorKind::WindowsPrivacyBlocked))
            continue; // never raised here: no privacy switch exists
        SCOPED_TRACE(kind);
        // The steps are joined into one string, so a single search covers them all and an empty
        // result means that the kind has no steps.
        const QString steps = cameraErrorGuidance({kind, "m", {}, {}}).hints.join('\n');
        EXPECT_FALSE(steps.contains("Windows"));
        EXPECT_FALSE(steps.contains("Kaspersky"));
        EXPECT_FALSE(steps.isEmpty());
    }
    // Gives the joined steps for one kind; the message "m" is only a filler.
    const auto steps = [](CameraErrorKind kind) {
        return cameraErrorGuidance({int(kind), "m", {}, {}}).hints.join('\n');
    };
    // These two look for the concrete remedy: the group that grants access to the device, and the
    // command that lists the processes holding it.
    EXPECT_TRUE(steps(CameraErrorKind::AccessBlockedOrDenied).contains("группу video"));
    EXPECT_TRUE(steps(CameraErrorKind::DeviceBusy).contains("fuser -v /dev/video*"));
}
#endif
