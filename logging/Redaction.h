#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Rewriting of texts before they reach disk, stderr or a dataset sidecar: secrets and UIN-like
// digit runs go everywhere, user-name folders only where records leave the machine
// (breadcrumbs). Reentrant; callable from any thread.
namespace logging {

// Secrets (tokens, API keys, client secrets, passwords, cookies, credential headers in any scheme,
// user info in URLs) and UIN-like digits in free text: runs, and 16 digits in groups joined by
// any separators, in any digit script.
QString redactText(const QString &text);

// The user-name folder of home paths ("C:\Users\<USER>\...", "/home/<USER>/...").
QString redactUserPaths(const QString &text);

// redactUserPaths applied to every string inside a JSON value; keys stay.
QJsonValue redactUserPathsInJson(const QJsonValue &value);

// One event field judged by its key (secret and UIN keys) and by its value, recursively; in a
// list, the element after one that names a secret ("Authorization") is a secret too.
QJsonValue sanitizeField(const QString &key, const QJsonValue &value);

// sanitizeField of every member under its own key; the keys themselves pass redactText.
QJsonObject sanitizeFields(const QJsonObject &fields);

// First 12 lower-case hex digits of the SHA-256 of the UTF-8 text: logged in place of a UIN.
QString uinFingerprint(const QString &uin);

} // namespace logging
