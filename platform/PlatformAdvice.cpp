/*
 * Supplies the Russian texts that tell the user what to do when the camera, the network, the
 * browser or the updater fails. The platform is chosen at compile time: both preprocessor branches
 * define the same functions, one advising on antivirus and Windows settings, the other on device
 * permissions and terminal commands. The functions hold no state and return fixed text, except
 * that updaterStartBlockedHint inserts a file name. A function added, renamed or given other
 * parameters in one branch needs the same change in the other, or its callers fail to build on
 * that platform.
 */
#include "platform/PlatformAdvice.h"

namespace platform {

#ifdef _WIN32

// The steps go from the least effort to the most: direct port, a short wait, then another port or
// a restart. They carry no numbers, since the hints of a UserFacingError are numbered when shown.
QStringList noCameraHints()
{
    // Adjacent literals join without a separator, so the space at the end of a piece belongs to
    // the sentence.
    return {QStringLiteral("Подключите USB-камеру микроскопа напрямую в порт компьютера (без "
                           "удлинителя и пассивного хаба)."),
            QStringLiteral("Подождите 2–3 секунды — камера появится в списке автоматически, "
                           "затем нажмите «Старт»."),
            QStringLiteral("Если камера не появляется и в стандартном приложении «Камера» "
                           "Windows — попробуйте другой USB-порт или перезагрузите ПК.")};
}

// An access prompt that is already on the screen comes first because one click settles it; the
// second step covers the case where no prompt appeared. The retry stands last, as it helps only
// once access has changed.
QStringList cameraAccessHints()
{
    return {QStringLiteral("Если на экране появилось окно антивируса (Kaspersky и др.) с "
                           "запросом доступа к веб-камере — нажмите «Разрешить»."),
            QStringLiteral("Если окно не появилось: откройте Kaspersky → «Приватность» → "
                           "«Защита веб-камеры» (или «Контроль программ») и разрешите доступ "
                           "для Quorvanta."),
            QStringLiteral("Закройте другие программы, использующие камеру (браузер, Zoom, "
                           "Teams, «Камера» Windows)."),
            QStringLiteral("Нажмите «Повторить запуск» или переподключите USB-кабель камеры.")};
}

// The other program has to let go of the camera before a retry can succeed; replugging is kept for
// when the retry fails too.
QStringList cameraBusyHints()
{
    return {QStringLiteral("Закройте браузер, Zoom, Teams, Telegram, стандартное приложение "
                           "«Камера» Windows или штатную программу микроскопа."),
            QStringLiteral("Нажмите «Повторить запуск»."),
            QStringLiteral("Если ошибка остаётся — отключите и снова подключите USB-кабель "
                           "камеры.")};
}

// A start that hangs may be waiting for an answer to an access prompt, perhaps hidden under other
// windows, so this is checked before anything is unplugged.
QStringList cameraStartTimeoutHints()
{
    return {QStringLiteral("Проверьте, не ждёт ли на экране (или под окнами) запрос Kaspersky "
                           "на доступ к веб-камере — нажмите «Разрешить»."),
            QStringLiteral("Закройте другие программы, которые могут обращаться к камере."),
            QStringLiteral("Переподключите USB-кабель камеры в прямой порт ПК и нажмите "
                           "«Повторить запуск».")};
}

// Here the camera has started but sends no picture. The first step therefore explains that an
// antivirus can permit the start and still block the stream; cable, shutter and power follow, and
// the restart comes last.
QStringList cameraNoFramesHints()
{
    return {QStringLiteral("Проверьте Kaspersky → «Защита веб-камеры»: антивирус может "
                           "разрешить запуск, но блокировать видеопоток."),
            QStringLiteral("Убедитесь, что кабель USB подключён плотно, а на камере не закрыта "
                           "шторка и не отключено питание."),
            QStringLiteral("Переподключите камеру в другой USB-порт напрямую на ПК и нажмите "
                           "«Повторить запуск»."),
            QStringLiteral("Если кадры не появляются — перезагрузите компьютер для сброса "
                           "драйвера камеры.")};
}

// With the cause unknown, the list covers the three usual suspects in turn: permission, another
// program, the cable.
QStringList cameraUnknownHints()
{
    return {QStringLiteral("Проверьте настройки Kaspersky / антивируса и разрешите приложению "
                           "Quorvanta доступ к веб-камере."),
            QStringLiteral("Закройте другие программы, которые могут использовать камеру."),
            QStringLiteral("Переподключите USB-кабель камеры и нажмите «Повторить запуск».")};
}

// Names both the antivirus and the system, because a refused access does not show which of them
// refused.
QString cameraAccessBlockedMessage()
{
    return QStringLiteral(
        "Не удалось запустить камеру: доступ к устройству заблокирован антивирусом "
        "(например, Kaspersky) или системой.");
}

// The short form of cameraAccessBlockedMessage, without a closing full stop; both name the same
// cause and should change together.
QString cameraAccessBlockedStatus()
{
    return QStringLiteral("Доступ к камере заблокирован антивирусом или системой");
}

QString cameraUnknownStartMessage()
{
    return QStringLiteral(
        "Не удалось запустить камеру. Проверьте подключение или разрешения антивируса.");
}

// Meant for a camera that was already running, so a competing program is named along with
// connection and access rights.
QString cameraUnexpectedStopMessage()
{
    return QStringLiteral("Камера неожиданно остановилась. Проверьте подключение, права доступа в "
                          "антивирусе или закройте другое приложение, использующее камеру.");
}

QString cameraNotRunningStatus()
{
    return QStringLiteral("Камера не запущена — проверьте подключение или антивирус");
}

// Quotes the button «Старт», while the hint lists mostly say «Повторить запуск»; quoted labels
// must match the buttons the user sees.
QString cameraErrorCardSubtitle()
{
    return QStringLiteral("Проверьте доступ в антивирусе (Kaspersky), настройки Windows или "
                          "USB-кабель и нажмите «Старт»");
}

QString cameraStartFailedAccessHint()
{
    return QStringLiteral("Проверьте в антивирусе (Kaspersky и др.), что приложению Quorvanta "
                          "разрешён доступ к веб-камере.");
}

// The process name is written out here and not taken from applicationExecutableNameText, so
// renaming the program means changing this text as well.
QString hiddenInstanceHint()
{
    return QStringLiteral("Если окно не отображается — откройте Диспетчер задач (Ctrl+Shift+Esc), "
                          "завершите процесс Quorvanta.exe и запустите программу снова.");
}

QString defaultBrowserHint()
{
    return QStringLiteral("Чтобы ссылки открывались автоматически, выберите браузер по "
                          "умолчанию в Параметры Windows → Приложения.");
}

// The clock is mentioned because a wrong date makes valid certificates look expired or not yet
// valid.
QString secureConnectionFailedMessage()
{
    return QStringLiteral("Ошибка защищённого соединения (HTTPS/TLS). Проверьте дату/время Windows "
                          "и настройки антивируса.");
}

QString proxyFailedMessage()
{
    return QStringLiteral("Ошибка корпоративного прокси-сервера. Проверьте настройки сети Windows "
                          "или обратитесь к администратору.");
}

// The copy's name replaces %1 so that the user can find that very file in the antivirus.
QString updaterStartBlockedHint(const QString &copyName)
{
    return QStringLiteral("Вероятно, антивирус (Kaspersky или Защитник Windows) заблокировал "
                          "временный файл %1 — разрешите запуск в антивирусе.")
        .arg(copyName);
}

QString updaterNotPreparedStep()
{
    return QStringLiteral("Проверьте, не заблокировал ли антивирус (Kaspersky / Защитник Windows) "
                          "временный файл установщика в папке Temp.");
}

#else

// The device listing takes the place of the Windows camera app as an independent test: without a
// /dev/video node the system itself does not see the camera, and no setting in this program can
// help.
QStringList noCameraHints()
{
    return {QStringLiteral("Подключите USB-камеру микроскопа напрямую в порт компьютера (без "
                           "удлинителя и пассивного хаба)."),
            QStringLiteral("Подождите 2–3 секунды — камера появится в списке автоматически, "
                           "затем нажмите «Старт»."),
            QStringLiteral("Если камера не появляется — проверьте в терминале командой "
                           "«ls -l /dev/video*», видит ли её система, попробуйте другой USB-порт "
                           "или перезагрузите ПК.")};
}

// Group membership is read at login, hence the advice to log out and in again. In the quoted
// command -a adds the group; without it -G would replace the user's other supplementary groups.
// ИМЯ stands for the account name.
QStringList cameraAccessHints()
{
    return {QStringLiteral("Проверьте, что ваша учётная запись входит в группу video: в терминале "
                           "выполните «groups». Если video в списке нет, администратор добавит её "
                           "командой «sudo usermod -aG video ИМЯ»; затем выйдите из системы и "
                           "войдите снова."),
            QStringLiteral("Проверьте права на устройство камеры: «ls -l /dev/video*» — у группы "
                           "video должны быть чтение и запись (crw-rw----)."),
            QStringLiteral("Нажмите «Повторить запуск» или переподключите USB-кабель камеры.")};
}

// "fuser -v" lists the processes that have the device open, which finds a program the first step
// does not name. It comes before the retry so that the culprit can be closed first.
QStringList cameraBusyHints()
{
    return {QStringLiteral("Закройте браузер, Zoom, Teams, Telegram, Cheese или штатную "
                           "программу микроскопа."),
            QStringLiteral("Узнать, какая программа держит камеру, можно в терминале: "
                           "«fuser -v /dev/video*»."),
            QStringLiteral("Нажмите «Повторить запуск»."),
            QStringLiteral("Если ошибка остаётся — отключите и снова подключите USB-кабель "
                           "камеры.")};
}

// No access prompt is expected here, so the list starts with other programs that may hold the
// device.
QStringList cameraStartTimeoutHints()
{
    return {QStringLiteral("Закройте другие программы, которые могут обращаться к камере "
                           "(их покажет команда «fuser -v /dev/video*» в терминале)."),
            QStringLiteral("Переподключите USB-кабель камеры в прямой порт ПК и нажмите "
                           "«Повторить запуск».")};
}

// Without the antivirus step of the Windows list, the physical causes come first: cable, shutter,
// power, then the port.
QStringList cameraNoFramesHints()
{
    return {QStringLiteral("Убедитесь, что кабель USB подключён плотно, а на камере не закрыта "
                           "шторка и не отключено питание."),
            QStringLiteral("Переподключите камеру в другой USB-порт напрямую на ПК (не через "
                           "пассивный хаб) и нажмите «Повторить запуск»."),
            QStringLiteral("Если кадры не появляются — перезагрузите компьютер для сброса "
                           "драйвера камеры.")};
}

// Combines the group and device checks of cameraAccessHints in one step, since permission is only
// one of several possible causes here.
QStringList cameraUnknownHints()
{
    return {QStringLiteral("Проверьте, что ваша учётная запись входит в группу video и может "
                           "открыть /dev/video* (команды «groups» и «ls -l /dev/video*»)."),
            QStringLiteral("Закройте другие программы, которые могут использовать камеру."),
            QStringLiteral("Переподключите USB-кабель камеры и нажмите «Повторить запуск».")};
}

// Speaks of missing rights to the device, which matches the group and permission steps of
// cameraAccessHints.
QString cameraAccessBlockedMessage()
{
    return QStringLiteral("Не удалось запустить камеру: нет прав на доступ к устройству камеры.");
}

QString cameraAccessBlockedStatus()
{
    return QStringLiteral("Нет прав на доступ к камере");
}

QString cameraUnknownStartMessage()
{
    return QStringLiteral("Не удалось запустить камеру. Проверьте подключение и права доступа к "
                          "устройству камеры.");
}

QString cameraUnexpectedStopMessage()
{
    return QStringLiteral("Камера неожиданно остановилась. Проверьте подключение, права доступа к "
                          "устройству камеры или закройте другое приложение, использующее камеру.");
}

QString cameraNotRunningStatus()
{
    return QStringLiteral("Камера не запущена — проверьте подключение или права доступа");
}

QString cameraErrorCardSubtitle()
{
    return QStringLiteral("Проверьте USB-кабель и права доступа к камере и нажмите «Старт»");
}

// A single sentence with the quickest check; the full procedure, including how to join the group,
// is in cameraAccessHints.
QString cameraStartFailedAccessHint()
{
    return QStringLiteral("Проверьте, что ваша учётная запись входит в группу video (команда "
                          "«groups» в терминале).");
}

// "pkill -x" matches the whole process name, so other programs that merely contain it are left
// alone. The name has no ".exe" here and must follow applicationExecutableNameText.
QString hiddenInstanceHint()
{
    return QStringLiteral("Если окно не отображается — завершите процесс Quorvanta в системном "
                          "мониторе (или командой «pkill -x Quorvanta» в терминале) и запустите "
                          "программу снова.");
}

// Desktops name their settings differently, so the path is given by its usual captions and not by
// one particular program.
QString defaultBrowserHint()
{
    return QStringLiteral("Чтобы ссылки открывались автоматически, выберите браузер по "
                          "умолчанию в настройках рабочего стола (Приложения по умолчанию → "
                          "Веб-браузер).");
}

QString secureConnectionFailedMessage()
{
    return QStringLiteral("Ошибка защищённого соединения (HTTPS/TLS). Проверьте дату и время "
                          "компьютера и настройки антивируса.");
}

QString proxyFailedMessage()
{
    return QStringLiteral("Ошибка корпоративного прокси-сервера. Проверьте настройки прокси в "
                          "системе или обратитесь к администратору.");
}

// On a folder mounted with noexec a program cannot be started even when its file permissions allow
// it. Changing the file's rights would not help, which is why the text sends the user to the
// administrator.
QString updaterStartBlockedHint(const QString &copyName)
{
    return QStringLiteral("Вероятно, система не разрешила запустить программу установки %1 из "
                          "папки с архивом (например, папка подключена с запретом запуска программ "
                          "— noexec). Обратитесь к администратору.")
        .arg(copyName);
}

// Names free space and write permission together, because unpacking beside the archive needs both
// in that same folder.
QString updaterNotPreparedStep()
{
    return QStringLiteral("Проверьте, хватает ли свободного места в папке с архивом и есть ли у "
                          "вашей учётной записи право записи в неё: программа установки "
                          "распаковывается рядом с архивом.");
}

#endif

} // namespace platform
