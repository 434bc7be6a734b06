/*
 * Builds message boxes for user-facing errors and puts Russian texts on their buttons. Standard
 * buttons are relabelled on the finished box, while the details button, whose label Qt keeps
 * switching, is served by a translator installed when a box first has details. A separate helper
 * hands the platform's camera privacy address to the desktop.
 */
#include "app/boxes/MessageBoxes.h"

#include "platform/CameraPrivacySettings.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QTranslator>

#include <utility>

namespace {

// Applied in this order; "ОК" is written in Cyrillic letters.
const std::pair<QMessageBox::StandardButton, const char16_t *> standardButtonTexts[] = {
    {QMessageBox::Ok, u"ОК"},         {QMessageBox::Yes, u"Да"},
    {QMessageBox::No, u"Нет"},        {QMessageBox::Cancel, u"Отмена"},
    {QMessageBox::Close, u"Закрыть"}, {QMessageBox::Retry, u"Повторить"},
};

// Qt labels the details button itself ("Show Details..." / "Hide Details...", switched on every
// click), so its Russian texts come through a translator for that one context.
class DetailsButtonTranslator : public QTranslator
{
public:
    using QTranslator::QTranslator;
    // No translation file is loaded, so the base class would report itself empty and
    // installTranslator() would return false.
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "QMessageBox") != 0)
            return {};
        if (qstrcmp(sourceText, "Show Details...") == 0)
            return QStringLiteral("Подробнее…");
        if (qstrcmp(sourceText, "Hide Details...") == 0)
            return QStringLiteral("Скрыть подробности");
        // A null string means "no translation here"; Qt then falls back to other translators or
        // the source text.
        return {};
    }
};

void installDetailsButtonTexts()
{
    // The static's initialiser runs once per process, so later boxes add no second translator. The
    // application is its parent and deletes it.
    static const bool installed = [] {
        QCoreApplication *app = QCoreApplication::instance();
        return app && QCoreApplication::installTranslator(new DetailsButtonTranslator(app));
    }();
    (void)installed;
}

} // namespace

QMessageBox *makeUserErrorBox(QWidget *parent, QMessageBox::Icon icon, const UserFacingError &error,
                              QMessageBox::StandardButtons buttons,
                              QMessageBox::StandardButton defaultButton)
{
    const QString title = error.title.isEmpty() ? QStringLiteral("Quorvanta") : error.title;
    auto *box = new QMessageBox(icon, title, formatUserError(error), buttons, parent);
    box->setTextFormat(Qt::PlainText);
    const QString details = sanitizeErrorText(error.details, QString());
    if (!details.isEmpty()) {
        // Must come before setDetailedText(), which creates the details button and fetches its
        // label.
        installDetailsButtonTexts();
        box->setDetailedText(details);
    }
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
        if (QAbstractButton *button = box->button(standard)) {
            button->setText(QString::fromUtf16(text));
            // Some desktop styles put a stock icon on standard buttons, pressed against the text.
            button->setIcon(QIcon());
        }
    }
}

bool openCameraPrivacySettings()
{
    const std::optional<QUrl> url = platform::cameraPrivacySettingsUrl();
    // An empty optional ends the expression here, before it could be dereferenced.
    return url && QDesktopServices::openUrl(*url);
}
