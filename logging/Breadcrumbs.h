#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <deque>
#include <mutex>

namespace logging {

// "debug", "info", "warning", "critical", "fatal"; "unknown" for any other value.
QString levelName(QtMsgType type);

// Events that also become breadcrumbs (exact, case-sensitive names).
bool isBreadcrumbEvent(const QString &eventName);

// The process-wide ring of the newest notable records, copied into dataset clip sidecars.
// Lives until the process ends; a reinstalled logger continues it.
class BreadcrumbRing
{
public:
    static constexpr int capacity = 64;
    static constexpr int maxBreadcrumbBytes = 1536;
    static constexpr int maxMessageChars = 240;

    static BreadcrumbRing &instance();

    // Replaces user-name folders, shortens an oversized breadcrumb, appends it.
    void push(QJsonObject breadcrumb);

    // The newest breadcrumbs that fit both limits, oldest first.
    QJsonArray recent(int maxCount, int maxBytes) const;

private:
    BreadcrumbRing() = default;

    mutable std::mutex mutex;
    std::deque<QJsonObject> breadcrumbs;
};

} // namespace logging
