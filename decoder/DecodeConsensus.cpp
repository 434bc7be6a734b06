/*
 * Settles on a text from recent readings. Short full readings and partial ones share the list
 * `m_readings`, so a short full reading also counts in the digit vote and can back its result. A
 * partial reading goes through `positionalVote`, which builds a text digit by digit, and then
 * `supportedVote`, which demands evidence for that text. Stale readings are dropped before a new
 * one is added, and the list is touched only under `m_mutex`.
 */
#include "decoder/DecodeConsensus.h"

#include "decoder/CorrectionMargin.h"

#include <QMutexLocker>

#include <array>
#include <map>

bool isAllDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar ch : text) {
        // QChar::isDigit would also let digits of other scripts through.
        if (ch.unicode() < u'0' || ch.unicode() > u'9')
            return false;
    }
    return true;
}

DecodeConsensus::DecodeConsensus()
{
    m_timer.start();
}

DecodeConsensus::DecodeConsensus(std::function<qint64()> clock) : m_clock(std::move(clock))
{
    // Started here too, because `nowMs` falls back to the timer when the function passed in is
    // empty.
    m_timer.start();
}

qint64 DecodeConsensus::nowMs() const
{
    return m_clock ? m_clock() : m_timer.elapsed();
}

QString DecodeConsensus::confirmReading(const QString &text, int batchSession, int currentSession,
                                        quint64 batchId)
{
    if (text.isEmpty() || !isAllDigits(text) || batchSession != currentSession)
        return {};
    // Returned without being stored, so it neither uses up its batch nor counts in a later digit
    // vote.
    if (text.size() >= 14)
        return text; // long enough to trust the reader's own error correction

    QMutexLocker lock(&m_mutex);
    expireReadings();
    const qint64 now = nowMs();
    if (batchId != 0) {
        for (qsizetype i = 0; i < m_readings.size(); ++i) {
            const Reading &r = m_readings[i];
            if (r.session != batchSession || r.batchId != batchId)
                continue;
            if (!r.partial)
                return {}; // a batch confirms at most once
            // The full reading takes the place of the batch's partial one, keeping one entry per
            // batch. `r` no longer refers to that reading after the removal, hence the immediate
            // break.
            m_readings.removeAt(i);
            break;
        }
    }
    m_readings.append({text, now, batchSession, batchId, false, std::nullopt, std::nullopt});
    int same = 0;
    for (const Reading &r : m_readings) {
        if (!r.partial && r.session == batchSession && r.text == text)
            ++same;
    }
    return same >= 2 ? text : QString();
}

QString DecodeConsensus::votePartialReading(const QString &text, int batchSession,
                                            int currentSession, quint64 batchId)
{
    return votePartialReading(PartialReading{text, std::nullopt, std::nullopt}, batchSession,
                              currentSession, batchId)
        .text;
}

DecodeConsensus::VoteResult DecodeConsensus::votePartialReading(const PartialReading &reading,
                                                                int batchSession,
                                                                int currentSession, quint64 batchId)
{
    const QString &text = reading.text;
    if (text.isEmpty() || batchSession != currentSession || !isAllDigits(text))
        return {};
    QMutexLocker lock(&m_mutex);
    expireReadings();
    if (batchId != 0) {
        for (const Reading &r : m_readings) {
            // Nothing is replaced here: an entry of the same batch, full or partial, shuts out a
            // later partial one.
            if (r.session == batchSession && r.batchId == batchId)
                return {};
        }
    }
    m_readings.append(
        {text, nowMs(), batchSession, batchId, true, reading.correction, reading.sampled});
    const QString voted = positionalVote(batchSession);
    if (voted.isEmpty())
        return {};
    return supportedVote(voted, batchSession);
}

DecodeConsensus::VoteResult DecodeConsensus::supportedVote(const QString &voted, int session) const
{
    // A reading that gave the text whole: it passed its own correction check.
    std::optional<VoteResult> whole;
    for (const Reading &r : m_readings) {
        if (r.session != session || r.text != voted)
            continue;
        // Keeps the match with the lowest 2 * errors + erasures: 1 error and 1 erasure (3) beat 2
        // errors (4). A known correction beats an absent one, which is returned only when no match
        // has any.
        if (!whole ||
            (r.correction && (!whole->correction ||
                              2 * r.correction->errors + r.correction->erasures <
                                  2 * whole->correction->errors + whole->correction->erasures)))
            whole = VoteResult{voted, r.correction};
    }
    if (whole)
        return *whole;
    // Otherwise the text must need little correction from what a frame showed.
    std::optional<CorrectionUse> best;
    for (const Reading &r : m_readings) {
        if (r.session != session || !r.sampled)
            continue;
        const std::optional<CorrectionUse> measured = measureCorrection(*r.sampled, voted);
        if (measured && (!best || measured->errors < best->errors))
            best = measured;
    }
    if (best && withinCorrectionMargin(*best))
        return {voted, best};
    // The flag tells a voted but rejected text from an undecided vote, which returns an empty
    // result with the flag unset.
    return {QString(), std::nullopt, true};
}

void DecodeConsensus::clear()
{
    QMutexLocker lock(&m_mutex);
    m_readings.clear();
}

void DecodeConsensus::keepOnlyBatch(int session, quint64 batchId)
{
    QMutexLocker lock(&m_mutex);
    m_readings.removeIf(
        [&](const Reading &r) { return r.session == session && r.batchId != batchId; });
}

void DecodeConsensus::expireReadings()
{
    const qint64 now = nowMs();
    // Stopping at the first fresh entry relies on the list being in time order: readings are
    // appended at the end, stamped under the lock by a clock that never goes back. An entry
    // exactly 1500 ms old stays.
    while (!m_readings.isEmpty() && m_readings.front().timeMs < now - kExpiryMs)
        m_readings.removeFirst();
}

QString DecodeConsensus::positionalVote(int session) const
{
    std::map<qsizetype, int> byLength;
    for (const Reading &r : m_readings) {
        if (r.session == session)
            ++byLength[r.text.size()];
    }
    qsizetype length = -1;
    int best = 0;
    for (const auto &[len, count] : byLength) {
        // On equal counts 16 digits win, otherwise the longer length: three readings each of 14,
        // 16 and 18 digits give 16, since `length != 16` keeps 18 from taking over.
        const bool better =
            count > best || (count == best && length != 16 && (len == 16 || len > length));
        if (better) {
            length = len;
            best = count;
        }
    }
    if (length <= 0 || best < 3)
        return {};

    QString out;
    out.reserve(length);
    for (qsizetype i = 0; i < length; ++i) {
        std::array<int, 10> counts{};
        int counted = 0;
        for (const Reading &r : m_readings) {
            if (r.session != session || r.text.size() != length)
                continue;
            const char16_t ch = r.text.at(i).unicode();
            if (ch >= u'0' && ch <= u'9') {
                ++counts[ch - u'0'];
                ++counted;
            }
        }
        if (counted < 3)
            return {};
        int digit = 0;
        for (int d = 1; d < 10; ++d) {
            if (counts[d] > counts[digit])
                digit = d;
        }
        // Three readings must be unanimous at each position, since 2 of 3 is 0.67; 3 of 4 is
        // exactly 0.75 and passes. One weak position discards the whole text.
        if (static_cast<double>(counts[digit]) / counted < 0.75)
            return {};
        out.append(QChar(u'0' + digit));
    }
    return isAllDigits(out) ? out : QString();
}
