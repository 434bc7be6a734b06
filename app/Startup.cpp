#include "app/Startup.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace {

const char releaseVersion[] = "0.2.55";

} // namespace

QString normalizeVersion(const QString &text)
{
    static const QRegularExpression threeNumbers(QStringLiteral("\\A\\d+\\.\\d+\\.\\d+\\z"));
    QString version = text.trimmed();
    if (version.startsWith(u'v') || version.startsWith(u'V'))
        version.remove(0, 1);
    version = version.section(u'-', 0, 0).section(u'+', 0, 0);
    return threeNumbers.match(version).hasMatch() ? version : QString();
}

QString resolvedAppVersion()
{
    QString version = normalizeVersion(QString::fromLatin1(releaseVersion));
    if (version.isEmpty())
        version = normalizeVersion(QCoreApplication::applicationVersion());
    return version.isEmpty() ? QStringLiteral("0.2.1") : version;
}
