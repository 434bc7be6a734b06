#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

class QTcpServer;
class QTcpSocket;

// A small HTTP/1.1 server for tests: bound to 127.0.0.1 on a free port, answering each request
// with the next scripted reply, and recording what it received. Runs on the thread that owns it
// (the test's event loop); no real network, no proxy.
namespace qvtest {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// One scripted reply.
struct HttpReply
{
    int status = 200;
    QByteArray reason;   // empty: the standard phrase for the status
    HttpHeaders headers; // sent as given, after the status line
    QByteArray body;
    bool chunked = false;        // Transfer-Encoding: chunked instead of Content-Length
    int chunkSize = 4096;        // bytes per chunk when chunked
    int delayMs = 0;             // wait (event loop timer) before anything is sent
    int stallAfterBytes = -1;    // >= 0: send the head and this many body bytes, then hold the rest
                                 // until releaseStalled() (or until the client gives up)
    int trickleMs = 0;           // > 0: after the first `trickleFrom` bytes of the whole message
    int trickleFrom = 0;         // (head and body), one byte every trickleMs until all is sent
    bool closeAfter = false;     // "Connection: close" and close once sent
    bool dropConnection = false; // close the connection without a reply

    static HttpReply ok(const QByteArray &body, const QByteArray &contentType = "text/plain");
    static HttpReply json(const QByteArray &body, int status = 200);
    static HttpReply noContent();
    static HttpReply redirect(int status, const QByteArray &location);
    // `compressed` sent as it is, labelled "Content-Encoding: gzip".
    static HttpReply gzipped(const QByteArray &compressed,
                             const QByteArray &contentType = "application/json");
};

// `data` in the gzip format.
QByteArray gzip(const QByteArray &data);

// One part of a multipart/form-data body.
struct MultipartPart
{
    HttpHeaders headers;
    QByteArray name;        // from Content-Disposition
    QByteArray fileName;    // from Content-Disposition, empty when absent
    QByteArray contentType; // empty when absent
    QByteArray body;

    QByteArray header(const QByteArray &name) const;
};

// One received request.
struct HttpRequest
{
    QByteArray method;
    QByteArray target; // as sent: path and query, still encoded
    QString path;      // decoded path
    QUrlQuery query;
    HttpHeaders headers;
    QByteArray body;             // after undoing a chunked transfer encoding
    QList<MultipartPart> parts;  // filled for multipart/form-data bodies
    bool multipartValid = false; // the body parsed as multipart with a closing delimiter

    // First header of that name (case-insensitive), or empty.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    const MultipartPart *part(const QByteArray &name) const;
};

// Splits a multipart body at `boundary`; false when no closing delimiter is found.
bool parseMultipart(const QByteArray &body, const QByteArray &boundary,
                    QList<MultipartPart> *parts);
// The boundary parameter of a Content-Type value (quotes removed), or empty.
QByteArray multipartBoundary(const QByteArray &contentType);

class TestHttpServer : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<HttpReply(const HttpRequest &)>;

    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    // Listens on 127.0.0.1 at a free port and switches Qt's application proxy off.
    bool listen();
    quint16 port() const;
    // http://127.0.0.1:<port> followed by `pathAndQuery` (which starts with '/').
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const;

    // Replies are taken in order, one per request; when none is queued the handler answers,
    // and without a handler the fallback reply (404 by default).
    void enqueue(const HttpReply &reply);
    void setHandler(Handler handler);
    void setFallback(const HttpReply &reply);
    int queuedReplies() const;

    // Sends the held rest of every stalled reply.
    void releaseStalled();
    // Sends the next `bytes` of the body of every stalled reply and holds the rest; a reply whose
    // body is then all sent ends.
    void releaseStalled(qsizetype bytes);
    // Closes every open connection at once.
    void closeConnections();

    const QList<HttpRequest> &requests() const { return received; }
    int requestCount() const { return int(received.size()); }
    // Runs the event loop until `count` requests arrived or `timeoutMs` passed.
    bool waitForRequests(int count, int timeoutMs = 5000);

signals:
    void requestReceived(const qvtest::HttpRequest &request);

private:
    struct Connection;

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void processBuffer(QTcpSocket *socket);
    void dispatch(QTcpSocket *socket, const HttpRequest &request);
    void sendReply(QTcpSocket *socket, const HttpReply &reply);
    void sendBody(QTcpSocket *socket, const HttpReply &reply, qsizetype from, qsizetype to);
    void trickle(QTcpSocket *socket, const HttpReply &reply, const QByteArray &message);
    void finishReply(QTcpSocket *socket, const HttpReply &reply);
    void endReply(QTcpSocket *socket, const HttpReply &reply);
    HttpReply nextReply(const HttpRequest &request);

    QTcpServer *server = nullptr;
    QList<HttpReply> script;
    Handler handler;
    HttpReply fallback;
    QList<HttpRequest> received;
    QHash<QTcpSocket *, Connection *> connections;
    struct Stalled
    {
        QPointer<QTcpSocket> socket;
        HttpReply reply;
        qsizetype sent = 0; // body bytes sent so far
    };
    QList<Stalled> stalled;
};

} // namespace qvtest

Q_DECLARE_METATYPE(qvtest::HttpRequest)
