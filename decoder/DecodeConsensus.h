#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>

// Votes on UIN candidates of one decoder session: full readings confirm at once (or, when
// short, on a second read), partial readings only when recent ones agree position by position.
class DecodeConsensus
{
public:
    struct Reading
    {
        QString text;
        qint64 timeMs = 0;
        int session = 0;
        quint64 batchId = 0; // 0: no batch, one-reading-per-batch rule off
        bool partial = false;
    };

    DecodeConsensus();
    // For tests: a clock in milliseconds that never goes backwards.
    explicit DecodeConsensus(std::function<qint64()> clock);

    QString confirmReading(const QString &text, int batchSession, int currentSession,
                           quint64 batchId);
    QString votePartialReading(const QString &text, int batchSession, int currentSession,
                               quint64 batchId);
    void clear();

    static constexpr qint64 kExpiryMs = 1500;

private:
    qint64 nowMs() const;
    void expireReadings();                     // mutex held
    QString positionalVote(int session) const; // mutex held

    QMutex m_mutex;
    QElapsedTimer m_timer;
    std::function<qint64()> m_clock;
    QList<Reading> m_readings;
};

// Not empty and only the ASCII digits '0'..'9'.
bool isAllDigits(const QString &text);
