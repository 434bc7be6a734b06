#pragma once

#include <QNetworkReply>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

// The pure rules of the update client: version order, allowed server URLs, the user texts of
// failed requests and the free-space test of a download.

// major.minor.patch with an optional pre-release part; build metadata is not accepted.
struct SemVer
{
    quint64 major = 0;
    quint64 minor = 0;
    quint64 patch = 0;
    QStringList preRelease; // identifiers; empty without a pre-release part
};

// Parses one version; `out` may be null to test the syntax only. The version may be of any
// length, each of major, minor and patch up to the unsigned 64-bit range.
bool parseSemVer(const QString &text, SemVer *out);
// A version as boxes and file names show it: whole up to 32 characters, else its first 16, "..."
// and its last 13, so a long one can neither stretch a box nor make a name too long to create.
QString shownVersion(const QString &version);
// -1, 0 or 1 by semantic version precedence.
int compareSemVer(const SemVer &a, const SemVer &b);
// Digit strings of any length compared by value: -1, 0 or 1.
int compareNumericIdentifiers(const QString &a, const QString &b);
bool isNumericIdentifier(const QString &s);

// https, or http to this machine only; absolute, with a host and without user information.
bool isAllowedServerUrl(const QUrl &url);

// One Russian sentence for a failed request, by the network error code (then the status).
QString networkErrorMessage(QNetworkReply::NetworkError error, int httpStatus,
                            const QString &fallbackDetail);

// The sentence for a transfer that broke off rather than brought the server's answer: it timed
// out, its compressed body did not decompress, or it failed without a status or after a 200.
// Empty otherwise. Qt's own words for these are English and never reach the operator.
QString brokenTransferMessage(QNetworkReply::NetworkError error, int httpStatus, bool timedOut,
                              bool undecodableBody);

// The refusal text when `availableBytes` (negative: unknown) cannot hold a download of
// `sizeBytes` (0 or less: unknown) plus the safety margin; empty when it can.
QString downloadSpaceShortfall(qint64 availableBytes, qint64 sizeBytes);
