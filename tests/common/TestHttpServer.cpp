/*
 * Answers HTTP requests on the loopback interface with replies a test has scripted, all from the
 * Qt event loop. Bytes read from a socket gather in its Connection buffer; processBuffer cuts
 * whole requests out of it, and dispatch records each one, picks its reply and announces it.
 * sendReply then writes the reply at once, stalls it part way or trickles it byte by byte. While a
 * reply is pending, the connection's busy flag holds back later requests, so replies keep the
 * order of the requests; endReply clears it. Slots may close connections at any step, so code that
 * resumes later looks the socket up again.
 */
#include "common/TestHttpServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <limits>
#include <memory>

#include <zlib.h>

namespace qvtest {

namespace {

// A head larger than this is not a request a test would send.
constexpr qsizetype maxHeadBytes = 64 * 1024;

// A status not listed still gets a word, so the status line keeps its three parts. A reply with
// its own reason does not come here.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// The first match in list order wins, whatever its case. A missing header and an empty one both
// give an empty array; hasHeaderNamed tells them apart.
QByteArray headerValue(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

// sendReply asks this for Content-Length: a length set by the test, even an empty or a false one,
// goes out instead of the computed one.
bool hasHeaderNamed(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Header lines "Name: value" separated by CRLF.
HttpHeaders parseHeaderLines(const QByteArray &block)
{
    HttpHeaders headers;
    for (const QByteArray &line : block.split('\n')) {
        // The split is at LF alone, so the CR of each CRLF is still there to cut.
        const QByteArray trimmed = line.endsWith('\r') ? line.chopped(1) : line;
        // Only the first colon separates: "Host: a:80" gives the value "a:80". Lines with no colon
        // or with nothing before it are skipped.
        const qsizetype colon = trimmed.indexOf(':');
        if (colon <= 0)
            continue;
        headers.append({trimmed.left(colon).trimmed(), trimmed.mid(colon + 1).trimmed()});
    }
    return headers;
}

// A parameter such as name="x" of a header value; quotes removed.
QByteArray headerParameter(const QByteArray &value, const QByteArray &parameter)
{
    for (const QByteArray &piece : value.split(';')) {
        const QByteArray item = piece.trimmed();
        const qsizetype equals = item.indexOf('=');
        // Pieces without a name and an equals sign are passed over: in form-data; name="x" the
        // first piece is skipped and the second gives x.
        if (equals <= 0 || item.left(equals).trimmed().toLower() != parameter.toLower())
            continue;
        QByteArray result = item.mid(equals + 1).trimmed();
        if (result.size() >= 2 && result.startsWith('"') && result.endsWith('"'))
            result = result.mid(1, result.size() - 2);
        return result;
    }
    return {};
}

// The body bytes from `from` to `to` as they go on the wire.
QByteArray encodedBody(const HttpReply &reply, qsizetype from, qsizetype to)
{
    // The closing zero chunk is left out here, because a stalled reply sends its body in several
    // calls; whoever ends the message adds it. Ten bytes with a chunkSize of 4 become chunks of 4,
    // 4 and 2, their sizes written in hex.
    if (!reply.chunked)
        return reply.body.mid(from, to - from);
    QByteArray encoded;
    // At least 1, or a chunkSize of zero would keep the loop on the same spot for ever.
    const qsizetype step = qMax(1, reply.chunkSize);
    for (qsizetype at = from; at < to; at += step) {
        const QByteArray piece = reply.body.mid(at, qMin(step, to - at));
        encoded += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    return encoded;
}

// Incomplete makes processBuffer wait for more bytes, Invalid makes it abort the connection.
enum class BodyState
{
    Incomplete,
    Complete,
    Invalid
};

// Undoes a chunked transfer encoding starting at `from`; `end` is where the message ends.
BodyState decodeChunked(const QByteArray &data, qsizetype from, QByteArray *body, qsizetype *end)
{
    // The outputs are written only on Complete. After Incomplete nothing is kept, and decoding
    // starts again from the first chunk when more bytes arrive. For "3\r\nabc\r\n0\r\n\r\n" read
    // from 0, the data starts at 3, the zero chunk's line at 8, and the end is 13.
    QByteArray result;
    qsizetype position = from;
    for (;;) {
        const qsizetype lineEnd = data.indexOf("\r\n", position);
        if (lineEnd < 0)
            return BodyState::Incomplete;
        QByteArray sizeText = data.mid(position, lineEnd - position);
        // A chunk extension after the semicolon is no part of the size and is dropped.
        if (const qsizetype semicolon = sizeText.indexOf(';'); semicolon >= 0)
            sizeText.truncate(semicolon);
        bool ok = false;
        const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return BodyState::Invalid;
        position = lineEnd + 2;
        if (size == 0) {
            // Optional trailers, then an empty line.
            const qsizetype trailerEnd = data.indexOf("\r\n", position);
            if (trailerEnd < 0)
                return BodyState::Incomplete;
            // With trailers the message ends after the first empty line, and the trailers
            // themselves are discarded; without them the CRLF found here is already that empty
            // line.
            if (trailerEnd != position) {
                const qsizetype blank = data.indexOf("\r\n\r\n", position);
                if (blank < 0)
                    return BodyState::Incomplete;
                position = blank + 4;
            } else {
                position = trailerEnd + 2;
            }
            *body = result;
            *end = position;
            return BodyState::Complete;
        }
        // The 2 is the CRLF after the chunk's data; it must have arrived too, since the position
        // moves past it below.
        if (data.size() < position + size + 2)
            return BodyState::Incomplete;
        result.append(data.constData() + position, size);
        position += size + 2;
    }
}

} // namespace

HttpReply HttpReply::ok(const QByteArray &body, const QByteArray &contentType)
{
    HttpReply reply;
    reply.body = body;
    reply.headers.append({"Content-Type", contentType});
    return reply;
}

HttpReply HttpReply::json(const QByteArray &body, int status)
{
    HttpReply reply = ok(body, "application/json");
    reply.status = status;
    return reply;
}

HttpReply HttpReply::noContent()
{
    HttpReply reply;
    reply.status = 204;
    return reply;
}

HttpReply HttpReply::redirect(int status, const QByteArray &location)
{
    HttpReply reply;
    reply.status = status;
    reply.headers.append({"Location", location});
    return reply;
}

// Expects bytes that are already compressed, such as the result of gzip(); it only labels them.
HttpReply HttpReply::gzipped(const QByteArray &compressed, const QByteArray &contentType)
{
    HttpReply reply = ok(compressed, contentType);
    reply.headers.append({QByteArray("Content-Encoding"), QByteArray("gzip")});
    return reply;
}

QByteArray gzip(const QByteArray &data)
{
    z_stream stream{};
    // 15 window bits, +16 for the gzip wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return {};
    // deflateBound gives the largest size the output can take, so one deflate call with Z_FINISH
    // is enough and no loop is needed. The array is cut to the bytes really written afterwards;
    // any failure gives an empty array.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

QByteArray MultipartPart::header(const QByteArray &headerName) const
{
    return headerValue(headers, headerName);
}

QByteArray HttpRequest::header(const QByteArray &name) const
{
    return headerValue(headers, name);
}

bool HttpRequest::hasHeader(const QByteArray &name) const
{
    return hasHeaderNamed(headers, name);
}

// The pointer leads into this request's own list, so it is good only while the request lives and
// its parts are unchanged. Of several parts with the same name the first is returned, and nullptr
// if there is none.
const MultipartPart *HttpRequest::part(const QByteArray &name) const
{
    for (const MultipartPart &candidate : parts) {
        if (candidate.name == name)
            return &candidate;
    }
    return nullptr;
}

// Empty for any other content type, which tells processBuffer not to parse parts. Only a copy is
// lowered for the test, so the boundary keeps its case, which matters when it is matched against
// the body.
QByteArray multipartBoundary(const QByteArray &contentType)
{
    if (!contentType.trimmed().toLower().startsWith("multipart/"))
        return {};
    return headerParameter(contentType, "boundary");
}

// True only once the closing delimiter is reached. On false the list may still hold the parts read
// before the failure.
bool parseMultipart(const QByteArray &body, const QByteArray &boundary, QList<MultipartPart> *parts)
{
    parts->clear();
    if (boundary.isEmpty())
        return false;
    const QByteArray delimiter = "--" + boundary;
    qsizetype position = body.indexOf(delimiter);
    if (position < 0)
        return false;
    // At the top of each round the position is on the dashes that begin a delimiter.
    for (;;) {
        position += delimiter.size();
        if (body.mid(position, 2) == "--")
            return true; // closing delimiter
        const qsizetype headStart = body.indexOf("\r\n", position);
        if (headStart < 0)
            return false;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", headStart);
        if (headEnd < 0)
            return false;
        // The CRLF before a delimiter belongs to the delimiter, not to the body. A part with an
        // empty body has it right at headEnd + 4, which gives a length of 0.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headEnd + 4);
        if (next < 0)
            return false;
        MultipartPart part;
        part.headers = parseHeaderLines(body.mid(headStart + 2, headEnd - headStart - 2));
        const QByteArray disposition = part.header("Content-Disposition");
        part.name = headerParameter(disposition, "name");
        part.fileName = headerParameter(disposition, "filename");
        part.contentType = part.header("Content-Type");
        part.body = body.mid(headEnd + 4, next - headEnd - 4);
        parts->append(part);
        // Steps over that CRLF only, so that the next round starts on the dashes again.
        position = next + 2;
    }
}

// State of one open socket, held by raw pointer in the connections map. Whoever takes it out of
// the map must delete it.
struct TestHttpServer::Connection
{
    // Bytes received but not yet handled: part of a request, or several requests sent without
    // waiting for replies.
    QByteArray buffer;
    bool busy = false; // a reply is delayed or stalled; later requests wait for it
};

TestHttpServer::TestHttpServer(QObject *parent) : QObject(parent), server(new QTcpServer(this))
{
    // Qt needs the type registered to carry a request through a queued signal connection.
    qRegisterMetaType<qvtest::HttpRequest>();
    fallback.status = 404;
    fallback.body = "no scripted reply";
    connect(server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer()
{
    closeConnections();
}

bool TestHttpServer::listen()
{
    // This setting is for the whole process and outlives the server; it keeps a configured proxy
    // from getting between the test and the loopback address. Port 0 below lets the system choose
    // a free port, so port() and url() are of use only after listen() has succeeded.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    return server->listen(QHostAddress::LocalHost, 0);
}

quint16 TestHttpServer::port() const
{
    return server->serverPort();
}

QUrl TestHttpServer::url(const QString &pathAndQuery) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

void TestHttpServer::enqueue(const HttpReply &reply)
{
    script.append(reply);
}

void TestHttpServer::setHandler(Handler replyHandler)
{
    handler = std::move(replyHandler);
}

void TestHttpServer::setFallback(const HttpReply &reply)
{
    fallback = reply;
}

int TestHttpServer::queuedReplies() const
{
    return int(script.size());
}

void TestHttpServer::releaseStalled()
{
    releaseStalled(std::numeric_limits<qsizetype>::max());
}

void TestHttpServer::releaseStalled(qsizetype bytes)
{
    // The list is emptied first, so that entries with more left to send can be put back while this
    // copy is walked.
    const QList<Stalled> held = std::exchange(stalled, {});
    for (Stalled entry : held) {
        if (!entry.socket)
            continue;
        const qsizetype size = entry.reply.body.size();
        // Comparing with what is left, rather than adding first, avoids an overflow when the
        // largest value is passed to release everything. With a body of 10, 4 sent and 3 released,
        // this gives 7 and the reply stays stalled; 3 more reach 10 and finish it.
        const qsizetype to = bytes >= size - entry.sent ? size : entry.sent + bytes;
        sendBody(entry.socket, entry.reply, entry.sent, to);
        entry.sent = to;
        if (to < size) {
            entry.socket->flush();
            stalled.append(entry);
            continue;
        }
        finishReply(entry.socket, entry.reply);
    }
}

void TestHttpServer::closeConnections()
{
    // A copy of the keys, since the loop takes entries out of the map.
    const QList<QTcpSocket *> sockets = connections.keys();
    for (QTcpSocket *socket : sockets) {
        delete connections.take(socket);
        // Must come before abort(), which emits disconnected and would run the cleanup slot a
        // second time. The socket is deleted later because this may be called from a slot that
        // runs inside the socket's own signal.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    stalled.clear();
}

bool TestHttpServer::waitForRequests(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Runs the event loop instead of sleeping, because the server needs it to read requests. The
    // count is compared again after the loop, so a request that arrives in the last round still
    // counts.
    while (requestCount() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return requestCount() >= count;
}

void TestHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        connections.insert(socket, new Connection);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            delete connections.take(socket);
            socket->deleteLater();
        });
    }
}

void TestHttpServer::onReadyRead(QTcpSocket *socket)
{
    Connection *connection = connections.value(socket);
    if (!connection)
        return;
    // Bytes are stored even while a reply is pending; processBuffer then returns at once, and
    // endReply has it called again.
    connection->buffer.append(socket->readAll());
    processBuffer(socket);
}

void TestHttpServer::processBuffer(QTcpSocket *socket)
{
    for (;;) {
        // Looked up anew in each round: dispatch below may have led to the connection being closed
        // and its state deleted.
        Connection *connection = connections.value(socket);
        if (!connection || connection->busy)
            return;
        QByteArray &data = connection->buffer;
        const qsizetype headEnd = data.indexOf("\r\n\r\n");
        // The size limit applies only while the end of the head has not been seen.
        if (headEnd < 0) {
            if (data.size() > maxHeadBytes)
                socket->abort();
            return;
        }
        const QByteArray head = data.left(headEnd);
        const qsizetype lineEnd = head.indexOf("\r\n");
        const QList<QByteArray> requestLine = (lineEnd < 0 ? head : head.left(lineEnd)).split(' ');
        if (requestLine.size() != 3) {
            socket->abort();
            return;
        }
        HttpRequest request;
        request.method = requestLine.at(0);
        request.target = requestLine.at(1);
        request.headers = parseHeaderLines(lineEnd < 0 ? QByteArray() : head.mid(lineEnd + 2));

        qsizetype messageEnd = headEnd + 4;
        // Chunked encoding takes precedence over Content-Length, as HTTP demands.
        if (request.header("Transfer-Encoding").toLower().contains("chunked")) {
            const BodyState state = decodeChunked(data, messageEnd, &request.body, &messageEnd);
            if (state == BodyState::Incomplete)
                return;
            if (state == BodyState::Invalid) {
                socket->abort();
                return;
            }
        } else {
            // A missing header converts to 0, so a request without a body ends at the blank line.
            const qlonglong length = request.header("Content-Length").toLongLong();
            if (data.size() < messageEnd + length)
                return;
            request.body = data.mid(messageEnd, length);
            messageEnd += length;
        }
        // Done before dispatch, after which the buffer may no longer exist.
        data.remove(0, messageEnd);

        // The prefix makes the target a full URL, so that QUrl can split it: "/a%20b?x=1" gives
        // the path "/a b" and the query x=1.
        const QUrl targetUrl = QUrl::fromEncoded("http://127.0.0.1" + request.target);
        request.path = targetUrl.path(QUrl::FullyDecoded);
        request.query = QUrlQuery(targetUrl);
        const QByteArray boundary = multipartBoundary(request.header("Content-Type"));
        if (!boundary.isEmpty())
            request.multipartValid = parseMultipart(request.body, boundary, &request.parts);
        dispatch(socket, request);
    }
}

void TestHttpServer::dispatch(QTcpSocket *socket, const HttpRequest &request)
{
    received.append(request);
    // Chosen before the signal goes out, so a reply enqueued in a slot of requestReceived serves
    // the next request, not this one.
    const HttpReply reply = nextReply(request);
    emit requestReceived(request);
    Connection *connection = connections.value(socket);
    if (!connection)
        return; // the test closed the connections in its slot
    if (reply.delayMs > 0) {
        connection->busy = true;
        // The pointer turns null once the socket is deleted; the map lookup covers a socket that
        // is closed but still waiting for its deletion.
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(reply.delayMs, this, [this, guarded, reply] {
            if (guarded && connections.contains(guarded))
                sendReply(guarded, reply);
        });
        return;
    }
    sendReply(socket, reply);
}

// Scripted replies are used up first, in order; the handler is asked only when none is left, and
// the fallback serves when there is no handler.
HttpReply TestHttpServer::nextReply(const HttpRequest &request)
{
    if (!script.isEmpty())
        return script.takeFirst();
    if (handler)
        return handler(request);
    return fallback;
}

void TestHttpServer::sendReply(QTcpSocket *socket, const HttpReply &reply)
{
    Connection *connection = connections.value(socket);
    if (!connection)
        return;
    if (reply.dropConnection) {
        socket->disconnectFromHost();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                      (reply.reason.isEmpty() ? reasonPhrase(reply.status) : reply.reason) + "\r\n";
    for (const auto &header : reply.headers)
        head += header.first + ": " + header.second + "\r\n";
    // These two statuses have no body by definition, so neither a length nor a chunked header is
    // sent, and any body in the reply is ignored.
    const bool noBody = reply.status == 204 || reply.status == 304;
    if (reply.chunked && !noBody)
        head += "Transfer-Encoding: chunked\r\n";
    else if (!noBody && !hasHeaderNamed(reply.headers, "Content-Length"))
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (reply.closeAfter)
        head += "Connection: close\r\n";
    head += "\r\n";
    // The head is part of the trickled message, so a test can slow down the headers as well. This
    // comes before the stall check, so a reply with both set is trickled.
    if (reply.trickleMs > 0) {
        QByteArray message = head;
        if (!noBody)
            message +=
                encodedBody(reply, 0, reply.body.size()) + (reply.chunked ? "0\r\n\r\n" : "");
        trickle(socket, reply, message);
        return;
    }
    socket->write(head);
    if (noBody) {
        finishReply(socket, reply);
        return;
    }
    // A negative value means no stall, and one at or past the body's end has no effect; 0 sends
    // the head alone. Unless the reply is chunked or sets its own length, the full length was
    // announced, so the client goes on waiting for the rest.
    if (reply.stallAfterBytes >= 0 && reply.stallAfterBytes < reply.body.size()) {
        connection->busy = true;
        sendBody(socket, reply, 0, reply.stallAfterBytes);
        socket->flush();
        stalled.append({socket, reply, reply.stallAfterBytes});
        return;
    }
    sendBody(socket, reply, 0, reply.body.size());
    finishReply(socket, reply);
}

void TestHttpServer::sendBody(QTcpSocket *socket, const HttpReply &reply, qsizetype from,
                              qsizetype to)
{
    socket->write(encodedBody(reply, from, to));
}

void TestHttpServer::trickle(QTcpSocket *socket, const HttpReply &reply, const QByteArray &message)
{
    connections.value(socket)->busy = true;
    // Bytes before trickleFrom go out at once, the rest one per tick. With 100 bytes and a start
    // of 40, 60 ticks send the rest and the 61st ends the reply.
    const qsizetype start = qBound(qsizetype(0), qsizetype(reply.trickleFrom), message.size());
    socket->write(message.left(start));
    socket->flush();
    auto *timer = new QTimer(socket); // ends with the connection
    // Shared, because the lambda's own captures are const and the position must advance from tick
    // to tick.
    auto sent = std::make_shared<qsizetype>(start);
    connect(timer, &QTimer::timeout, this, [this, socket, timer, reply, message, sent] {
        if (!connections.contains(socket)) {
            timer->stop();
            return;
        }
        if (*sent < message.size()) {
            socket->write(message.mid((*sent)++, 1));
            socket->flush();
            return;
        }
        timer->stop();
        timer->deleteLater();
        // Not finishReply: the message already contains the closing chunk.
        endReply(socket, reply);
    });
    timer->start(reply.trickleMs);
}

void TestHttpServer::finishReply(QTcpSocket *socket, const HttpReply &reply)
{
    const bool noBody = reply.status == 204 || reply.status == 304;
    if (reply.chunked && !noBody)
        socket->write("0\r\n\r\n");
    endReply(socket, reply);
}

void TestHttpServer::endReply(QTcpSocket *socket, const HttpReply &reply)
{
    socket->flush();
    // Leaves without resuming, so requests still in the buffer get no reply.
    if (reply.closeAfter) {
        socket->disconnectFromHost();
        return;
    }
    if (Connection *connection = connections.value(socket)) {
        connection->busy = false;
        // Goes through the event loop rather than calling directly, so a run of buffered requests
        // does not nest ever deeper calls. If the reply was sent straight from processBuffer, its
        // loop carries on by itself, and this later call finds only what is left.
        if (!connection->buffer.isEmpty())
            QTimer::singleShot(0, this, [this, guarded = QPointer<QTcpSocket>(socket)] {
                if (guarded)
                    processBuffer(guarded);
            });
    }
}

} // namespace qvtest
