/*
 * Shows one update offer as a modal dialog and takes it from the question through the download to
 * the handover of the package. The server's notes are capped, split into escaped text and links,
 * and only then shown. Pressing the install button starts the client's download, and the client's
 * signals then drive the progress bar, the status line and the buttons. The flag downloadActive
 * records that this dialog has a download running, so closing or destroying the dialog cancels
 * just that. Both reject and closeEvent ask mayClose first, which holds the user to a mandatory
 * offer.
 */
#include "update/UpdateDialog.h"

#include "update/UpdateClient.h"
#include "update/UpdateRules.h"

#include "app/boxes/MessageBoxes.h"
#include "logging/UserFacingError.h"
#include "platform/ExecutableNames.h"
#include "platform/TerminationSignals.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QtDebug>

#include <algorithm>

namespace {

const QString mandatoryStatus =
    QStringLiteral("Это обязательное обновление. Для продолжения работы установите его.");

// Counted in UTF-16 units of the raw notes, before escaping and link markup, so the HTML made from
// them can be longer.
constexpr qsizetype maxNotesChars = 16384;

// The notes come from the server before anything is verified: they are shown as plain text,
// whose only markup is the web links we make ourselves, so no parse can run away and no name of
// an image or file reaches the document. Should one get there all the same, nothing is loaded:
// the document reads a local file itself whenever the view answers with a null value, and the
// image handler does so for a null image, so the answers are empty text and one blank pixel.
class NotesBrowser : public QTextBrowser
{
public:
    using QTextBrowser::QTextBrowser;

    QVariant loadResource(int type, const QUrl &) override
    {
        if (type == QTextDocument::ImageResource) {
            QImage blank(1, 1, QImage::Format_ARGB32);
            // A new QImage has uninitialised pixels, so without the fill the blank image could
            // show garbage.
            blank.fill(Qt::transparent);
            return blank;
        }
        // Even with empty text the variant carries a type, unlike a default QVariant, which would
        // send the document looking for the file itself.
        return type == QTextDocument::StyleSheetResource ? QVariant(QString())
                                                         : QVariant(QByteArray());
    }
};

QString cappedNotes(const QString &notes)
{
    if (notes.size() <= maxNotesChars)
        return notes;
    // The cut must not split a surrogate pair. If the first unit to be dropped is a low surrogate,
    // its high half would be left alone at the end, so the cut moves back by one and 16383 units
    // remain before the ellipsis.
    qsizetype end = maxNotesChars;
    if (notes.at(end).isLowSurrogate())
        --end;
    return notes.left(end) + QStringLiteral("…");
}

// Long runs without a blank get an invisible break opportunity now and then: the layout of one
// very long word costs far more than that of the same letters in lines.
QString breakable(const QString &text)
{
    // The run counts UTF-16 units since the last blank or inserted break. A word of 250 letters
    // gets a break before letters 121 and 241, giving pieces of 120, 120 and 10.
    constexpr qsizetype maxRun = 120;
    QString out;
    out.reserve(text.size() + text.size() / maxRun);
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        // A break is not put before a low surrogate, as that would tear the character in two; it
        // waits for the next unit, so a piece may reach 121 units.
        if (run > maxRun && !c.isLowSurrogate()) {
            out += QChar(0x200B);
            run = 1;
        }
        out += c;
    }
    return out;
}

// Escaped text with each https address as a link, line breaks kept.
QString notesHtml(const QString &notes)
{
    static const QRegularExpression webAddress(QStringLiteral("https://[^\\s<>\"]+"),
                                               QRegularExpression::CaseInsensitiveOption);
    QString html = QStringLiteral("<p style='white-space: pre-wrap; margin: 0'>");
    // Marks how far the notes have been written out. With an address at positions 4 to 14, the
    // text 0 to 3 goes out first, then the link, and done becomes 15 for the text that follows.
    qsizetype done = 0;
    for (const QRegularExpressionMatch &match : webAddress.globalMatch(notes)) {
        // Breaks go in before escaping; the other way round, one could land inside an entity such
        // as &amp; and spoil it.
        html += breakable(notes.mid(done, match.capturedStart() - done)).toHtmlEscaped();
        // The href takes the address without breaks, since an invisible character there would
        // change the target; only the visible text gets them. Both values go in through one arg
        // call, so a %2F inside the address is not mistaken for the placeholder %2.
        html +=
            QStringLiteral("<a href=\"%1\">%2</a>")
                .arg(match.captured().toHtmlEscaped(), breakable(match.captured()).toHtmlEscaped());
        done = match.capturedEnd();
    }
    html += breakable(notes.mid(done)).toHtmlEscaped() + QStringLiteral("</p>");
    return html;
}

} // namespace

UpdateDialog::UpdateDialog(UpdateClient *updateClient, const UpdateInfo &info, QWidget *parent)
    : QDialog(parent), client(updateClient), offer(info)
{
    setWindowTitle(QStringLiteral("Доступно обновление"));
    setModal(true);
    setMinimumWidth(460);

    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(10);

    // This label is rich text, so the version strings are escaped before they go in. The question
    // below is plain text and takes the version as it is.
    auto *header = new QLabel(
        QStringLiteral("<h2 style='margin: 0; color:#7A1F2B'>Доступна новая версия %1</h2>"
                       "<span style='color:#7A6A5F'>Текущая версия: %2 · размер: %3</span>")
            .arg(shownVersion(offer.version).toHtmlEscaped(),
                 UpdateClient::currentVersion().toHtmlEscaped(),
                 formatDownloadSize(offer.size_bytes)),
        this);
    header->setObjectName(QStringLiteral("headerLabel"));
    header->setTextFormat(Qt::RichText);
    // A long version goes to a line of its own rather than past the dialog's edge.
    header->setWordWrap(true);
    layout->addWidget(header);

    auto *question = new QLabel(
        (offer.mandatory
             ? QStringLiteral("Вышла обязательная новая версия Quorvanta %1. Установить "
                              "обновление сейчас?")
             : QStringLiteral("Вышла новая версия Quorvanta %1. Установить обновление сейчас?"))
            .arg(shownVersion(offer.version)),
        this);
    question->setTextFormat(Qt::PlainText);
    question->setWordWrap(true);
    layout->addWidget(question);

    if (offer.mandatory) {
        // An offer that names no minimum version shows its own version as the minimum.
        const QString minimum = shownVersion(
            offer.min_supported_version.isEmpty() ? offer.version : offer.min_supported_version);
        auto *banner = new QLabel(
            QStringLiteral("<div style='padding:6px 8px; background:#fce8ea; border:1px solid "
                           "#c0392b; color:#7A1F2B; font-weight:600;'>Это обязательное "
                           "обновление: ваша версия (%1) ниже минимально поддерживаемой (%2). "
                           "Без обновления приложение продолжит работать ограниченно.</div>")
                .arg(UpdateClient::currentVersion().toHtmlEscaped(), minimum.toHtmlEscaped()),
            this);
        banner->setObjectName(QStringLiteral("mandatoryBanner"));
        banner->setTextFormat(Qt::RichText);
        banner->setWordWrap(true);
        layout->addWidget(banner);
    }

    if (!offer.notes.trimmed().isEmpty()) {
        auto *notes = new NotesBrowser(this);
        notes->setObjectName(QStringLiteral("notesView"));
        // Links in server text are never followed by the view itself.
        notes->setOpenLinks(false);
        notes->setOpenExternalLinks(false);
        notes->setHtml(notesHtml(cappedNotes(offer.notes)));
        notes->setMinimumHeight(100);
        notes->setMaximumHeight(180);
        // With link opening switched off the view still emits anchorClicked, which leaves the
        // decision to onNotesLinkClicked.
        connect(notes, &QTextBrowser::anchorClicked, this, &UpdateDialog::onNotesLinkClicked);
        layout->addWidget(notes);
    }

    progressBar = new QProgressBar(this);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setRange(0, 100);
    progressBar->hide();
    layout->addWidget(progressBar);

    statusLabel = new QLabel(this);
    statusLabel->setObjectName(QStringLiteral("statusLabel"));
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setStyleSheet(QStringLiteral("color:#7A6A5F;"));
    statusLabel->setWordWrap(true);
    statusLabel->hide();
    layout->addWidget(statusLabel);
    layout->addSpacing(4);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    // One of the two buttons is created, depending on the offer, which is why the download slots
    // test laterButton before they use it.
    if (offer.mandatory) {
        closeAppButton = new QPushButton(QStringLiteral("Закрыть приложение"), this);
        closeAppButton->setObjectName(QStringLiteral("closeAppButton"));
        // Without auto-default, a focused button does not take over the default role, so Enter
        // stays with the install button.
        closeAppButton->setAutoDefault(false);
        buttons->addWidget(closeAppButton);
        connect(closeAppButton, &QPushButton::clicked, this, &UpdateDialog::onCloseAppClicked);
    } else {
        laterButton = new QPushButton(QStringLiteral("Позже"), this);
        laterButton->setObjectName(QStringLiteral("laterButton"));
        laterButton->setAutoDefault(false);
        buttons->addWidget(laterButton);
        connect(laterButton, &QPushButton::clicked, this, &UpdateDialog::onLaterClicked);
    }
    installButton = new QPushButton(QStringLiteral("Да"), this);
    installButton->setObjectName(QStringLiteral("installButton"));
    installButton->setProperty("kind", QStringLiteral("primary"));
    installButton->setDefault(true);
    // The answer, not the notes, has the focus when the offer opens.
    installButton->setFocus(Qt::OtherFocusReason);
    buttons->addWidget(installButton);
    connect(installButton, &QPushButton::clicked, this, &UpdateDialog::onInstallClicked);
    layout->addLayout(buttons);

    // The finished and failed signals bring their offer along, and the slots compare its version
    // with ours. Progress carries no offer and is shown as it comes.
    if (client) {
        connect(client, &UpdateClient::downloadProgress, this, &UpdateDialog::onProgress);
        connect(client, &UpdateClient::downloadFinished, this, &UpdateDialog::onDownloadFinished);
        connect(client, &UpdateClient::downloadFailed, this, &UpdateDialog::onDownloadFailed);
    }
}

UpdateDialog::~UpdateDialog()
{
    // Covers a dialog destroyed without being closed first. After a normal close or a finished
    // download the flag is already clear and nothing happens.
    cancelActiveDownload();
}

// Units are powers of 1024: 1536 gives "1.5 KB". The unit is chosen before rounding, so 1048575
// still shows as "1024.0 KB". Zero or a negative size means unknown and gives "?".
QString UpdateDialog::formatDownloadSize(qint64 bytes)
{
    if (bytes <= 0)
        return QStringLiteral("?");
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1048576)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    if (bytes < 1073741824)
        return QString::number(double(bytes) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(bytes) / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
}

// Runs the box and deletes it afterwards, so the caller must not use box or button again. Returns
// false if guard was destroyed meanwhile, in which case the caller must not touch its own members.
// A null guard always gives true, and a null box counts as not clicked.
bool UpdateDialog::execMessageBox(QObject *guard, QMessageBox *box, QPushButton *button,
                                  bool *clicked)
{
    // The box runs a nested event loop in which guard or the box itself can be deleted, for
    // instance along with a parent. Both pointers are therefore tracked from before exec.
    QPointer<QObject> guarded(guard);
    QPointer<QMessageBox> boxAlive(box);
    bool wasClicked = false;
    if (box) {
        box->exec();
        if (boxAlive) {
            // The clicked button has to be read before the box is deleted.
            wasClicked = button && box->clickedButton() == button;
            delete box;
        }
    }
    if (clicked)
        *clicked = wasClicked;
    return !guard || guarded;
}

void UpdateDialog::onInstallClicked()
{
    if (!client)
        return;
    installButton->setEnabled(false);
    if (laterButton)
        laterButton->setEnabled(false);
    // An empty range turns the bar into a busy indicator until the first progress report sets a
    // real one.
    progressBar->setRange(0, 0);
    progressBar->show();
    setStatusText(QStringLiteral("Скачивание…"));
    // Set before the call, because a failure signalled from inside it would run onDownloadFailed
    // at once; setting the flag afterwards would mark an ended download as running.
    downloadActive = true;
    client->downloadUpdate(offer);
}

void UpdateDialog::onLaterClicked()
{
    reject();
}

void UpdateDialog::onCloseAppClicked()
{
    // Must come before reject, or mayClose would refuse to close the mandatory offer and the
    // dialog would stay open.
    closeRequested = true;
    cancelActiveDownload();
    reject();
    QCoreApplication::quit();
}

void UpdateDialog::onProgress(qint64 received, qint64 total)
{
    // A total of zero or less means the size is unknown: the bar turns busy and the text shows "?"
    // for it.
    if (total <= 0) {
        progressBar->setRange(0, 0);
    } else {
        progressBar->setRange(0, 100);
        // The clamp keeps the bar within 0 to 100 even if more arrives than announced. Multiplying
        // first, in 64 bits, keeps the fraction: 3 of 8 bytes gives 300 / 8 = 37.
        progressBar->setValue(int(std::clamp<qint64>(received, 0, total) * 100 / total));
    }
    setStatusText(QStringLiteral("Скачано %1 / %2")
                      .arg(formatDownloadSize(received), formatDownloadSize(total)));
}

void UpdateDialog::onDownloadFinished(const UpdateInfo &info, const QString &localPath)
{
    // The client may report on a download of another version; that leaves this dialog untouched.
    if (info.version != offer.version)
        return;
    // Cleared before the handover, so that closing or destroying the dialog from here on does not
    // cancel anything at the client.
    downloadActive = false;
    progressBar->setRange(0, 100);
    progressBar->setValue(100);
    setStatusText(QStringLiteral("Подпись и контрольная сумма проверены. Запуск установки…"));
    handOverToUpdater(info, localPath);
}

void UpdateDialog::onDownloadFailed(const UpdateInfo &info, const QString &reason)
{
    if (info.version != offer.version)
        return;
    downloadActive = false;
    progressBar->hide();
    // The dialog is made ready for another try before the message box opens, since execMessageBox
    // returns only once the box is closed.
    installButton->setEnabled(true);
    if (laterButton)
        laterButton->setEnabled(true);

    const QString shown = sanitizeErrorText(reason, QStringLiteral("Сбой загрузки обновления"));
    setStatusText(QStringLiteral("Ошибка: %1").arg(shown));

    UserFacingError error;
    error.title = QStringLiteral("Не удалось установить обновление");
    error.message = QStringLiteral("Quorvanta %1 не был установлен: %2")
                        .arg(shownVersion(offer.version), shown);
    error.details = shown;
    // The case is told by the wording of the message itself, so rewording the disk space error
    // where it is made would lose these hints. It is tested first and so applies to mandatory
    // offers too.
    if (shown.contains(QStringLiteral("места на диске"), Qt::CaseInsensitive)) {
        error.hints = {QStringLiteral("Освободите место на системном диске (очистите Корзину или "
                                      "папку «Загрузки»)."),
                       QStringLiteral("Нажмите «Да», чтобы повторить скачивание обновления.")};
    } else if (offer.mandatory) {
        error.hints = {
            QStringLiteral("Проверьте подключение к интернету и свободное место на диске."),
            QStringLiteral("Убедитесь, что антивирус (Kaspersky и др.) не блокирует скачивание "
                           ".zip-архива для %1.")
                .arg(platform::applicationExecutableName()),
            QStringLiteral("Нажмите «Да» для повторной попытки или закройте приложение и "
                           "свяжитесь с администратором.")};
    } else {
        error.hints = {
            QStringLiteral("Проверьте подключение к интернету и повторите попытку позже."),
            QStringLiteral("Убедитесь, что антивирус или прокси не блокирует загрузку файлов для "
                           "%1.")
                .arg(platform::applicationExecutableName()),
            QStringLiteral("При повторных ошибках передайте текст из раздела «Подробности» "
                           "администратору.")};
    }
    QMessageBox *box =
        makeUserErrorBox(this, QMessageBox::Warning, error, QMessageBox::Ok, QMessageBox::Ok);
    // Stays the last step: this dialog may be gone when the call returns, and nothing after it
    // touches a member.
    execMessageBox(this, box, nullptr, nullptr);
}

void UpdateDialog::onNotesLinkClicked(const QUrl &url)
{
    // Only secure web pages leave the program; other schemes could start local programs.
    if (url.isValid() && url.scheme().compare(QLatin1StringView("https"), Qt::CaseInsensitive) == 0)
        QDesktopServices::openUrl(url);
}

// Not a pure question: a yes also cancels a running download, so call it only when the close
// really follows. A no puts the reason in the status line, where the next progress report replaces
// it.
bool UpdateDialog::mayClose()
{
    // Only the user is held back: a termination signal ends the program with the offer open.
    if (offer.mandatory && !closeRequested && !platform::isEndingOnTerminationSignal()) {
        setStatusText(mandatoryStatus);
        return false;
    }
    cancelActiveDownload();
    return true;
}

void UpdateDialog::cancelActiveDownload()
{
    if (!downloadActive)
        return;
    // Cleared before the client is called, so a second call, or one made while the client is
    // cancelling, does nothing.
    downloadActive = false;
    if (client)
        client->cancelDownload();
}

// Escape arrives here as well as the buttons, so it cannot slip past a mandatory offer.
void UpdateDialog::reject()
{
    if (mayClose())
        QDialog::reject();
}

void UpdateDialog::closeEvent(QCloseEvent *event)
{
    if (!mayClose()) {
        event->ignore();
        return;
    }
    // The base class calls reject for a visible dialog, so mayClose runs a second time. That is
    // harmless, as it gives the same answer and the download is already cancelled.
    QDialog::closeEvent(event);
}

void UpdateDialog::setStatusText(const QString &text)
{
    statusLabel->setText(text);
    // An empty text hides the label, so it takes up no room in the layout.
    statusLabel->setVisible(!text.isEmpty());
}
