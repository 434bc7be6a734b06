#pragma once

#include <QString>

// "1.2.3" from texts such as " v1.2.3-beta+7 "; empty unless three dot-separated numbers remain.
QString normalizeVersion(const QString &text);

// The version the program shows: its own release number, else the application object's.
QString resolvedAppVersion();
