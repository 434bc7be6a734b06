/*
 * Drives the real update dialog and client against a local HTTP server and checks what the user
 * sees: buttons, status line, progress, message boxes and release notes. The fixture opens a
 * dialog for an offer, finds its widgets by object name and answers message boxes from a timer.
 * Downloads run through the server, while some failures and progress values are sent by emitting
 * the client's signals directly. The notes tests treat the text as hostile: it must not load
 * files, hang the window or open links other than https. Downloads land below a private temporary
 * folder, where tests also check that nothing is left behind.
 */
#include "UpdateTestSupport.h"
#include "UpdateUiSupport.h"

#include "common/TestHttpServer.h"
#include "common/Watchdog.h"
#include "platform/ExecutableNames.h"
#include "update/UpdateClient.h"
#include "update/UpdateDialog.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

using namespace updatetest;
using qvtest::HttpReply;

namespace {

// The GUI program as the boxes must name it on this platform.
#ifdef Q_OS_WIN
const QString programName = QStringLiteral("Quorvanta.exe");
#else
const QString programName = QStringLiteral("Quorvanta");
#endif

class UpdateDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(server.listen());
        client = std::make_unique<UpdateClient>(server.url("/").toString(), nullptr);
        package = samplePackage();
        offer = offerFor(package, server.url("/Quorvanta-0.2.56.zip").toString());
    }
    void TearDown() override
    {
        // The dialog works with the client through a plain pointer, so it has to go first.
        dialog.reset();
        client.reset();
    }

    UpdateDialog &open(const UpdateInfo &info)
    {
        // The new dialog is built before the assignment destroys the previous one, so for a moment
        // both may exist on the same client. References from an earlier call are invalid
        // afterwards.
        dialog = std::make_unique<UpdateDialog>(client.get(), info, nullptr);
        dialog->show();
        return *dialog;
    }
    template <typename T> T *part(const char *name) const
    {
        // Returns null when the dialog has no child of that type and name; tests use this to show
        // that a button or the notes view was not created.
        return dialog->findChild<T *>(QString::fromLatin1(name));
    }
    QString status() const
    {
        QLabel *label = part<QLabel>("statusLabel");
        // A hidden label counts as no status. isVisibleTo asks about the label relative to the
        // dialog, so the answer does not depend on the dialog itself being on screen.
        return label->isVisibleTo(dialog.get()) ? label->text() : QString();
    }
    // Starts the download of the shown offer against a reply that stops half-way.
    void startStalledDownload()
    {
        // The reply promises 400000 bytes and stops after 200000. The noise does not match the
        // offer's digest, which does not matter because the download never gets as far as being
        // verified.
        HttpReply stalled = HttpReply::ok(noise(400000));
        stalled.stallAfterBytes = 200000;
        server.enqueue(stalled);
        part<QPushButton>("installButton")->click();
        EXPECT_EQ(status(), "Скачивание…");
        EXPECT_EQ(part<QProgressBar>("progressBar")->maximum(), 0); // indeterminate at first
        // Waiting for bytes on disk makes sure that a later cancel has a partial file to remove;
        // otherwise the checks for leftover folders would prove nothing.
        ASSERT_TRUE(waitUntil([&] { return QFileInfo(zipPath()).size() > 0; }));
    }
    // Presses OK on the next message box and records what it showed.
    void catchNextBox(CaughtBox *caught)
    {
        // A modal box runs its own event loop and holds up the code that opened it, so the answer
        // has to come from a timer. Call this before the action that opens the box, and keep
        // `caught` alive until the box has come.
        auto *poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [poll, caught] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            // The box is recorded before the click, because the click closes it and its owner may
            // then destroy it.
            recordBox(*box, *caught);
            // only the standard buttons
            for (QAbstractButton *button : box->buttons()) {
                // Detailed text gives the box an extra button to unfold it, which is not a
                // standard one and would otherwise appear in the list.
                if (box->standardButton(button) != QMessageBox::NoButton)
                    caught->buttons.append(button->text());
            }
            box->button(QMessageBox::Ok)->click();
            // The timer is still running this very slot, so it can only be deleted later, from the
            // event loop.
            poll->deleteLater();
        });
        poll->start(10);
    }

    PrivateTmpDir temp;
    qvtest::TestHttpServer server;
    std::unique_ptr<UpdateClient> client;
    std::unique_ptr<UpdateDialog> dialog;
    QByteArray package;
    UpdateInfo offer;
    QString zipPath() const { return downloadedFile(temp.path()); }
};

TEST_F(UpdateDialogTest, AMandatoryOfferIgnoresEscapeAndClose)
{
    offer.mandatory = true;
    open(offer);
    // A mandatory offer has no "later" button at all, rather than a disabled one; closing the
    // application is the other way out.
    EXPECT_EQ(part<QPushButton>("laterButton"), nullptr);
    ASSERT_NE(part<QPushButton>("closeAppButton"), nullptr);
    EXPECT_TRUE(part<QLabel>("mandatoryBanner")
                    ->text()
                    .contains("ниже минимально поддерживаемой (0.2.50)"));

    // Escape reaches QDialog::reject while close() goes through the close event, so both ways have
    // to be refused separately.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(status(), "Это обязательное обновление. Для продолжения работы установите его.");
    EXPECT_FALSE(dialog->close());
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(UpdateDialogTest, CloseApplicationDuringADownloadCancelsItAndQuits)
{
    offer.mandatory = true;
    open(offer);
    startStalledDownload();
    EXPECT_FALSE(part<QPushButton>("installButton")->isEnabled());
    EXPECT_TRUE(part<QPushButton>("closeAppButton")->isEnabled());

    // Quitting has no effect before the event loop runs, so the click is queued to happen inside
    // exec().
    QTimer::singleShot(0, dialog.get(), [this] { part<QPushButton>("closeAppButton")->click(); });
    // A time limit that ends with the test: left running, it would end a later test's box.
    QTimer limit;
    limit.setSingleShot(true);
    // Exit code 7 marks a dialog that did not quit in time; the dialog's own quit gives 0.
    QObject::connect(&limit, &QTimer::timeout, qApp, [] { QCoreApplication::exit(7); });
    limit.start(5000);
    EXPECT_EQ(QApplication::exec(), 0); // ended by the dialog's quit
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_FALSE(client->isDownloadInProgress());
    // Cancelling removes the half-written package together with its folder.
    EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
}

TEST_F(UpdateDialogTest, ClosingAnOptionalOfferCancelsItsDownload)
{
    open(offer);
    startStalledDownload();
    EXPECT_FALSE(part<QPushButton>("laterButton")->isEnabled());
    EXPECT_TRUE(part<QProgressBar>("progressBar")->isVisibleTo(dialog.get()));

    // "Later" is disabled during a download, but closing the window still works: it cancels the
    // download and then closes.
    EXPECT_TRUE(dialog->close());
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(client->isDownloadInProgress());
    EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
}

TEST_F(UpdateDialogTest, AFailureExplainsItselfAndAllowsARetry)
{
    open(offer);
    startStalledDownload();

    // A failure for version 0.2.57 does not belong to the dialog's offer 0.2.56, so neither the
    // status nor the disabled install button may change.
    UpdateInfo other = offer;
    other.version = QStringLiteral("0.2.57");
    const QString before = status();
    emit client->downloadFailed(other, QStringLiteral("чужая ошибка"));
    EXPECT_EQ(status(), before);
    EXPECT_FALSE(part<QPushButton>("installButton")->isEnabled());

    // The connection breaks half-way.
    CaughtBox broken;
    // The catcher is armed before the connection is cut, as the box may open as soon as the event
    // loop sees the break. A filled title is the sign that the box was caught.
    catchNextBox(&broken);
    server.closeConnections();
    ASSERT_TRUE(waitUntil([&] { return !broken.title.isEmpty(); }));
    EXPECT_TRUE(broken.text.startsWith("Quorvanta 0.2.56 не был установлен: "));
    EXPECT_TRUE(part<QPushButton>("installButton")->isEnabled());

    // "Да" tries again; now the package is gone from the server.
    server.enqueue(HttpReply::json(R"({"detail":"no such release"})", 404));
    CaughtBox box;
    catchNextBox(&box);
    part<QPushButton>("installButton")->click();
    ASSERT_TRUE(waitUntil([&] { return !box.title.isEmpty(); }));
    // The reason joins the status code with the "detail" field of the server's reply. It has to
    // appear unchanged in the box text, in the details and in the status line.
    const QString reason =
        QStringLiteral("Файл обновления не найден на сервере (HTTP 404: no such release)");
    EXPECT_EQ(box.title, "Не удалось установить обновление");
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.buttons, QStringList{"ОК"});
    EXPECT_EQ(box.details, reason);
    EXPECT_EQ(box.text, "Quorvanta 0.2.56 не был установлен: " + reason +
                            "\n\nЧто можно сделать:"
                            "\n1. Проверьте подключение к интернету и повторите попытку позже."
                            "\n2. Убедитесь, что антивирус или прокси не блокирует загрузку "
                            "файлов для " +
                            programName +
                            "."
                            "\n3. При повторных ошибках передайте текст из раздела «Подробности» "
                            "администратору.");
    EXPECT_EQ(status(), "Ошибка: " + reason);
    EXPECT_TRUE(part<QPushButton>("installButton")->isEnabled());
    EXPECT_TRUE(part<QPushButton>("laterButton")->isEnabled());
    EXPECT_FALSE(part<QProgressBar>("progressBar")->isVisibleTo(dialog.get()));
    EXPECT_TRUE(dialog->isVisible());

    // Lack of disk space gets its own advice.
    CaughtBox diskBox;
    catchNextBox(&diskBox);
    // A full disk is hard to bring about in a test, so the signal is emitted by hand. The box
    // opens and is answered inside the emit, which is why diskBox can be read without a wait.
    emit client->downloadFailed(
        offer, QStringLiteral("Недостаточно свободного места на диске для загрузки обновления "
                              "(доступно 1 МБ, требуется минимум 33 МБ)."));
    EXPECT_TRUE(diskBox.text.contains("\n1. Освободите место на системном диске (очистите "
                                      "Корзину или папку «Загрузки»).\n2. Нажмите «Да», чтобы "
                                      "повторить скачивание обновления."));
}

TEST_F(UpdateDialogTest, TheFailureAdviceNamesThisPlatformsProgram)
{
    for (const bool mandatory : {false, true}) {
        SCOPED_TRACE(mandatory ? "mandatory" : "optional");
        offer.mandatory = mandatory;
        open(offer);
        CaughtBox box;
        catchNextBox(&box);
        emit client->downloadFailed(offer, QStringLiteral("Сбой загрузки обновления"));
        ASSERT_TRUE(waitUntil([&] { return !box.title.isEmpty(); }));
        // The full stop after the name matters: where the program is "Quorvanta", the text "для
        // Quorvanta.exe." does not contain "для Quorvanta." and fails here.
        EXPECT_TRUE(box.text.contains("для " + programName + ".")) << box.text.toStdString();
        EXPECT_EQ(box.text.contains(".exe"), programName.endsWith(".exe"))
            << box.text.toStdString();
    }
}

TEST_F(UpdateDialogTest, AVerifiedDownloadReachesTheHandOver)
{
    // The offer was made from the same package that the server sends, so download and verification
    // succeed and the refusal comes from the later look at the manifest.
    open(offer);
    server.enqueue(HttpReply::ok(package));
    // The sample package's manifest lists no files, so no updater: the hand-over refuses it.
    CaughtBox refused;
    catchNextBox(&refused);
    part<QPushButton>("installButton")->click();
    ASSERT_TRUE(waitUntil([&] { return !refused.title.isEmpty(); }));
    EXPECT_EQ(refused.title, "Пакет обновления отклонён");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(status(), "Ошибка: пакет обновления отклонён: manifest.json missing \"files\" array");
    EXPECT_FALSE(part<QProgressBar>("progressBar")->isVisibleTo(dialog.get()));
    EXPECT_TRUE(part<QPushButton>("installButton")->isEnabled());
    EXPECT_TRUE(updateFolders(temp.path()).isEmpty()); // the zip is gone
}

TEST_F(UpdateDialogTest, ProgressWithAndWithoutATotal)
{
    open(offer);
    // A total of -1 means unknown: the bar gets the range 0 to 0, which Qt draws as a busy
    // indicator, and the text shows a question mark.
    emit client->downloadProgress(1024, -1);
    EXPECT_EQ(part<QProgressBar>("progressBar")->maximum(), 0);
    EXPECT_EQ(status(), "Скачано 1.0 KB / ?");
    emit client->downloadProgress(50, 200);
    EXPECT_EQ(part<QProgressBar>("progressBar")->maximum(), 100);
    EXPECT_EQ(part<QProgressBar>("progressBar")->value(), 25);
    EXPECT_EQ(status(), "Скачано 50 B / 200 B");
    // 900 of 200 bytes would be 450 percent; the bar stays at its maximum of 100.
    emit client->downloadProgress(900, 200);
    EXPECT_EQ(part<QProgressBar>("progressBar")->value(), 100);
}

// The notes arrive before any signature is checked: they are shown as capped plain text that
// loads nothing and parses in one pass. Without that, an image reference to a FIFO blocks the
// window for good, one to /dev/zero eats the memory, and emphasis runs take minutes.
TEST_F(UpdateDialogTest, HostileNotesAreShownAsCappedTextThatLoadsNothing)
{
    const QString fifo = temp.filePath(QStringLiteral("notes.fifo"));
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // This run has 100000 characters and the line below 20000, both over the cap of 16384. The cap
    // counts characters, not bytes: each "я" takes two bytes in UTF-8, yet 16384 of them are kept.
    // The ellipsis comes on top of the cap.
    const QString emphasisRun = QStringLiteral("*a").repeated(50000);
    const QString longLine = QString(20000, u'я');
    const struct
    {
        const char *what;
        QString notes;
        QString shown;
    } cases[] = {
        {"an image that is a FIFO", "![x](" + fifo + ")", "![x](" + fifo + ")"},
        {"an image of /dev/zero", "![x](/dev/zero)\n<img src=\"/dev/zero\">",
         "![x](/dev/zero)\n<img src=\"/dev/zero\">"},
        {"a long emphasis run", emphasisRun, emphasisRun.left(16384) + "…"},
        {"a long line", longLine, longLine.left(16384) + "…"},
        {"bullets and a link", "* faster reads\n* see https://example.com/notes",
         "* faster reads\n* see https://example.com/notes"},
    };
    for (const auto &c : cases) {
        UpdateInfo info = offer;
        info.notes = c.notes;
        // Started before the dialog is built, because loading an image would block this thread and
        // with it any timer of the test. The dialog is also destroyed while the watchdog still
        // stands.
        const qvtest::Watchdog watchdog(std::chrono::seconds(20), c.what);
        open(info);
        QCoreApplication::processEvents();
        auto *notes = part<QTextBrowser>("notesView");
        ASSERT_NE(notes, nullptr) << c.what;
        // invisible break opportunities aside
        EXPECT_EQ(notes->toPlainText().remove(QChar(0x200B)), c.shown) << c.what;
        dialog.reset();
    }
}

// Escaping keeps file names out of the notes' markup; should one reach the document all the same,
// the view still opens no local file: a FIFO would hold the open, a file would show its bytes.
TEST_F(UpdateDialogTest, NotesViewOpensNoLocalFileThatMarkupNames)
{
    const QString fifo = temp.filePath(QStringLiteral("named.fifo"));
    // Nothing writes to this FIFO, so opening it for reading would block for good.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString secret = temp.filePath(QStringLiteral("secret.css"));
    {
        QFile file(secret);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("secret bytes");
    }
    offer.notes = QStringLiteral("notes");
    open(offer);
    auto *notes = part<QTextBrowser>("notesView");
    ASSERT_NE(notes, nullptr);
    QTextDocument *document = notes->document();
    const struct
    {
        const char *what;
        int type;
    } types[] = {{"image", QTextDocument::ImageResource},
                 {"style sheet", QTextDocument::StyleSheetResource},
                 {"page", QTextDocument::HtmlResource}};
    for (const auto &t : types) {
        for (const QString &path : {fifo, secret}) {
            // Each file is asked for by its full file URL and by its bare name, which a view could
            // resolve against a folder of its own.
            for (const QUrl &url : {QUrl::fromLocalFile(path), QUrl(QFileInfo(path).fileName())}) {
                const qvtest::Watchdog watchdog(std::chrono::seconds(20), t.what);
                const QVariant loaded = document->resource(t.type, url);
                // A resource may come back as bytes or as text, so both readings have to be empty.
                EXPECT_TRUE(loaded.toByteArray().isEmpty() && loaded.toString().isEmpty())
                    << t.what << " " << url.toString().toStdString();
            }
        }
    }
    const qvtest::Watchdog watchdog(std::chrono::seconds(20), "raw markup");
    // setHtml goes around the dialog's escaping and puts the markup straight into the document, so
    // only the view's own refusal to load is left to be tested.
    notes->setHtml(QStringLiteral("<img src=\"%1\"><img src=\"%2\">").arg(fifo, secret));
    notes->grab(); // lays the document out, which asks for the images
    EXPECT_TRUE(
        document->resource(QTextDocument::ImageResource, QUrl(secret)).toByteArray().isEmpty());
}

TEST_F(UpdateDialogTest, NotesOpenOnlySecureWebLinks)
{
    // With the recorder registered for these schemes, an opened link lands in its list instead of
    // starting a browser or another program.
    UrlRecorder recorder;
    for (const char *scheme : {"http", "https", "file", "ftp"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");

    offer.notes = QStringLiteral("[a](http://example.com) [b](https://example.com/notes)");
    open(offer);
    auto *notes = part<QTextBrowser>("notesView");
    ASSERT_NE(notes, nullptr);
    // The view must not follow links by itself; a click only arrives as anchorClicked, where the
    // dialog decides. The loop below emits that signal directly, without needing a place to click.
    EXPECT_FALSE(notes->openLinks());
    EXPECT_FALSE(notes->openExternalLinks());
    for (const char *link : {"http://example.com", "file:///etc/passwd", "ftp://example.com/x",
                             "HTTPS://example.com/notes", "javascript:alert(1)"})
        emit notes->anchorClicked(QUrl(QString::fromLatin1(link)));
    // QUrl turns the scheme into lower case when parsing, so "HTTPS" counts as https and is the
    // one link that opens.
    EXPECT_EQ(recorder.opened, QList<QUrl>{QUrl("HTTPS://example.com/notes")});

    // URL handlers apply to the whole process, so they are taken out again before later tests run.
    for (const char *scheme : {"http", "https", "file", "ftp"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));

    // Notes of nothing but white space count as none, and the dialog then has no notes view.
    offer.notes = QStringLiteral("  \n\t ");
    open(offer);
    EXPECT_EQ(part<QTextBrowser>("notesView"), nullptr);
}

TEST_F(UpdateDialogTest, HeaderShowsAnUnknownSizeAsQuestionMark)
{
    offer.size_bytes = 0;
    open(offer);
    EXPECT_TRUE(part<QLabel>("headerLabel")->text().contains("Текущая версия: 0.2.55 · размер: ?"));
}

// Versions of any length are offered; the dialog shows a long one shortened, so it stays narrow.
TEST_F(UpdateDialogTest, ALongVersionIsShownShortened)
{
    // Each version is 18 characters plus a run of 5000 digits. Shortening keeps the first 16
    // characters and the last 13 around three dots, 32 in all. The minimum version is long too,
    // because the mandatory banner shows it and could widen the dialog just as well.
    offer.version = "0.2.2026121701-rc." + QString(5000, u'7');
    offer.min_supported_version = "0.2.2026121700-rc." + QString(5000, u'1');
    offer.mandatory = true;
    open(offer);
    QCoreApplication::processEvents();
    const QString header = part<QLabel>("headerLabel")->text();
    EXPECT_TRUE(header.contains("Доступна новая версия 0.2.2026121701-r...7777777777777</h2>"))
        << header.toStdString();
    EXPECT_TRUE(part<QLabel>("mandatoryBanner")
                    ->text()
                    .contains("ниже минимально поддерживаемой (0.2.2026121700-r...1111111111111)"));
    EXPECT_LE(dialog->width(), 800);
}

TEST_F(UpdateDialogTest, TheDefaultAnswerHasTheFocusNotTheNotes)
{
    offer.notes = QStringLiteral("* Быстрее читает коды на глянцевом металле");
    open(offer);
    QCoreApplication::processEvents();
    ASSERT_NE(part<QTextBrowser>("notesView"), nullptr);
    // focusWidget gives the dialog's own choice of focus, so the test does not depend on the
    // window being the active one on the desktop.
    EXPECT_EQ(dialog->focusWidget(), part<QPushButton>("installButton"));
}

TEST(UpdateDialogSize, FormatsBinaryUnits)
{
    // Units step by 1024, with one decimal for KB and MB and two for GB: 1536 / 1024 gives "1.5
    // KB". The unit is chosen before rounding, so 1048575, one byte short of a megabyte, becomes
    // 1023.999 and shows as "1024.0 KB". Zero and negative sizes count as unknown.
    const struct
    {
        qint64 bytes;
        const char *text;
    } cases[] = {{0, "?"},
                 {-5, "?"},
                 {1, "1 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KB"},
                 {1536, "1.5 KB"},
                 {1048575, "1024.0 KB"},
                 {1048576, "1.0 MB"},
                 {83886080, "80.0 MB"},
                 {1073741824, "1.00 GB"},
                 {1610612736, "1.50 GB"}};
    for (const auto &c : cases)
        EXPECT_EQ(UpdateDialog::formatDownloadSize(c.bytes), QString::fromLatin1(c.text))
            << c.bytes;
}

} // namespace
