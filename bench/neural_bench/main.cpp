// Read rate, wrong reads and latency of NeuralDataMatrixDetector::processFrame on a seeded set
// of rendered scenes (the test renderer, not the training generator) and on negatives.
//
//   neural_bench [--count 60] [--negatives 100] [--seed 1] [--width 1920 --height 1080]
//                [--corner PATH --grid PATH] [--dump DIR]
//   neural_bench --write-set DIR [--count N] [--seed S]
//       writes the scenes as JPEG files and DIR/set.jsonl for decode_bench
//       ({"id", "frames", "expected"} per line), then exits.

#include "UinScenes.h"
#include "vision/NeuralDataMatrixDetector.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

// Worst corner distance in modules between the found quad and the true one, over the cyclic
// starts and both directions (the detector's quad need not start at the symbol's corner 0).
double cornerErrorModules(const uinscene::Scene &scene, const CornerDetection &found)
{
    if (!found.found)
        return -1.0;
    const double side =
        (cv::norm(scene.quad[1] - scene.quad[0]) + cv::norm(scene.quad[2] - scene.quad[1]) +
         cv::norm(scene.quad[3] - scene.quad[2]) + cv::norm(scene.quad[0] - scene.quad[3])) /
        4.0;
    const double module = side / std::max(1.0, (scene.rows + scene.cols) / 2.0);
    double best = 1e9;
    for (const int direction : {1, -1}) {
        for (int start = 0; start < 4; ++start) {
            double worst = 0.0;
            for (int i = 0; i < 4; ++i)
                worst = std::max(
                    worst, double(cv::norm(found.corners[((start + direction * i) % 4 + 4) % 4] -
                                           scene.quad[i])));
            best = std::min(best, worst);
        }
    }
    return best / module;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&](const QString &name, const QString &fallback) {
        const int at = args.indexOf(name);
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
    };
    const int count = option("--count", "60").toInt();
    const int negatives = option("--negatives", "100").toInt();
    const unsigned seed = option("--seed", "1").toUInt();
    const cv::Size frame(option("--width", "1920").toInt(), option("--height", "1080").toInt());
    const QString dump = option("--dump", "");

    const QString writeSet = option("--write-set", "");
    if (!writeSet.isEmpty()) {
        QDir().mkpath(writeSet);
        QFile list(QDir(writeSet).filePath("set.jsonl"));
        if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return 2;
        const std::vector<uinscene::Scene> scenes = uinscene::evaluationSet(seed, count, frame);
        for (size_t i = 0; i < scenes.size(); ++i) {
            const QString name = QString("frame_%1.jpg").arg(i, 4, 10, QChar('0'));
            cv::imwrite(QDir(writeSet).filePath(name).toStdString(), scenes[i].image,
                        {cv::IMWRITE_JPEG_QUALITY, 95});
            const QString id = QString("%1_%2x%3_%4")
                                   .arg(uinscene::styleName(scenes[i].style))
                                   .arg(scenes[i].rows)
                                   .arg(scenes[i].cols)
                                   .arg(i);
            list.write(QString("{\"id\": \"%1\", \"frames\": [\"%2\"], \"expected\": \"%3\"}\n")
                           .arg(id, name, scenes[i].uin)
                           .toUtf8());
        }
        return 0;
    }

    NeuralDetectorConfig config;
    config.cornerModelPath =
        option("--corner", QString::fromStdString(config.cornerModelPath)).toStdString();
    config.gridModelPath =
        option("--grid", QString::fromStdString(config.gridModelPath)).toStdString();
    NeuralDataMatrixDetector detector(config);
    if (!detector.isReady()) {
        std::fprintf(stderr, "models not loaded (%s, %s)\n", config.cornerModelPath.c_str(),
                     config.gridModelPath.c_str());
        return 2;
    }
    if (!dump.isEmpty())
        QDir().mkpath(dump);

    std::vector<double> latencies;
    int decoded = 0, wrong = 0, falsePositives = 0;
    std::map<std::string, std::pair<int, int>> byStyle; // decoded, total
    const std::vector<uinscene::Scene> scenes = uinscene::evaluationSet(seed, count, frame);
    for (size_t i = 0; i < scenes.size(); ++i) {
        const uinscene::Scene &scene = scenes[i];
        if (!dump.isEmpty())
            cv::imwrite(QDir(dump).filePath(QString("scene_%1.png").arg(i)).toStdString(),
                        scene.image);
        const NeuralDetectionResult result = detector.processFrame(scene.image, cv::Rect());
        latencies.push_back(result.latencyMs);
        const std::string key = std::string(uinscene::styleName(scene.style)) + " " +
                                std::to_string(scene.rows) + "x" + std::to_string(scene.cols);
        auto &slot = byStyle[uinscene::styleName(scene.style)];
        ++slot.second;
        if (result.decoded) {
            if (result.text == scene.uin) {
                ++decoded;
                ++slot.first;
            } else {
                ++wrong;
            }
        }
        std::printf("{\"scene\": %zu, \"kind\": \"%s\", \"decoded\": %s, \"correct\": %s, "
                    "\"found\": %s, \"corner_error_modules\": %.2f, \"shape\": %d, "
                    "\"score\": %.3f, \"latency_ms\": %.1f}\n",
                    i, key.c_str(), result.decoded ? "true" : "false",
                    result.decoded && result.text == scene.uin ? "true" : "false",
                    result.corners.found ? "true" : "false",
                    cornerErrorModules(scene, result.corners), result.grid.shape, result.grid.score,
                    result.latencyMs);
    }
    std::vector<double> negativeLatencies;
    for (const uinscene::Scene &scene : uinscene::negativeSet(seed + 1000, negatives, frame)) {
        const NeuralDetectionResult result = detector.processFrame(scene.image, cv::Rect());
        negativeLatencies.push_back(result.latencyMs);
        falsePositives += result.decoded ? 1 : 0;
    }
    for (const auto &[style, counts] : byStyle)
        std::printf("{\"style\": \"%s\", \"decoded\": %d, \"total\": %d}\n", style.c_str(),
                    counts.first, counts.second);
    std::printf("{\"summary\": true, \"frames\": %d, \"decoded\": %d, \"read_rate\": %.3f, "
                "\"wrong\": %d, \"negatives\": %d, \"negatives_decoded\": %d, "
                "\"median_ms\": %.1f, \"p95_ms\": %.1f, \"negative_median_ms\": %.1f, "
                "\"negative_p95_ms\": %.1f}\n",
                count, decoded, count > 0 ? double(decoded) / count : 0.0, wrong, negatives,
                falsePositives, percentile(latencies, 0.5), percentile(latencies, 0.95),
                percentile(negativeLatencies, 0.5), percentile(negativeLatencies, 0.95));
    return 0;
}
