/*
 * Keeps a short in-memory history of notable log records. The log writer picks the events with
 * isBreadcrumbEvent and the messages by severity, then hands them to push, which redacts and
 * shortens them before storing. recent selects from a copy of the ring, starting at the newest
 * end. Both lock the mutex only while they touch the ring itself.
 */
#include "logging/Breadcrumbs.h"

#include "logging/Redaction.h"

#include <QJsonDocument>

#include <array>
#include <vector>

namespace logging {

QString levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("debug");
    case QtWarningMsg:
        return QStringLiteral("warning");
    case QtCriticalMsg:
        return QStringLiteral("critical");
    case QtFatalMsg:
        return QStringLiteral("fatal");
    case QtInfoMsg:
        return QStringLiteral("info");
    }
    return QStringLiteral("unknown");
}

bool isBreadcrumbEvent(const QString &eventName)
{
    static const std::array<QLatin1StringView, 8> names = {
        QLatin1StringView("app_start"),    QLatin1StringView("previous_app_crash"),
        QLatin1StringView("app_crash"),    QLatin1StringView("camera_error"),
        QLatin1StringView("scan_start"),   QLatin1StringView("scan_end"),
        QLatin1StringView("update_error"), QLatin1StringView("telemetry_upload_failed")};
    for (const auto &name : names) {
        if (eventName == name)
            return true;
    }
    return false;
}

BreadcrumbRing &BreadcrumbRing::instance()
{
    // Never destroyed: worker threads may still push while static destructors run.
    static BreadcrumbRing *const ring = new BreadcrumbRing;
    return *ring;
}

void BreadcrumbRing::push(QJsonObject breadcrumb)
{
    // Redaction comes first because it can change the length that is measured next.
    breadcrumb = redactUserPathsInJson(breadcrumb).toObject();
    const qsizetype size = QJsonDocument(breadcrumb).toJson(QJsonDocument::Compact).size();
    // An oversized event loses its fields as a whole but keeps its time and name; a message keeps
    // its first 240 characters.
    if (size > maxBreadcrumbBytes) {
        if (breadcrumb.contains(QLatin1StringView("fields"))) {
            breadcrumb.remove(QLatin1StringView("fields"));
        } else if (breadcrumb.contains(QLatin1StringView("msg"))) {
            breadcrumb.insert(
                QStringLiteral("msg"),
                breadcrumb.value(QLatin1StringView("msg")).toString().left(maxMessageChars));
        }
        breadcrumb.insert(QStringLiteral("truncated"), true);
    }
    std::lock_guard lock(mutex);
    breadcrumbs.push_back(std::move(breadcrumb));
    // The 65th breadcrumb pushes out the oldest.
    while (breadcrumbs.size() > capacity)
        breadcrumbs.pop_front();
}

QJsonArray BreadcrumbRing::recent(int maxCount, int maxBytes) const
{
    if (maxCount <= 0 || maxBytes <= 0)
        return {};
    std::deque<QJsonObject> copy;
    {
        std::lock_guard lock(mutex);
        copy = breadcrumbs;
    }
    // These pointers refer into copy, which must stay unchanged until the result is built.
    std::vector<const QJsonObject *> selected; // newest first
    qint64 total = 2;                          // the array's brackets
    for (auto it = copy.rbegin(); it != copy.rend() && int(selected.size()) < maxCount; ++it) {
        // The extra byte is the comma before a further element. With maxBytes 100 and sizes 40,
        // 70, 30 from the newest: 2 + 40 = 42, then 42 + 71 = 113 is skipped, then 42 + 31 = 73
        // fits.
        const qint64 cost =
            QJsonDocument(*it).toJson(QJsonDocument::Compact).size() + (selected.empty() ? 0 : 1);
        if (total + cost > maxBytes)
            continue; // a large one must not keep smaller, older ones out
        selected.push_back(&*it);
        total += cost;
    }
    QJsonArray result;
    for (auto it = selected.rbegin(); it != selected.rend(); ++it)
        result.append(**it);
    return result;
}

} // namespace logging
