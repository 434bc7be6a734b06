// Stands in for the installed application in the end-to-end update test: runs the real update
// client and dialog against the server named by its argument, accepts the offer, and lets the
// dialog hand the package over. Notes what happened in the file named by QV_DRIVER_REPORT.
// Exit codes: 0 quit by the hand-over, 3 no offer, 5 a message box was shown instead. Started
// again without arguments (as the updater restarts the application), it notes what the marker of
// a failed update says, as the application's next start reads it, and ends with 2.
#include "update/InstallFailureMarker.h"
#include "update/UpdateClient.h"
#include "update/UpdateDialog.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

void report(const QString &line)
{
    QFile file(qEnvironmentVariable("QV_DRIVER_REPORT"));
    if (file.open(QIODevice::Append | QIODevice::Text))
        file.write(line.toUtf8() + '\n');
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The real program keeps its main window; here the dialog is the only window.
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 2) {
        const QString failure = installfailure::consumeMarker(installfailure::markerPath());
        report(QStringLiteral("relaunched ") +
               (failure.isEmpty() ? QStringLiteral("without a failure") : failure));
        return 2;
    }
    UpdateClient client(QString::fromLocal8Bit(argv[1]), nullptr);

    QObject::connect(&client, &UpdateClient::updateAvailable, &app, [&](const UpdateInfo &info) {
        report(QStringLiteral("offer %1").arg(info.version));
        auto *dialog = new UpdateDialog(&client, info, nullptr);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
        dialog->findChild<QPushButton *>(QStringLiteral("installButton"))->click();
    });
    const auto noOffer = [] {
        report(QStringLiteral("no offer"));
        QCoreApplication::exit(3);
    };
    QObject::connect(&client, &UpdateClient::upToDate, &app, noOffer);
    QObject::connect(&client, &UpdateClient::checkFailed, &app, noOffer);

    // A box means the hand-over did not happen: note it, close it, and end.
    QTimer boxes;
    QObject::connect(&boxes, &QTimer::timeout, &app, [] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        report(QStringLiteral("box %1").arg(box->windowTitle()));
        if (QAbstractButton *ok = box->button(QMessageBox::Ok))
            ok->click();
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(5); });
    });
    boxes.start(10);

    client.checkNow(false);
    const int code = QApplication::exec();
    report(QStringLiteral("exit %1").arg(code));
    return code;
}
