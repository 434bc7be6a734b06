// The zxing reader alone on scan sets: every frame of every item is read once with
// decodeWithZxing; read, wrong and miss counts by kind (the item id without its number) and
// the reading time per frame.
//
//   bench_zxing_sets ITEMS.jsonl... [--locate-ms N] [--verbose]

#include "decoder/ZxingReader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace {

// Counts for one kind, or for the whole run. A miss has no field of its own: it is what remains of
// frames after read and wrong. ms gets one entry per frame, misses included.
struct Tally
{
    int frames = 0;
    int read = 0;
    int wrong = 0;
    std::vector<double> ms;
};

// Takes its own copy because it sorts, so the tally keeps its order. The index is p times the
// size, cut to a whole number and capped at the last entry: with 10 values, 0.5 gives index 5 (the
// sixth smallest), and 1.0 gives 10, capped to 9, the maximum.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void printTally(const QString &name, const Tally &t)
{
    std::printf("%-28s %4d/%-4d read  %d wrong  median %.1f ms  p90 %.1f ms  max %.1f ms\n",
                qPrintable(name), t.read, t.frames, t.wrong, percentile(t.ms, 0.5),
                percentile(t.ms, 0.9), percentile(t.ms, 1.0));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList files;
    int locateMs = kZxingLocateMillis;
    bool verbose = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        // As the last argument, with no number after it, the option falls through and is taken as
        // a file name.
        if (args[i] == "--locate-ms" && i + 1 < args.size())
            locateMs = args[++i].toInt();
        else if (args[i] == "--verbose")
            verbose = true;
        else
            files << args[i];
    }
    if (files.isEmpty()) {
        std::fprintf(stderr,
                     "usage: bench_zxing_sets ITEMS.jsonl... [--locate-ms N] [--verbose]\n");
        return 2;
    }
    std::map<QString, Tally> byKind;
    Tally all;
    // Strips one trailing number only: "dm_blur_12" becomes "dm_blur", and "dm_1_2" becomes
    // "dm_1".
    const QRegularExpression number(QStringLiteral("[-_][0-9]+$"));
    for (const QString &file : files) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot open %s\n", qPrintable(file));
            return 1;
        }
        const QString dir = QFileInfo(file).absolutePath();
        const QString set = QFileInfo(dir).fileName();
        while (!f.atEnd()) {
            const QJsonObject item = QJsonDocument::fromJson(f.readLine()).object();
            // Blank lines and lines that don't parse to a JSON object end up here as an empty
            // object.
            if (item.isEmpty())
                continue;
            QString kind = item.value("id").toString();
            kind.remove(number);
            // A kind without an underscore is prefixed with its file's directory: "blur-07" listed
            // in sets/phone/items.jsonl counts as "phone/blur". Kinds with an underscore are
            // shared by all the files given.
            if (!kind.contains('_'))
                kind = set + '/' + kind;
            const QString expected = item.value("expected").toString();
            for (const QJsonValue frame : item.value("frames").toArray()) {
                const QString path = dir + '/' + frame.toString();
                // Loading and grey conversion stay ahead of the timer, so the time covers the
                // reader alone.
                const QImage image = QImage(path).convertToFormat(QImage::Format_Grayscale8);
                if (verbose)
                    std::fprintf(stderr, "%s\n", qPrintable(path));
                QElapsedTimer timer;
                timer.start();
                const dmx::DecodeOutcome outcome = decodeWithZxing(image, locateMs);
                const double ms = timer.nsecsElapsed() / 1e6;
                // Each frame goes into its kind, created on first use, and into the total.
                for (Tally *t : {&byKind[kind], &all}) {
                    ++t->frames;
                    t->ms.push_back(ms);
                    if (!outcome.text.isEmpty() && outcome.text == expected)
                        ++t->read;
                    else if (!outcome.text.isEmpty())
                        ++t->wrong;
                }
                if (verbose)
                    std::printf("%s %s %s %.1f ms\n", qPrintable(path),
                                outcome.text.isEmpty() ? "-" : qPrintable(outcome.text),
                                outcome.text == expected ? "ok" : "", ms);
            }
        }
    }
    for (const auto &[kind, tally] : byKind)
        printTally(kind, tally);
    // These percentiles come from the pooled frames, so kinds with more frames weigh more.
    printTally(QStringLiteral("all"), all);
    return 0;
}
