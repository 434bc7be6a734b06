/*
 * Shared input and output of the replay benchmarks: items read from JSON lines, made sets written
 * in the same form, and totals over the reads. ItemFile loads one item's pictures per call and
 * resolves their paths against the item file's folder, so a set from writeMadeItem() reads back
 * when its lines are stored in the directory passed as dir. ReadTally collects outcomes item by
 * item, and its summary() turns them into a rate and time percentiles.
 */
#include "bench/common/BenchItems.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>

namespace benchitems {

ItemFile::ItemFile(const QString &path) : file(path), base(QFileInfo(path).absoluteDir()) {}

bool ItemFile::open()
{
    if (file.open(QIODevice::ReadOnly))
        return true;
    std::fprintf(stderr, "cannot read %s\n", qPrintable(file.fileName()));
    return false;
}

ItemFile::Next ItemFile::next(BenchItem &item)
{
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        // A line that does not parse gives an empty object, hence no frames, and is skipped below.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        std::vector<QImage> frames;
        for (const QJsonValue &path : object.value("frames").toArray()) {
            QImage frame(base.filePath(path.toString()));
            if (frame.isNull()) {
                std::fprintf(stderr, "cannot read frame %s\n", qPrintable(path.toString()));
                return Next::Error;
            }
            frames.push_back(frame.convertToFormat(QImage::Format_RGB32));
        }
        if (frames.empty())
            continue;
        // The item is filled only after all its frames have loaded; on End or Error the caller's
        // item keeps its earlier contents.
        item.id = object.value("id").toString();
        item.cls = object.value("class").toString();
        item.hasExpected = object.contains("expected");
        item.expected = object.value("expected").toString();
        item.previous = object.value("previous").toString();
        item.swapAt = object.value("swap_at").toInt(-1);
        item.backAt = object.value("back_at").toInt(-1);
        item.frames = std::move(frames);
        return Next::Item;
    }
    return Next::End;
}

bool writeMadeItem(const QDir &dir, QIODevice &lines, const QString &id,
                   const std::vector<QImage> &frames, bool scene, bool stillRepeats,
                   QJsonObject fields)
{
    QJsonArray names;
    for (size_t f = 0; f < frames.size(); ++f) {
        const QString name =
            QStringLiteral("frames/%1_%2.%3").arg(id).arg(f).arg(scene ? "jpg" : "png");
        // Frame 0 is always saved first, so names.first() exists here. Three still frames of item
        // "a" all become frames/a_0.png.
        if (f > 0 && !scene && stillRepeats) {
            names.append(names.first());
            continue;
        }
        // save() creates no folders, so dir/frames has to exist already.
        if (!frames[f].save(dir.filePath(name), nullptr, scene ? 95 : -1))
            return false;
        names.append(name);
    }
    fields.insert(QStringLiteral("id"), id);
    fields.insert(QStringLiteral("frames"), names);
    lines.write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
    return true;
}

void printJson(const QJsonObject &object)
{
    std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

bool takeIntArg(const QStringList &args, int &i, int &out)
{
    if (i + 1 >= args.size())
        return false;
    bool ok = false;
    // A word that is not a number still advances i and sets out to 0; a missing one leaves both
    // unchanged.
    out = args[++i].toInt(&ok);
    return ok;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    // For 10, 20, 40 and p = 0.95 the rank is 1.9, so the result lies 0.9 of the way from 20 to
    // 40: 38.
    const double rank = p * double(values.size() - 1);
    const size_t lo = size_t(rank);
    const size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (rank - double(lo));
}

void ReadTally::add(bool hasExpected, const QString &expected, const QString &text, int framesFed,
                    std::optional<double> msToRead)
{
    ++items;
    frames += framesFed;
    // An item without an expected text counts as a positive, and whatever non-empty text it yields
    // counts as read.
    const bool negative = hasExpected && expected.isEmpty();
    negative ? ++negatives : ++positives;
    if (text.isEmpty())
        return;
    if (hasExpected && text != expected) {
        ++wrong;
        return;
    }
    ++read;
    // A read without a time enters as 0 and takes part in the percentiles.
    times.push_back(msToRead.value_or(0.0));
}

QJsonObject ReadTally::summary(const QString &timeName, int pace) const
{
    return QJsonObject{
        {"summary", true},
        {"items", items},
        {"positives", positives},
        {"negatives", negatives},
        {"read", read},
        {"wrong", wrong},
        {"read_rate", positives ? double(read) / positives : 0.0},
        {"frames_fed", frames},
        {"median_ms_to_" + timeName, percentile(times, 0.5)},
        {"p95_ms_to_" + timeName, percentile(times, 0.95)},
        {"pace", pace},
    };
}

} // namespace benchitems
