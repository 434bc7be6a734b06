#pragma once

#include "decoder/DecodeRecords.h"

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QString>

#include <functional>
#include <optional>

// Votes on UIN candidates of one decoder session: full readings confirm at once (or, when
// short, on a second read), partial readings only when recent ones agree position by position.
// Taken digit by digit, a vote can assemble a text that no reading gave: such a text stands only
// when it needs little correction from a grid one of the readings sampled.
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
        std::optional<CorrectionUse> correction; // what the reader's correction spent
        std::optional<ModuleGrid> sampled;       // the modules as the reader sampled them
    };

    // A partial reading offered to the vote.
    struct PartialReading
    {
        QString text;
        std::optional<CorrectionUse> correction;
        std::optional<ModuleGrid> sampled;
    };

    // The text a vote confirmed and the correction it was judged by: that of a reading that gave
    // the text whole, or the text measured against a sampled grid.
    struct VoteResult
    {
        QString text;
        std::optional<CorrectionUse> correction;
        bool unsupported = false; // the readings agreed on a text that nothing supports
    };

    DecodeConsensus();
    // For tests: a clock in milliseconds that never goes backwards.
    explicit DecodeConsensus(std::function<qint64()> clock);

    QString confirmReading(const QString &text, int batchSession, int currentSession,
                           quint64 batchId);
    QString votePartialReading(const QString &text, int batchSession, int currentSession,
                               quint64 batchId);
    VoteResult votePartialReading(const PartialReading &reading, int batchSession,
                                  int currentSession, quint64 batchId);
    void clear();
    // Forgets the session's readings of every batch but this one: they were of another mark.
    void keepOnlyBatch(int session, quint64 batchId);

    static constexpr qint64 kExpiryMs = 1500;

private:
    qint64 nowMs() const;
    void expireReadings();                     // mutex held
    QString positionalVote(int session) const; // mutex held
    // The voted text as the session's readings support it; empty text when they do not.
    VoteResult supportedVote(const QString &voted, int session) const; // mutex held

    QMutex m_mutex;
    QElapsedTimer m_timer;
    std::function<qint64()> m_clock;
    QList<Reading> m_readings;
};

// Not empty and only the ASCII digits '0'..'9'.
bool isAllDigits(const QString &text);
