/*
 * Turns an error reported by Qt into a kind, a Russian sentence and advice for the user.
 * classifyCameraError weighs the privacy consent first, then the presence of the device, and reads
 * the error text by keywords only when neither explains the failure. The CameraErrorInfo it fills
 * can then go to cameraErrorGuidance, which picks the steps by kind, and its kind to
 * cameraErrorKindName for the log. Nothing is kept between calls except strings and word lists
 * built on first use.
 */
#include "camera/CameraErrorInfo.h"

#include "platform/PlatformAdvice.h"

#include <array>

namespace {

const QString &busyMessage()
{
    static const QString text =
        QStringLiteral("Не удалось запустить камеру: сейчас её использует другая программа.");
    return text;
}

const QString &accessMessage()
{
    // The platform is asked once, on the first call; the answer is kept for the rest of the run.
    static const QString text = platform::cameraAccessBlockedMessage();
    return text;
}

// Checked in this order; the first group with a hit decides. Lower case: the text is lowered.
bool containsAny(const QString &lowered, const QStringList &keywords)
{
    // Plain substring search, so a stem such as "запрещ" matches whatever ending follows it; an
    // empty text matches nothing.
    for (const QString &keyword : keywords) {
        if (lowered.contains(keyword))
            return true;
    }
    return false;
}

const QStringList &busyKeywords()
{
    // Tested before the access words, so a text with both, such as "Access denied: device in use",
    // ends as DeviceBusy.
    static const QStringList words = {
        QStringLiteral("in use"),
        QStringLiteral("busy"),
        QStringLiteral("0xc00d3704"),
        QStringLiteral("another application"),
        QStringLiteral("already open"),
        QStringLiteral("занят"),
        QStringLiteral("используется друг"),
    };
    return words;
}

const QStringList &accessKeywords()
{
    static const QStringList words = {
        QStringLiteral("access"),         QStringLiteral("denied"),
        QStringLiteral("permission"),     QStringLiteral("0x80070005"),
        QStringLiteral("imfmediasource"), QStringLiteral("imfsourcereader"),
        QStringLiteral("unauthorized"),   QStringLiteral("отказано"),
        QStringLiteral("запрещ"),         QStringLiteral("доступ"),
    };
    return words;
}

QStringList hintsForKind(int kind)
{
    // The cast is defined for any int because the enumeration has a fixed underlying type; a value
    // outside it, say 42, matches no case and leaves by the empty list at the end.
    switch (CameraErrorKind(kind)) {
    case CameraErrorKind::NoCameraSelected:
        return platform::noCameraHints();
    case CameraErrorKind::WindowsPrivacyBlocked:
        return {QStringLiteral("Нажмите кнопку «Настройки камеры Windows» ниже (Параметры → "
                               "Конфиденциальность → Камера)."),
                QStringLiteral("Включите «Доступ к камере для этого устройства» и «Разрешить "
                               "классическим приложениям доступ к камере»."),
                QStringLiteral("Вернитесь в Quorvanta и нажмите «Повторить запуск».")};
    case CameraErrorKind::AccessBlockedOrDenied:
        return platform::cameraAccessHints();
    case CameraErrorKind::DeviceBusy:
        return platform::cameraBusyHints();
    case CameraErrorKind::DeviceDisconnected:
        return {QStringLiteral("Проверьте, что USB-кабель камеры плотно вставлен в разъём."),
                QStringLiteral("Попробуйте подключить камеру в другой USB-порт напрямую на ПК "
                               "(желательно USB 2.0/3.0 на материнской плате)."),
                QStringLiteral("Подождите 2–3 секунды, пока камера появится в списке, и нажмите "
                               "«Старт».")};
    case CameraErrorKind::StartTimeout:
        return platform::cameraStartTimeoutHints();
    case CameraErrorKind::NoFramesReceived:
    case CameraErrorKind::StreamStalled:
        return platform::cameraNoFramesHints();
    case CameraErrorKind::Unknown:
        return platform::cameraUnknownHints();
    }
    return {};
}

} // namespace

CameraErrorInfo classifyCameraError(int qtErrorCode, const QString &errorString, bool cameraPresent,
                                    CameraConsent consent, const QString &cameraName)
{
    CameraErrorInfo info;
    info.cameraName = cameraName;
    // Set before any verdict, so the early returns carry it too. Text that comes out empty is
    // replaced by the numeric Qt code, so the detail is never blank.
    info.technicalDetail = sanitizeErrorText(errorString, QString());
    if (info.technicalDetail.isEmpty()) {
        info.technicalDetail =
            QStringLiteral("QCamera::Error=%1 (нечитаемый или пустой системный текст ошибки ОС)")
                .arg(qtErrorCode);
    }

    if (consent == CameraConsent::Deny) {
        info.kind = int(CameraErrorKind::WindowsPrivacyBlocked);
        info.message = QStringLiteral("Не удалось запустить камеру: доступ к камере отключён в "
                                      "настройках конфиденциальности Windows.");
        return info;
    }
    if (!cameraPresent) {
        info.kind = int(CameraErrorKind::DeviceDisconnected);
        info.message =
            QStringLiteral("Не удалось запустить камеру: USB-камера отключена или не обнаружена.");
        return info;
    }

    // Keywords are sought in the raw text, not in the sanitised detail. "Permission denied: cannot
    // open /dev/video0" holds no busy word but holds "denied", so it becomes
    // AccessBlockedOrDenied.
    const QString lowered = errorString.toLower();
    if (containsAny(lowered, busyKeywords())) {
        info.kind = int(CameraErrorKind::DeviceBusy);
        info.message = busyMessage();
    } else if (containsAny(lowered, accessKeywords()) || looksGarbled(errorString)) {
        // Garbled text is typically a blocked source whose message came back in the wrong
        // code page.
        info.kind = int(CameraErrorKind::AccessBlockedOrDenied);
        info.message = accessMessage();
    } else {
        info.kind = int(CameraErrorKind::Unknown);
        info.message = platform::cameraUnknownStartMessage();
    }
    return info;
}

QString cameraErrorKindName(int kind)
{
    // The position in the array is the enumerator's value, so both must change together: 3 gives
    // "device_busy", while -1 and 9 fall back to the last entry, "unknown".
    static const std::array<QString, 9> names = {
        QStringLiteral("no_camera_selected"),
        QStringLiteral("windows_privacy_blocked"),
        QStringLiteral("access_blocked_or_denied"),
        QStringLiteral("device_busy"),
        QStringLiteral("device_disconnected"),
        QStringLiteral("start_timeout"),
        QStringLiteral("no_frames_received"),
        QStringLiteral("stream_stalled"),
        QStringLiteral("unknown"),
    };
    if (kind < 0 || kind >= int(names.size()))
        return names.back();
    return names[size_t(kind)];
}

UserFacingError cameraErrorGuidance(const CameraErrorInfo &info)
{
    UserFacingError error;
    error.title = QStringLiteral("Камера");
    error.message = info.message;
    QStringList details;
    // A detail line is added only when it has content, so join leaves no blank lines; both missing
    // gives an empty string.
    if (!info.cameraName.isEmpty())
        details.append(QStringLiteral("Камера: %1").arg(info.cameraName));
    if (!info.technicalDetail.isEmpty())
        details.append(QStringLiteral("Техническая причина: %1").arg(info.technicalDetail));
    error.details = details.join(u'\n');
    // Replaces whatever message came with this kind, such as the shorter one startCapture sets.
    if (info.kind == int(CameraErrorKind::NoCameraSelected))
        error.message = QStringLiteral("Камера не выбрана или не обнаружена.");
    error.hints = hintsForKind(info.kind);
    return error;
}
