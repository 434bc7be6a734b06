/*
 * Turns transport errors, HTTP statuses and server answers into short sentences for the user,
 * without keeping any state. One path starts from a Qt error code: a transfer is first judged
 * broken or not, then the code, and failing that the status, picks the sentence. The other starts
 * from texts: a detail is taken out of the answer's body and wrapped in a sentence chosen by
 * status. With status 0 the second path joins the first, by guessing an error code from the words
 * of the texts.
 */
#include "update/UpdateClient.h"
#include "update/UpdateRules.h"

#include "logging/UserFacingError.h"
#include "platform/PlatformAdvice.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Bounds only the quoted detail; the sentence built around it comes on top.
constexpr int maxDetailChars = 200;

QString cut(const QString &text)
{
    return text.left(maxDetailChars);
}

// The transport failure that a status-less answer's texts point to.
QNetworkReply::NetworkError classifyNetworkText(const QString &text)
{
    // The first match wins, so the order ranks causes above symptoms: "SSL handshake timed out"
    // gives the TLS error, not the timeout, and "proxy connection refused" gives the proxy error,
    // not the plain refusal.
    const QString lower = text.toLower();
    if (lower.contains(u"ssl") || lower.contains(u"tls") || lower.contains(u"certificate"))
        return QNetworkReply::SslHandshakeFailedError;
    if (lower.contains(u"proxy"))
        return QNetworkReply::ProxyConnectionRefusedError;
    if (lower.contains(u"timeout") || lower.contains(u"timed out"))
        return QNetworkReply::TimeoutError;
    if (lower.contains(u"refused"))
        return QNetworkReply::ConnectionRefusedError;
    if (lower.contains(u"closed"))
        return QNetworkReply::RemoteHostClosedError;
    // Empty or unrecognised text ends here too, and networkErrorMessage answers this code with its
    // "no connection" sentence.
    return QNetworkReply::UnknownNetworkError;
}

} // namespace

QString networkErrorMessage(QNetworkReply::NetworkError error, int httpStatus,
                            const QString &fallbackDetail)
{
    // A transport error listed here outranks the status. Other codes, NoError included, leave the
    // switch and are judged by `httpStatus`; `fallbackDetail` matters only there.
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("Сервер отклонил или разорвал соединение. Проверьте "
                              "брандмауэр/антивирус или повторите позже.");
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return QStringLiteral(
            "Нет подключения к интернету или сервер не найден. Проверьте сеть, Wi-Fi или VPN.");
    case QNetworkReply::TimeoutError:
        return QStringLiteral(
            "Превышено время ожидания ответа сервера. Проверьте интернет и повторите попытку.");
    case QNetworkReply::SslHandshakeFailedError:
        return platform::secureConnectionFailedMessage();
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return platform::proxyFailedMessage();
    default:
        break;
    }
    if (httpStatus == 429)
        return QStringLiteral(
            "Слишком много запросов к серверу (HTTP 429). Подождите 1–2 минуты и повторите.");
    if (httpStatus >= 500 && httpStatus <= 599)
        return QStringLiteral(
                   "Временная ошибка сервера (HTTP %1). Повторите попытку через 1–2 минуты.")
            .arg(httpStatus);
    // Without a status the default sentence must not quote a number.
    if (httpStatus <= 0)
        return sanitizeErrorText(fallbackDetail,
                                 QStringLiteral("Сетевая ошибка при обращении к серверу"));
    return sanitizeErrorText(fallbackDetail,
                             QStringLiteral("Ошибка сервера (HTTP %1)").arg(httpStatus));
}

QString brokenTransferMessage(QNetworkReply::NetworkError error, int httpStatus, bool timedOut,
                              bool undecodableBody)
{
    // A timeout is reported as one whatever code the reply carries, so it is tested before
    // `error`.
    if (timedOut)
        return networkErrorMessage(QNetworkReply::TimeoutError, 0, QString());
    if (undecodableBody)
        return QStringLiteral("Сервер передал повреждённые данные: сжатый ответ не "
                              "распаковывается. Повторите попытку позже.");
    // An empty result means the transfer itself is not to blame. With status 404 and an error code
    // the status has to explain the failure; with 200 and RemoteHostClosedError the answer broke
    // midway and gets a sentence.
    if (error == QNetworkReply::NoError || (httpStatus != 0 && httpStatus != 200))
        return QString();
    // The status is passed as 0 so that an unlisted error after a 200 is not worded as "HTTP 200"
    // server trouble.
    return networkErrorMessage(error, 0, QString());
}

QString UpdateClient::serverErrorDetail(const QByteArray &body, const QString &networkError)
{
    const QString text = QString::fromUtf8(body).trimmed();
    // A blank body says nothing, so the transport's own text stands in.
    if (text.isEmpty())
        return cut(networkError.simplified());
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject object = document.object();
        // A missing or non-string value reads as empty, so an object whose "detail" is an array
        // and that has no title falls through to the raw text below.
        const QString title = object.value(QLatin1StringView("title")).toString().trimmed();
        const QString detail = object.value(QLatin1StringView("detail")).toString().trimmed();
        // "Not Found" with "No such file" gives "Not Found: No such file"; equal texts are shown
        // once.
        if (!title.isEmpty() && !detail.isEmpty() && title != detail)
            return cut(QStringLiteral("%1: %2").arg(title, detail));
        if (!detail.isEmpty())
            return cut(detail);
        if (!title.isEmpty())
            return cut(title);
    }
    // Plain text, HTML and JSON without a usable title or detail arrive here; line breaks collapse
    // to spaces before the cut.
    return cut(text.simplified());
}

QString UpdateClient::updateErrorMessage(int httpStatus, const QString &serverDetail,
                                         const QString &networkError, bool forDownload)
{
    const QString detail = sanitizeErrorText(serverDetail, QString());
    const QString network = sanitizeErrorText(networkError, QString());
    // The server's own words win; the network text is used only when they are empty.
    const QString shown = cut((detail.isEmpty() ? network : detail).simplified());
    // Carries its own colon to fit inside the parentheses: "(HTTP 404: No such file)", or just
    // "(HTTP 404)" when empty.
    const QString suffix = shown.isEmpty() ? QString() : QStringLiteral(": %1").arg(shown);

    // Status 0 stands for no HTTP answer, so both texts are searched for the cause.
    if (httpStatus == 0) {
        const QNetworkReply::NetworkError error =
            classifyNetworkText(detail + QLatin1Char(' ') + network);
        const QString sentence = networkErrorMessage(error, 0, detail.isEmpty() ? network : detail);
        return shown.isEmpty() ? QStringLiteral("Ошибка сети: %1").arg(sentence)
                               : QStringLiteral("Ошибка сети: %1 (%2)").arg(sentence, shown);
    }
    if (httpStatus == 404)
        return forDownload
                   ? QStringLiteral("Файл обновления не найден на сервере (HTTP 404%1)").arg(suffix)
                   : QStringLiteral("Конечная точка обновлений не найдена (HTTP 404%1)")
                         .arg(suffix);
    if (httpStatus == 422)
        return QStringLiteral("Некорректные параметры запроса обновлений (HTTP 422%1)").arg(suffix);
    // Both values go into one arg() call: chained calls would also replace a "%1" that happens to
    // stand in the server's text.
    if (httpStatus >= 500 && httpStatus <= 599)
        return QStringLiteral("Временная ошибка сервера обновлений (HTTP %1%2)")
            .arg(QString::number(httpStatus), suffix);
    // Takes every other status, 429 included, which has no sentence of its own on this path.
    return QStringLiteral("Ошибка сервера обновлений (HTTP %1%2)")
        .arg(QString::number(httpStatus), suffix);
}
