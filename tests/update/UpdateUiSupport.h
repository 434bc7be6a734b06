#pragma once

// What the update dialog tests watch: the URLs it opens and the message boxes it shows.

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace updatetest {

// Every URL given to the desktop services for the schemes it is registered for.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened.append(url); }
};

// What a message box showed; the catcher fills in the buttons it cares for.
struct CaughtBox
{
    QString title;
    QString text;
    QString details;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    bool bootstrapPresent = false; // the updater's bootstrap copy existed while the box was up
};

inline void recordBox(const QMessageBox &box, CaughtBox &caught)
{
    caught.title = box.windowTitle();
    caught.text = box.text();
    caught.details = box.detailedText();
    caught.icon = box.icon();
}

} // namespace updatetest
