#include "decoder/CorrectionMargin.h"

#include "decoder/Ecc200Geometry.h"
#include "decoder/ReedSolomon.h"
#include "decoder/SoftDecodeHypothesis.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <climits>
#include <vector>

namespace {

constexpr std::uint8_t kFnc1 = 232;

// The symbol's codewords for a UIN under one tail hypothesis, or empty when it does not fit.
Codewords encodedUin(const QString &text, const SymbolGeometry &geometry,
                     const TailHypothesis &tail)
{
    Codewords data;
    if (tail.fnc1)
        data.push_back(kFnc1);
    for (int i = 0; i + 1 < text.size(); i += 2)
        data.push_back(
            std::uint8_t(130 + 10 * (text[i].unicode() - u'0') + (text[i + 1].unicode() - u'0')));
    for (const std::uint8_t pad :
         knownTailCodewords(geometry.symbolType, tail.fnc1, tail.padVariant))
        data.push_back(pad);
    if (int(data.size()) != geometry.dataCodewords)
        return {};
    Codewords all = data;
    all.resize(size_t(geometry.totalCodewords));
    rsEncode(data.data(), geometry.dataCodewords, geometry.ecCodewords,
             all.data() + geometry.dataCodewords);
    return all;
}

// The grid turned and mirrored every way, as form `form` (bit 2 transposes first, bit 0 flips
// the rows, bit 1 the columns); the cells of any per-module array move the same way.
QByteArray dihedralCells(const QByteArray &cells, int rows, int cols, int form)
{
    const bool swap = form & 4;
    const int outRows = swap ? cols : rows;
    const int outCols = swap ? rows : cols;
    QByteArray out(cells.size(), 0);
    for (int r = 0; r < outRows; ++r) {
        for (int c = 0; c < outCols; ++c) {
            int sr = swap ? c : r;
            int sc = swap ? r : c;
            if (form & 1)
                sr = rows - 1 - sr;
            if (form & 2)
                sc = cols - 1 - sc;
            out[r * outCols + c] = cells[sr * cols + sc];
        }
    }
    return out;
}

// Per codeword of the form: whether one of its modules is unreadable.
std::vector<bool> unreadableCodewords(const QByteArray &unreadable, const ModuleGrid &form,
                                      const SymbolGeometry &geometry)
{
    std::vector<bool> out(size_t(geometry.totalCodewords), false);
    if (unreadable.isEmpty())
        return out;
    const auto &table = placementTable(geometry.symbolType);
    for (size_t k = 0; k < table.size() && k < out.size(); ++k)
        for (const auto &[r, c] : table[k])
            if (unreadable[r * form.cols + c] != 0)
                out[k] = true;
    return out;
}

QByteArray maskCells(const ModuleGrid &grid, const cv::Mat &unreadable)
{
    if (unreadable.empty() || unreadable.rows != grid.rows || unreadable.cols != grid.cols ||
        unreadable.type() != CV_8U || cv::countNonZero(unreadable) == 0)
        return {};
    QByteArray cells(grid.rows * grid.cols, 0);
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            cells[r * grid.cols + c] = unreadable.at<uchar>(r, c) != 0 ? 1 : 0;
    return cells;
}

// The UIN a codeword of the symbol spells as a standard encoder writes it, or empty.
QString uinSpelledBy(const Codewords &word, const SymbolGeometry &geometry)
{
    const TailHypothesis tails[] = {{false, 0}, {false, 1}, {true, 0}};
    for (const TailHypothesis &tail : tails) {
        const size_t first = tail.fnc1 ? 1 : 0;
        if (first + 8 > word.size())
            continue;
        QString text;
        for (size_t i = first; i < first + 8; ++i) {
            if (!isDigitPair(word[i]))
                break;
            text += QString::number(word[i] - 130).rightJustified(2, QLatin1Char('0'));
        }
        if (text.size() == 16 && encodedUin(text, geometry, tail) == word)
            return text;
    }
    return {};
}

// Calls visit(positions, count) with every subset of `pool` of exactly `size` positions, each
// following the positions in `fixed`, until it returns true; true when one did.
template <typename Visit>
bool anySubsetOfSize(const std::vector<int> &pool, int size, const std::vector<int> &fixed,
                     Visit visit)
{
    const int m = int(pool.size());
    if (size < 0 || size > m)
        return false;
    std::vector<int> at(static_cast<size_t>(size), 0);
    for (int i = 0; i < size; ++i)
        at[size_t(i)] = i;
    std::vector<int> chosen;
    for (;;) {
        chosen = fixed;
        for (const int i : at)
            chosen.push_back(pool[size_t(i)]);
        if (visit(chosen.data(), int(chosen.size())))
            return true;
        int i = size - 1;
        while (i >= 0 && at[size_t(i)] == m - size + i)
            --i;
        if (i < 0)
            return false;
        ++at[size_t(i)];
        for (int j = i + 1; j < size; ++j)
            at[size_t(j)] = at[size_t(j - 1)] + 1;
    }
}

// Calls visit(positions, count) with every subset of `pool` of 1 to maxSize positions, smallest
// first, until it returns true; true when one did.
template <typename Visit> bool anySubset(const std::vector<int> &pool, int maxSize, Visit visit)
{
    for (int size = 1; size <= std::min(maxSize, int(pool.size())); ++size)
        if (anySubsetOfSize(pool, size, {}, visit))
            return true;
    return false;
}

int differing(const Codewords &a, const Codewords &b)
{
    int d = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        d += a[i] != b[i] ? 1 : 0;
    return d;
}

// Whether this form's codewords lie as near another UIN's symbol as `text`'s nearest symbol
// (`nearest`, `distance` codewords off), or plain correction reads another UIN from them.
bool formShowsAnotherUin(const Codewords &read, const SymbolGeometry &geometry, const QString &text,
                         const Codewords *nearest, int distance)
{
    const int n = geometry.totalCodewords;
    const int capacity = geometry.ecCodewords;
    const auto anotherUinWithin = [&](const int *erased, int count, int limit) {
        Codewords word = read;
        if (!rsDecode(word.data(), n, capacity, erased, count) || differing(word, read) > limit)
            return false;
        const QString spelled = uinSpelledBy(word, geometry);
        return !spelled.isEmpty() && spelled != text;
    };
    if (anotherUinWithin(nullptr, 0, n))
        return true;
    if (!nearest || 2 * distance <= capacity || distance >= capacity)
        return false;
    // Another symbol U as near as `distance` differs from the text's (a codeword of the same
    // code) in more than `capacity` codewords, and the grid equals the text's symbol outside
    // the set D where they differ; so U differs from the grid in some codewords outside D.
    // Erasing those (subsets of the positions outside D, each at most 2 * distance - capacity
    // large, as correction needs) leaves errors inside D only, which the decoder corrects
    // whenever 2 * d(grid, U) - (U's differences outside D) <= capacity; U has at least
    // capacity + 1 - distance of those. So every U within the distance is found when
    // 3 * distance <= 2 * capacity + 1, and further out every U within (2 * capacity + 1 -
    // distance) / 2 codewords: a frame of the next item spoilt one codeword past its margin
    // and one short of this text's capacity is found. Worst case (16x16, 11 codewords off):
    // about 8,100 decodes of 24 codewords, some 20 ms, run only when a confirmation needs it.
    std::vector<int> outside;
    for (int i = 0; i < n; ++i)
        if (read[size_t(i)] == (*nearest)[size_t(i)])
            outside.push_back(i);
    return anySubset(outside, 2 * distance - capacity, [&](const int *erased, int count) {
        return anotherUinWithin(erased, count, distance);
    });
}

// Whether a UIN other than `text`, written with this tail, has its symbol within `distance`
// codewords of `read`: found for certain for any distance up to the capacity. Every codeword
// where `read` cannot hold such a symbol (a payload codeword that is no digit pair, a fixed
// codeword of another value) is an error at a known place and is erased at once; a symbol U
// within the distance then has at most distance - known errors among the rest, and erasing every
// subset of the rest of 2 * distance - capacity - known positions puts one subset inside U's
// errors, after which correction reaches U. Far from any UIN's symbol, as a grid read in a form
// it does not show, most payload codewords are no digit pairs, and one decode or a few settle it.
bool anotherUinWithTail(const Codewords &read, const SymbolGeometry &geometry,
                        const TailHypothesis &tail, const QString &text, int distance)
{
    const int n = geometry.totalCodewords;
    const int capacity = geometry.ecCodewords;
    const int first = tail.fnc1 ? 1 : 0;
    const Codewords fixedTail = knownTailCodewords(geometry.symbolType, tail.fnc1, tail.padVariant);
    if (first + 8 + int(fixedTail.size()) != geometry.dataCodewords || distance > capacity)
        return false;
    std::vector<int> known, rest;
    for (int i = 0; i < n; ++i) {
        const std::uint8_t value = read[size_t(i)];
        bool wrong = false;
        if (i < first)
            wrong = value != kFnc1;
        else if (i < first + 8)
            wrong = !isDigitPair(value);
        else if (i < geometry.dataCodewords)
            wrong = value != fixedTail[size_t(i - first - 8)];
        (wrong ? known : rest).push_back(i);
    }
    if (int(known.size()) > distance)
        return false;
    const int searched = std::max(0, 2 * distance - capacity - int(known.size()));
    return anySubsetOfSize(rest, searched, known, [&](const int *erased, int count) {
        Codewords word = read;
        if (!rsDecode(word.data(), n, capacity, erased, count) || differing(word, read) > distance)
            return false;
        const QString spelled = uinSpelledBy(word, geometry);
        return !spelled.isEmpty() && spelled != text;
    });
}

// A pad variant that writes the same codewords as the standard one in this size (14x14 has no
// pad): searching it again would find nothing new.
bool sameTailAsStandard(const SymbolGeometry &geometry, const TailHypothesis &tail)
{
    return tail.padVariant != 0 &&
           knownTailCodewords(geometry.symbolType, tail.fnc1, tail.padVariant) ==
               knownTailCodewords(geometry.symbolType, tail.fnc1, 0);
}

// Calls visit(f, geometry, codewords) for each of the grid's eight forms that is a symbol of a
// known size, until it returns true; true when one did.
template <typename Visit> bool anyForm(const ModuleGrid &sampled, Visit visit)
{
    for (int f = 0; f < 8; ++f) {
        const bool swap = f & 4;
        const ModuleGrid form{swap ? sampled.cols : sampled.rows,
                              swap ? sampled.rows : sampled.cols,
                              dihedralCells(sampled.cells, sampled.rows, sampled.cols, f)};
        const SymbolGeometry geometry = symbolTypeFor(form.rows, form.cols);
        if (geometry.symbolType == 3)
            continue;
        const Codewords read = extractCodewords(form);
        if (int(read.size()) != geometry.totalCodewords)
            continue;
        if (visit(f, form, geometry, read))
            return true;
    }
    return false;
}

} // namespace

bool withinCorrectionMargin(const CorrectionUse &use)
{
    return use.capacity > 0 && use.errors >= 0 && use.erasures >= 0 &&
           2 * use.errors + use.erasures + kCorrectionReserve <= use.capacity;
}

int marginErrorLimit(int capacity)
{
    return std::max(0, (capacity - kCorrectionReserve) / 2);
}

std::optional<CorrectionUse> measureCorrection(const ModuleGrid &sampled, const QString &text)
{
    return measureCorrection(sampled, text, cv::Mat());
}

std::optional<CorrectionUse> measureCorrection(const ModuleGrid &sampled, const QString &text,
                                               const cv::Mat &unreadable)
{
    if (!isUin(text) || !isBinaryGrid(sampled))
        return std::nullopt;
    const QByteArray mask = maskCells(sampled, unreadable);
    std::optional<CorrectionUse> best;
    const auto cost = [](const CorrectionUse &use) { return 2 * use.errors + use.erasures; };
    anyForm(sampled, [&](int f, const ModuleGrid &form, const SymbolGeometry &geometry,
                         const Codewords &read) {
        const std::vector<bool> erased = unreadableCodewords(
            mask.isEmpty() ? mask : dihedralCells(mask, sampled.rows, sampled.cols, f), form,
            geometry);
        const TailHypothesis tails[] = {{false, 0}, {false, 1}, {true, 0}};
        for (const TailHypothesis &tail : tails) {
            const Codewords expected = encodedUin(text, geometry, tail);
            if (expected.size() != read.size())
                continue;
            CorrectionUse use{0, 0, geometry.ecCodewords};
            for (size_t i = 0; i < read.size(); ++i) {
                if (erased[i])
                    ++use.erasures;
                else if (read[i] != expected[i])
                    ++use.errors;
            }
            if (!best || cost(use) < cost(*best) ||
                (cost(use) == cost(*best) && use.errors < best->errors))
                best = use;
        }
        return false;
    });
    return best;
}

std::optional<CorrectionUse> correctionOf(const GridDecodeResult &result)
{
    if (!result.ok)
        return std::nullopt;
    if (result.measured.capacity <= 0)
        return std::nullopt;
    return result.measured;
}

bool withinCorrectionMargin(const GridDecodeResult &result)
{
    const std::optional<CorrectionUse> use = correctionOf(result);
    return use && withinCorrectionMargin(*use);
}

bool heldBackGridIsSampled(const ModuleGrid &grid, const QString &text)
{
    const std::optional<CorrectionUse> measured = measureCorrection(grid, text);
    return !measured || !withinCorrectionMargin(*measured);
}

bool withinUniqueRadius(const CorrectionUse &use)
{
    return use.capacity > 0 && use.errors >= 0 && use.erasures >= 0 &&
           2 * use.errors + use.erasures <= use.capacity;
}

bool nearerUinSearchComplete(const CorrectionUse &use)
{
    const int distance = use.errors + use.erasures;
    return use.capacity > 0 && use.errors >= 0 && use.erasures >= 0 &&
           3 * distance <= 2 * use.capacity + 1;
}

bool showsAnotherUin(const ModuleGrid &sampled, const QString &text)
{
    if (!isUin(text) || !isBinaryGrid(sampled))
        return false;
    const std::optional<CorrectionUse> measured = measureCorrection(sampled, text);
    const int distance = measured ? measured->errors : INT_MAX;
    const bool searchEveryForm = measured && nearerUinSearchComplete(*measured);
    return anyForm(sampled, [&](int, const ModuleGrid &, const SymbolGeometry &geometry,
                                const Codewords &read) {
        // The text's symbols this form lies nearest, searched around; plain correction is
        // tried on every form.
        std::vector<Codewords> nearest;
        const TailHypothesis tails[] = {{false, 0}, {false, 1}, {true, 0}};
        for (const TailHypothesis &tail : tails) {
            Codewords expected = encodedUin(text, geometry, tail);
            if (expected.size() == read.size() && differing(expected, read) == distance)
                nearest.push_back(std::move(expected));
        }
        if (nearest.empty()) {
            if (formShowsAnotherUin(read, geometry, text, nullptr, distance))
                return true;
            // A form the text does not lie nearest in can still be read, and another UIN's
            // symbol may lie as near in it; searched in full wherever this grid could back the
            // text.
            if (searchEveryForm)
                for (const TailHypothesis &tail : tails)
                    if (!sameTailAsStandard(geometry, tail) &&
                        anotherUinWithTail(read, geometry, tail, text, distance))
                        return true;
        }
        for (const Codewords &symbol : nearest)
            if (formShowsAnotherUin(read, geometry, text, &symbol, distance))
                return true;
        return false;
    });
}
