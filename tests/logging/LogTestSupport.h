/*
 * Gives the logging tests small file helpers, a reader for JSON-lines logs and a way to see what
 * the process prints on stderr. readLines builds on readAll and feeds eventsNamed, while
 * StderrCapture swaps the stderr descriptor for a file and reads that back through the same
 * readAll.
 */
#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

namespace logtest {

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A missing file and an empty one look the same to the caller.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

// Every line of a JSON-lines file as an object; a line that is not an object gives an empty one.
inline QList<QJsonObject> readLines(const QString &path)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : readAll(path).split('\n')) {
        // The line feed after the last line leaves an empty piece: "a\nb\n" splits into three, of
        // which two are lines.
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

inline QList<QJsonObject> eventsNamed(const QList<QJsonObject> &lines, const QString &name)
{
    QList<QJsonObject> events;
    for (const QJsonObject &line : lines) {
        if (line.value(QLatin1StringView("event")).toString() == name)
            events.append(line);
    }
    return events;
}

// Redirects this process's stderr into a file for the lifetime of the object.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        saved = ::dup(STDERR_FILENO);
        path = dir.filePath(QStringLiteral("stderr.txt"));
        std::FILE *target = std::fopen(path.toLocal8Bit().constData(), "w");
        ::dup2(::fileno(target), STDERR_FILENO);
        std::fclose(target);
    }
    ~StderrCapture() { restore(); }

    QByteArray text()
    {
        std::fflush(stderr);
        return readAll(path);
    }

    void restore()
    {
        // saved turns -1 once stderr is back, so the destructor does nothing after an explicit
        // restore.
        if (saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        saved = -1;
    }

private:
    QTemporaryDir dir;
    QString path;
    int saved = -1;
};

} // namespace logtest
