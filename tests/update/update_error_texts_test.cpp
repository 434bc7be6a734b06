#include "update/UpdateClient.h"
#include "update/UpdateRules.h"

#include <gtest/gtest.h>

namespace {

const QString refused = QStringLiteral(
    "Сервер отклонил или разорвал соединение. Проверьте брандмауэр/антивирус или повторите позже.");
const QString offline = QStringLiteral(
    "Нет подключения к интернету или сервер не найден. Проверьте сеть, Wi-Fi или VPN.");
const QString timedOut = QStringLiteral(
    "Превышено время ожидания ответа сервера. Проверьте интернет и повторите попытку.");
#ifdef _WIN32
const QString tls = QStringLiteral("Ошибка защищённого соединения (HTTPS/TLS). Проверьте "
                                   "дату/время Windows и настройки антивируса.");
const QString proxy = QStringLiteral("Ошибка корпоративного прокси-сервера. Проверьте настройки "
                                     "сети Windows или обратитесь к администратору.");
#else
const QString tls = QStringLiteral("Ошибка защищённого соединения (HTTPS/TLS). Проверьте дату и "
                                   "время компьютера и настройки антивируса.");
const QString proxy = QStringLiteral("Ошибка корпоративного прокси-сервера. Проверьте настройки "
                                     "прокси в системе или обратитесь к администратору.");
#endif

TEST(NetworkErrorMessage, ByErrorCodeThenByStatus)
{
    using E = QNetworkReply::NetworkError;
    const struct
    {
        E error;
        int status;
        const char *detail;
        QString expected;
    } cases[] = {
        {E::ConnectionRefusedError, 0, "", refused},
        {E::RemoteHostClosedError, 500, "", refused},
        {E::HostNotFoundError, 0, "", offline},
        {E::TemporaryNetworkFailureError, 0, "", offline},
        {E::NetworkSessionFailedError, 0, "", offline},
        {E::UnknownNetworkError, 0, "", offline},
        {E::TimeoutError, 0, "", timedOut},
        {E::SslHandshakeFailedError, 0, "", tls},
        {E::ProxyConnectionRefusedError, 0, "", proxy},
        {E::ProxyAuthenticationRequiredError, 0, "", proxy},
        {E::UnknownProxyError, 0, "", proxy},
        {E::OperationCanceledError, 429, "x",
         "Слишком много запросов к серверу (HTTP 429). Подождите 1–2 минуты и повторите."},
        {E::InternalServerError, 503, "x",
         "Временная ошибка сервера (HTTP 503). Повторите попытку через 1–2 минуты."},
        {E::OperationCanceledError, 0, "Operation canceled", "Operation canceled"},
        {E::OperationCanceledError, 0, "", "Сетевая ошибка при обращении к серверу"},
        {E::OperationCanceledError, -1, "bad \xef\xbf\xbd text",
         "Сетевая ошибка при обращении к серверу"},
        {E::ContentNotFoundError, 404, "", "Ошибка сервера (HTTP 404)"},
        {E::ContentNotFoundError, 404, "Not Found", "Not Found"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(networkErrorMessage(c.error, c.status, QString::fromUtf8(c.detail)), c.expected)
            << int(c.error) << " " << c.status;
}

TEST(ServerErrorDetail, PrefersTitleAndDetailOfAJsonBody)
{
    const QByteArray longNetworkText(300, 'n'); // outlives the table that points into it
    const struct
    {
        QByteArray body;
        const char *network;
        QString expected;
    } cases[] = {
        {R"({"title":"Not found","detail":"no such release"})", "", "Not found: no such release"},
        {R"({"title":" Same ","detail":"Same"})", "", "Same"},
        {R"({"title":"Only title"})", "", "Only title"},
        {R"({"detail":"Only detail","title":""})", "", "Only detail"},
        {R"({"other":1})", "", R"({"other":1})"},
        {R"(["title"])", "", R"(["title"])"},
        {"  plain\n\n  text  ", "", "plain text"},
        {"   ", "  Host   closed\n", "Host closed"},
        {QByteArray(500, 'x'), "", QString(200, 'x')},
        {QByteArray(), longNetworkText.constData(), QString(200, 'n')},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UpdateClient::serverErrorDetail(c.body, QString::fromUtf8(c.network)), c.expected)
            << c.body.toStdString();
}

TEST(UpdateErrorMessage, ByStatusWithTheBestDetail)
{
    const struct
    {
        int status;
        const char *detail;
        const char *network;
        bool download;
        QString expected;
    } cases[] = {
        {404, "Not found: no such release", "x", true,
         "Файл обновления не найден на сервере (HTTP 404: Not found: no such release)"},
        {404, "Not found: no such release", "x", false,
         "Конечная точка обновлений не найдена (HTTP 404: Not found: no such release)"},
        {404, "", "", false, "Конечная точка обновлений не найдена (HTTP 404)"},
        {422, "bad channel", "", false,
         "Некорректные параметры запроса обновлений (HTTP 422: bad channel)"},
        {503, "", "Service Unavailable", false,
         "Временная ошибка сервера обновлений (HTTP 503: Service Unavailable)"},
        {418, "teapot", "", true, "Ошибка сервера обновлений (HTTP 418: teapot)"},
        {401, "", "", false, "Ошибка сервера обновлений (HTTP 401)"},
        {0, "", "SSL handshake failed", false, "Ошибка сети: " + tls + " (SSL handshake failed)"},
        {0, "", "Proxy denied", false, "Ошибка сети: " + proxy + " (Proxy denied)"},
        {0, "", "Socket operation timed out", false,
         "Ошибка сети: " + timedOut + " (Socket operation timed out)"},
        {0, "", "Connection refused", false, "Ошибка сети: " + refused + " (Connection refused)"},
        {0, "", "Remote host closed", false, "Ошибка сети: " + refused + " (Remote host closed)"},
        {0, "", "bad \xef\xbf\xbd text", false, "Ошибка сети: " + offline},
        {0, "certificate expired", "bad \xef\xbf\xbd", false,
         "Ошибка сети: " + tls + " (certificate expired)"},
        {0, "", "", false, "Ошибка сети: " + offline},
    };
    for (const auto &c : cases)
        EXPECT_EQ(UpdateClient::updateErrorMessage(c.status, QString::fromUtf8(c.detail),
                                                   QString::fromUtf8(c.network), c.download),
                  c.expected)
            << c.status << " " << c.network;
}

// What broke off is told in our words whatever Qt said; an answer with a status of its own is
// left to the server's texts.
TEST(BrokenTransferMessage, TimeOutsAndCutsWhateverTheStatusAnswersOtherwise)
{
    using E = QNetworkReply::NetworkError;
    const QString undecodable = QStringLiteral("Сервер передал повреждённые данные: сжатый ответ "
                                               "не распаковывается. Повторите попытку позже.");
    const QString generic = QStringLiteral("Сетевая ошибка при обращении к серверу");
    const struct
    {
        E error;
        int status;
        bool timedOut;
        bool undecodable;
        QString expected; // empty: the reply is the server's answer
    } cases[] = {
        {E::OperationCanceledError, 0, true, false, timedOut},
        {E::OperationCanceledError, 503, true, false, timedOut},
        {E::NoError, 302, true, false, timedOut},
        {E::UnknownContentError, 200, false, true, undecodable},
        {E::UnknownContentError, 200, true, true, timedOut},
        {E::RemoteHostClosedError, 200, false, false, refused},
        {E::RemoteHostClosedError, 0, false, false, refused},
        {E::ProtocolFailure, 200, false, false, generic},
        {E::OperationCanceledError, 0, false, false, generic},
        {E::NoError, 200, false, false, {}},
        {E::NoError, 0, false, false, {}},
        {E::ContentNotFoundError, 404, false, false, {}},
        {E::RemoteHostClosedError, 503, false, false, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(brokenTransferMessage(c.error, c.status, c.timedOut, c.undecodable), c.expected)
            << int(c.error) << " " << c.status << " " << c.timedOut << " " << c.undecodable;
}

} // namespace
