#pragma once

// Item files of the replay benchmarks and their summary line.
//
// Each line of ITEMS.jsonl is {"id", "frames": [paths relative to the file], "expected"?,
// "class"?}. The frames are read as RGB32 images.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace benchitems {

struct BenchItem
{
    QString id;
    QString cls;
    QString expected;
    bool hasExpected = false;
    std::vector<QImage> frames;
    // A mark-swap item: the mark shown before the expected one, and the first frame of the
    // expected one (-1: not such an item).
    QString previous;
    int swapAt = -1;
    int backAt = -1; // the previous mark shown again from this frame on (-1: it is not)
};

// Reads the item file one item at a time, so only the current item's frames are in memory.
class ItemFile
{
public:
    enum class Next
    {
        Item,
        End,
        Error
    };

    explicit ItemFile(const QString &path);

    // Says on stderr why the file cannot be read.
    bool open();
    // Skips blank lines and items without frames; an unreadable frame is an Error (said on stderr).
    Next next(BenchItem &item);

private:
    QFile file;
    QDir base;
};

// Writes one item of a made set: its frames saved under DIR/frames as "<id>_<n>" (a scene as a
// JPEG of quality 95, a clean render as a PNG; with `stillRepeats` a clean render's later frames
// name its first picture, as a still camera gives the same one), then its line of `fields` with
// "id" and "frames" added. False when a frame could not be saved.
bool writeMadeItem(const QDir &dir, QIODevice &lines, const QString &id,
                   const std::vector<QImage> &frames, bool scene, bool stillRepeats,
                   QJsonObject fields);

void printJson(const QJsonObject &object);

// Reads the integer after the option at args[i] into out and steps i past it; false when it is
// missing or not a number.
bool takeIntArg(const QStringList &args, int &i, int &out);

// p in [0, 1], linear between the nearest ranks; 0 for no values.
double percentile(std::vector<double> values, double p);

// Counts reads and wrong reads over the items; a negative item expects "".
class ReadTally
{
public:
    void add(bool hasExpected, const QString &expected, const QString &text, int framesFed,
             std::optional<double> msToRead);
    // The summary line; timeName names the time taken ("confirm", "result").
    QJsonObject summary(const QString &timeName, int pace) const;

private:
    int items = 0, read = 0, wrong = 0, positives = 0, negatives = 0, frames = 0;
    std::vector<double> times;
};

} // namespace benchitems
