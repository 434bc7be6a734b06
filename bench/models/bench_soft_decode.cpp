// Decode rate of GridNet's grids through the soft decoder, on the records that
// tools/models/evaluate.py writes (one JSON object per line: set, rows, cols, text, bits, conf).
// Counts right readings, wrong readings (must stay 0) and misses per set.
#include "decoder/DecodeRecords.h"
#include "decoder/GridSoftDecoder.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <opencv2/core.hpp>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_soft_decode eval_grids.jsonl\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    struct Counts
    {
        int total = 0;
        int right = 0;
        int wrong = 0;
    };
    QMap<QString, Counts> sets;
    while (!file.atEnd()) {
        const QJsonObject r = QJsonDocument::fromJson(file.readLine()).object();
        if (r.isEmpty())
            continue;
        Counts &c = sets[r["set"].toString()];
        ++c.total;
        const int rows = r["rows"].toInt();
        const int cols = r["cols"].toInt();
        if (rows == 0)
            continue;
        cv::Mat bits(rows, cols, CV_8U);
        cv::Mat conf(rows, cols, CV_32F);
        const QString cells = r["bits"].toString();
        const QJsonArray confidences = r["conf"].toArray();
        for (int i = 0; i < rows * cols; ++i) {
            bits.at<uchar>(i / cols, i % cols) = cells.at(i) == QLatin1Char('1') ? 1 : 0;
            conf.at<float>(i / cols, i % cols) = static_cast<float>(confidences.at(i).toDouble());
        }
        const GridDecodeResult d = decodeNeuralGrid(bits, &conf, true, true);
        if (d.ok && isUin(d.text))
            (d.text == r["text"].toString() ? c.right : c.wrong)++;
    }
    for (auto it = sets.cbegin(); it != sets.cend(); ++it)
        std::printf("%s: %d grids, decoded %d (%.1f %%), wrong %d\n", qPrintable(it.key()),
                    it->total, it->right, 100.0 * it->right / std::max(it->total, 1), it->wrong);
    return 0;
}
