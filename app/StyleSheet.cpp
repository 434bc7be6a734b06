/*
 * Reads the style sheet from the compiled-in resources and sets it on the running application
 * together with a placeholder colour.
 */
#include "app/StyleSheet.h"

#include <QApplication>
#include <QFile>
#include <QPalette>

QString applicationStyleSheet()
{
    QFile file(QStringLiteral(":/styles/application.qss"));
    if (!file.open(QIODevice::ReadOnly))
        return QString(); // the resource is compiled in; Qt's default look is the fallback
    return QString::fromUtf8(file.readAll());
}

void applyApplicationStyle(QApplication &app)
{
    // Starts from the current palette, so the other colour roles keep their values.
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::PlaceholderText, QColor(0x8A, 0x7A, 0x6E));
    QApplication::setPalette(palette);
    app.setStyleSheet(applicationStyleSheet());
}
