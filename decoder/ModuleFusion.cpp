/*
 * Gathers module grids of one session over time and votes them into a single steadier grid. Each
 * incoming grid is first turned and mirrored into the forms whose border looks like a proper
 * finder and timing pattern, and the form nearest to what was gathered joins the history. From
 * three entries on, a majority per module gives the fused grid and its confidences. The history,
 * the last fused grid and the mismatch count carry over between calls; reset must set the session
 * first, since grids of another session are refused.
 */
#include "decoder/ModuleFusion.h"

#include "decoder/Ecc200Geometry.h"

#include <algorithm>
#include <climits>

namespace {

ModuleGrid turnClockwise(const ModuleGrid &g)
{
    // cell (r, c) moves to (c, R - 1 - r)
    ModuleGrid out{g.cols, g.rows, QByteArray(g.cells.size(), 0)};
    // An 8x32 grid becomes 32x8, so out.cols equals g.rows and the target index must use out.cols.
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c)
            out.cells[c * out.cols + (g.rows - 1 - r)] = g.cells[r * g.cols + c];
    return out;
}

ModuleGrid mirrorLeftRight(const ModuleGrid &g)
{
    ModuleGrid out{g.rows, g.cols, QByteArray(g.cells.size(), 0)};
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c)
            out.cells[r * g.cols + (g.cols - 1 - c)] = g.cells[r * g.cols + c];
    return out;
}

// Among the variants, the one closest to the reference (ties by canonical order).
std::optional<std::pair<int, ModuleGrid>> closestVariant(const std::vector<ModuleGrid> &variants,
                                                         const ModuleGrid &reference)
{
    std::optional<std::pair<int, ModuleGrid>> best;
    for (const ModuleGrid &v : variants) {
        const int d = hammingDistance(v, reference);
        // A variant of another size, such as a rectangle on its side, cannot be compared. If all
        // are like that, the result is empty.
        if (d == INT_MAX)
            continue;
        if (!best || d < best->first || (d == best->first && canonicalLess(v, best->second)))
            best = std::make_pair(d, v);
    }
    return best;
}

// The list must not be empty, as the end iterator would be dereferenced; callers check first.
ModuleGrid smallestVariant(const std::vector<ModuleGrid> &variants)
{
    return *std::min_element(variants.begin(), variants.end(), canonicalLess);
}

// Form `form` (0..7) of the eight turns and mirrors.
ModuleGrid dihedralForm(const ModuleGrid &grid, int form)
{
    // Form 5, for instance, is the mirror image turned once.
    ModuleGrid out = form >= 4 ? mirrorLeftRight(grid) : grid;
    for (int turn = 0; turn < form % 4; ++turn)
        out = turnClockwise(out);
    return out;
}

// The fewest codewords in which the grid differs from any grid gathered.
int nearestGathered(const ModuleGrid &grid, const std::deque<ModuleFusion::HistoryEntry> &history,
                    const std::optional<ModuleGrid> &lastFused)
{
    // The last fused grid counts too, because it can outlive the history entries it was voted
    // from.
    int nearest = lastFused ? codewordDistance(grid, *lastFused) : INT_MAX;
    for (const ModuleFusion::HistoryEntry &entry : history)
        nearest = std::min(nearest, codewordDistance(grid, entry.grid));
    return nearest;
}

} // namespace

// Share of border modules that fit an upright symbol: left column and bottom row dark, top row
// dark at even columns, right column dark at odd rows. Each border module counts once, which gives
// the divisor: 52 for 14x14.
double finderTimingScore(const ModuleGrid &grid)
{
    if (!isBinaryGrid(grid) || grid.rows < 8 || grid.cols < 8)
        return 0.0;
    const int rows = grid.rows;
    const int cols = grid.cols;
    const auto cell = [&grid](int r, int c) { return grid.cells.at(r * grid.cols + c) != 0; };
    int matches = 0;
    for (int r = 0; r < rows; ++r)
        matches += cell(r, 0) ? 1 : 0;
    for (int c = 1; c < cols; ++c) {
        matches += cell(rows - 1, c) ? 1 : 0;
        matches += cell(0, c) == (c % 2 == 0) ? 1 : 0;
    }
    // Both corners of this column were already counted with the top and bottom rows.
    for (int r = 1; r <= rows - 2; ++r)
        matches += cell(r, cols - 1) == (r % 2 == 1) ? 1 : 0;
    return static_cast<double>(matches) / (2 * rows + 2 * cols - 4);
}

// Scores all eight turns and mirrors and keeps every form that ties for the best. Ties are normal:
// an even-sided square scores the same when reflected across its anti-diagonal, so the border
// alone cannot tell the two apart.
std::vector<ModuleGrid> gridVariants(const ModuleGrid &grid)
{
    std::vector<ModuleGrid> best;
    if (!isBinaryGrid(grid))
        return best;
    double bestScore = -1.0;
    for (ModuleGrid form : {grid, mirrorLeftRight(grid)}) {
        for (int turn = 0; turn < 4; ++turn) {
            const double score = finderTimingScore(form);
            if (score > bestScore) {
                best.clear();
                bestScore = score;
                best.push_back(form);
            } else if (score == bestScore) {
                best.push_back(form);
            }
            form = turnClockwise(form);
        }
    }
    // For 14x14 at least 45 of the 52 border modules must fit; 44 give 0.846 and the grid is
    // dropped.
    if (bestScore < 0.85)
        best.clear();
    return best;
}

// Orders grids by size, then by the first differing inner module, light before dark. The border
// comes last, so noise there does not sway the choice between variants whose inner modules differ.
bool canonicalLess(const ModuleGrid &a, const ModuleGrid &b)
{
    if (a.rows != b.rows)
        return a.rows < b.rows;
    if (a.cols != b.cols)
        return a.cols < b.cols;
    for (int r = 1; r <= a.rows - 2; ++r) {
        for (int c = 1; c <= a.cols - 2; ++c) {
            const int i = r * a.cols + c;
            if (i >= a.cells.size() || i >= b.cells.size())
                break;
            if (a.cells[i] != b.cells[i])
                return a.cells[i] == 0;
        }
    }
    // Reached when no inner module differed; comparing all cells leaves only identical grids of
    // one size as equal.
    return std::lexicographical_compare(
        a.cells.begin(), a.cells.end(), b.cells.begin(), b.cells.end(),
        [](char x, char y) { return static_cast<uchar>(x) < static_cast<uchar>(y); });
}

// Every turn or mirror of one grid gives the same result, since all start from the same eight
// forms.
std::optional<ModuleGrid> canonicalGrid(const ModuleGrid &grid)
{
    if (!isBinaryGrid(grid))
        return std::nullopt;
    const std::vector<ModuleGrid> variants = gridVariants(grid);
    if (variants.empty())
        return std::nullopt;
    return smallestVariant(variants);
}

int hammingDistance(const ModuleGrid &a, const ModuleGrid &b)
{
    if (a.rows != b.rows || a.cols != b.cols)
        return INT_MAX;
    const qsizetype n = std::min(a.cells.size(), b.cells.size());
    int d = 0;
    for (qsizetype i = 0; i < n; ++i)
        d += a.cells[i] != b.cells[i] ? 1 : 0;
    return d;
}

// Counts differing codewords with both grids turned alike, and takes the smallest count over the
// eight forms because the upright one is not known here. INT_MAX means that no form could be
// compared.
int codewordDistance(const ModuleGrid &a, const ModuleGrid &b)
{
    if (a.rows != b.rows || a.cols != b.cols || !isBinaryGrid(a) || !isBinaryGrid(b))
        return INT_MAX;
    int best = INT_MAX;
    for (int form = 0; form < 8; ++form) {
        const Codewords x = extractCodewords(dihedralForm(a, form));
        const Codewords y = extractCodewords(dihedralForm(b, form));
        if (x.empty() || x.size() != y.size())
            continue;
        int differing = 0;
        for (size_t i = 0; i < x.size(); ++i)
            differing += x[i] != y[i] ? 1 : 0;
        best = std::min(best, differing);
    }
    return best;
}

int farCodewords(const ModuleGrid &grid)
{
    SymbolGeometry geometry = symbolTypeFor(grid.rows, grid.cols);
    // A rectangle on its side is looked up with its sides swapped.
    if (geometry.symbolType == 3)
        geometry = symbolTypeFor(grid.cols, grid.rows);
    // Zero switches the distance check in attemptFusion off.
    if (geometry.symbolType == 3)
        return 0;
    // Two frames, each spoilt in one codeword more than half the capacity: damage that fusion
    // still reads, and no more.
    return 2 * (geometry.ecCodewords / 2 + 1);
}

// Votes module by module and gives nothing for fewer than three grids, an even split or too many
// weak modules. The confidences are written only on success.
std::optional<ModuleGrid> majorityGrid(const std::deque<ModuleFusion::HistoryEntry> &history,
                                       QList<float> *confidence)
{
    const int d = static_cast<int>(history.size());
    if (d < 3)
        return std::nullopt;
    const ModuleGrid &first = history.front().grid;
    const qsizetype count = first.cells.size();
    for (const auto &entry : history) {
        if (entry.grid.cells.size() != count)
            return std::nullopt; // one size per history; never read past a grid
    }
    ModuleGrid out{first.rows, first.cols, QByteArray(count, 0)};
    QList<float> conf(count, 1.0f);
    qsizetype weak = 0;
    for (qsizetype i = 0; i < count; ++i) {
        int dark = 0;
        for (const auto &entry : history)
            dark += entry.grid.cells[i] ? 1 : 0;
        const int m = std::max(dark, d - dark);
        // Two dark against two light gives m = 2 and 4 <= 4, so the whole vote fails.
        if (2 * m <= d)
            return std::nullopt; // an even split
        // Less than two thirds is weak: 3 of 5 gives 9 < 10, while 2 of 3 gives 6 < 6 and passes
        // with confidence 0.67.
        if (3 * m < 2 * d) {
            out.cells[i] = 0;
            conf[i] = 0.2f;
            ++weak;
            // At most 12 percent may be weak: in 14x14, 23 modules pass and the 24th ends the
            // vote.
            if (100 * weak > 12 * count)
                return std::nullopt;
            continue;
        }
        out.cells[i] = dark > d - dark ? 1 : 0;
        conf[i] = static_cast<float>(m) / static_cast<float>(d);
    }
    if (confidence)
        *confidence = conf;
    return out;
}

// Aligns one grid with the history, stores it and votes again. A refused call still reports the
// current generation.
ModuleFusion::FusionResult ModuleFusion::attemptFusion(const ModuleGrid &grid, int sessionId,
                                                       qint64 nowMs)
{
    FusionResult result;
    result.generation = generation;
    if (!isBinaryGrid(grid) || sessionId != session || nowMs < lastTimeMs)
        return result;

    // Time and window move on even if the grid is refused below, so old entries expire during a
    // run of unusable grids.
    lastTimeMs = nowMs;
    while (!history.empty() && history.front().timeMs < nowMs - kWindowMs)
        history.pop_front();

    const std::vector<ModuleGrid> variants = gridVariants(grid);
    if (variants.empty())
        return result;

    ModuleGrid form;
    if (!history.empty()) {
        const ModuleGrid &reference = history.front().grid;
        const auto closest = closestVariant(variants, reference);
        // Integer division rounds down: 62 of 196 modules for 14x14.
        const int limit = reference.rows * reference.cols * 32 / 100;
        const int far = closest ? farCodewords(closest->second) : 0;
        if (closest && closest->first <= limit && far > 0 &&
            nearestGathered(closest->second, history, lastFused) > far) {
            // Two marks of one size can lie within the module limit: in codewords they lie
            // farther apart than any damage of one mark, and what was gathered is another's.
            restart();
            result.restarted = true;
            form = smallestVariant(variants);
        } else if (closest && closest->first <= limit) {
            // Only mismatches in a row count, so a fitting grid clears them.
            mismatchCount = 0;
            form = closest->second;
        } else {
            ++mismatchCount;
            if (mismatchCount < kMaxMismatches)
                return result;
            // Three grids in a row that fit nothing: a new symbol, start over.
            history.clear();
            mismatchCount = 0;
            form = smallestVariant(variants);
        }
    } else if (lastFused) {
        // The window has emptied, so the last fused grid serves as reference and the new history
        // keeps its orientation.
        const auto closest = closestVariant(variants, *lastFused);
        form = closest ? closest->second : smallestVariant(variants);
    } else {
        form = smallestVariant(variants);
    }

    history.push_back({form, nowMs});
    while (history.size() > kMaxHistory)
        history.pop_front();
    result.accepted = true;

    QList<float> confidence;
    const std::optional<ModuleGrid> fusedGrid = majorityGrid(history, &confidence);
    if (!fusedGrid)
        return result;
    result.fused = true;
    result.confidence = confidence;
    // The generation rises only when the voted grid changes; a repeated result sets fused but
    // leaves newGrid empty.
    if (!(lastFused && lastFused->rows == fusedGrid->rows && lastFused->cols == fusedGrid->cols &&
          lastFused->cells == fusedGrid->cells)) {
        lastFused = fusedGrid;
        ++generation;
        result.newGrid = fusedGrid;
    }
    result.generation = generation;
    return result;
}

// Forgets the symbol but keeps session, time and generation, so the generation goes on rising
// within the session.
void ModuleFusion::restart()
{
    history.clear();
    lastFused.reset();
    mismatchCount = 0;
}

void ModuleFusion::reset(int sessionId)
{
    session = sessionId;
    history.clear();
    lastFused.reset();
    // Lets the new session begin at any time from zero up, even earlier than the last one ended.
    lastTimeMs = -1;
    generation = 0;
    mismatchCount = 0;
}
