/*
 * Fakes a network whose GET replies deliver a fixed body with status 200 and finish without an
 * error, whatever length was announced. Announcing more bytes than the body holds gives a cut-off
 * transfer that only a comparison of sizes can reveal. The manager ignores operation and upload
 * data and builds a new reply for each request.
 */
#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <cstring>

namespace updatetest {

// A reply that answers 200 with `body` and then ends without an error, as Qt ends a transfer
// whose connection closed in the middle of the body under load; `announced` < 0 sends no length.
class EndsWithoutErrorReply : public QNetworkReply
{
public:
    EndsWithoutErrorReply(const QNetworkRequest &request, const QByteArray &body, qint64 announced,
                          QObject *parent)
        : QNetworkReply(parent), body(body)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
        if (announced >= 0)
            setHeader(QNetworkRequest::ContentLengthHeader, announced);
        open(QIODevice::ReadOnly);
        // Signals wait for the event loop so that the caller can connect first. With `this` as
        // context the call is dropped if the reply is deleted before.
        QTimer::singleShot(0, this, [this, announced] {
            emit downloadProgress(this->body.size(), announced);
            emit readyRead();
            setFinished(true);
            emit finished();
        });
    }
    void abort() override {}
    qint64 bytesAvailable() const override
    {
        // The base class adds what QIODevice has already buffered.
        return body.size() - offset + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Gives 0 once the body is used up.
        const qint64 count = qMin(maxSize, body.size() - offset);
        std::memcpy(data, body.constData() + offset, size_t(count));
        offset += count;
        return count;
    }

private:
    QByteArray body;
    qint64 offset = 0;
};

class EndsWithoutErrorNetwork : public QNetworkAccessManager
{
public:
    EndsWithoutErrorNetwork(const QByteArray &body, qint64 announced)
        : body(body), announced(announced)
    {}

protected:
    QNetworkReply *createRequest(Operation, const QNetworkRequest &request, QIODevice *) override
    {
        return new EndsWithoutErrorReply(request, body, announced, this);
    }

private:
    QByteArray body;
    qint64 announced;
};

} // namespace updatetest
