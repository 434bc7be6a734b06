#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quorvanta"));
    QApplication::setApplicationVersion(QStringLiteral("0.2.55"));
    QApplication::setOrganizationName(QStringLiteral("Quorvanta"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quorvanta"));
    window.resize(1024, 720);
    window.show();
    return app.exec();
}
