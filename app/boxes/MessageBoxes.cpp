#include "app/boxes/MessageBoxes.h"

#include "platform/CameraPrivacySettings.h"

#include <QAbstractButton>
#include <QDesktopServices>

#include <utility>

namespace {

// Applied in this order; "ОК" is written in Cyrillic letters.
const std::pair<QMessageBox::StandardButton, const char16_t *> standardButtonTexts[] = {
    {QMessageBox::Ok, u"ОК"},         {QMessageBox::Yes, u"Да"},
    {QMessageBox::No, u"Нет"},        {QMessageBox::Cancel, u"Отмена"},
    {QMessageBox::Close, u"Закрыть"}, {QMessageBox::Retry, u"Повторить"},
};

} // namespace

QMessageBox *makeUserErrorBox(QWidget *parent, QMessageBox::Icon icon, const UserFacingError &error,
                              QMessageBox::StandardButtons buttons,
                              QMessageBox::StandardButton defaultButton)
{
    const QString title = error.title.isEmpty() ? QStringLiteral("Quorvanta") : error.title;
    auto *box = new QMessageBox(icon, title, formatUserError(error), buttons, parent);
    box->setTextFormat(Qt::PlainText);
    const QString details = sanitizeErrorText(error.details, QString());
    if (!details.isEmpty())
        box->setDetailedText(details);
    if (defaultButton != QMessageBox::NoButton)
        box->setDefaultButton(defaultButton);
    localizeStandardButtons(box);
    return box;
}

void localizeStandardButtons(QMessageBox *box)
{
    if (!box)
        return;
    for (const auto &[standard, text] : standardButtonTexts) {
        if (QAbstractButton *button = box->button(standard))
            button->setText(QString::fromUtf16(text));
    }
}

bool openCameraPrivacySettings()
{
    const std::optional<QUrl> url = platform::cameraPrivacySettingsUrl();
    return url && QDesktopServices::openUrl(*url);
}
