#include "vision/NeuralDataMatrixDetector.h"

#include "vision/NeuralDetectorImpl.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include <mutex>

namespace {

// The first detector is often built on a decoder worker while other workers run OpenCV
// parallel loops; changing the thread count then crashes inside OpenCV's pool. Settling it
// when the program loads, before any thread of ours exists, avoids that race.
const bool openCvSingleThreaded = [] {
    cv::setNumThreads(1);
    return true;
}();

bool loadOnnxNet(const std::string &path, cv::dnn::Net &net)
{
    const QByteArray bytes = neural_detail::readModelBytes(path);
    if (bytes.isEmpty())
        return false;
    try {
        net = cv::dnn::readNetFromONNX(bytes.constData(), static_cast<size_t>(bytes.size()));
        if (net.empty())
            return false;
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        return true;
    } catch (const cv::Exception &) {
        net = cv::dnn::Net();
        return false;
    }
}

// File name of a known model for its resource or relative path; empty for anything else.
QString knownModelFileName(const std::string &path)
{
    if (path == ":/models/jewel_corner_mv3.onnx" || path == "models/jewel_corner_mv3.onnx")
        return QStringLiteral("jewel_corner_mv3.onnx");
    if (path == ":/models/jewel_grid_cnn.onnx" || path == "models/jewel_grid_cnn.onnx")
        return QStringLiteral("jewel_grid_cnn.onnx");
    return {};
}

QStringList fallbackModelDirectories()
{
    const QString current = QDir::currentPath();
    QStringList dirs{current, current + "/..", current + "/../.."};
    if (QCoreApplication::instance()) {
        const QString appDir = QCoreApplication::applicationDirPath();
        dirs << appDir << appDir + "/.." << appDir + "/../..";
    }
    return dirs;
}

} // namespace

namespace neural_detail {

std::string legacyModelAlias(const std::string &path)
{
    static const std::pair<const char *, const char *> aliases[] = {
        {":/models/dmx_corner_mv3_fp32.onnx", ":/models/jewel_corner_mv3.onnx"},
        {"models/dmx_corner_mv3_fp32.onnx", "models/jewel_corner_mv3.onnx"},
        {"models\\dmx_corner_mv3_fp32.onnx", "models/jewel_corner_mv3.onnx"},
        {":/models/dmx_grid_cnn_fp32.onnx", ":/models/jewel_grid_cnn.onnx"},
        {"models/dmx_grid_cnn_fp32.onnx", "models/jewel_grid_cnn.onnx"},
        {"models\\dmx_grid_cnn_fp32.onnx", "models/jewel_grid_cnn.onnx"},
    };
    for (const auto &[from, to] : aliases) {
        if (path == from)
            return to;
    }
    return path;
}

QByteArray readModelBytes(const std::string &path, const QString &resourceFolder)
{
    const std::string aliased = legacyModelAlias(path);
    if (aliased.empty())
        return {}; // QFile would warn about an empty name
    {
        QFile direct(QString::fromStdString(aliased));
        if (direct.open(QIODevice::ReadOnly))
            return direct.readAll();
    }
    const QString fileName = knownModelFileName(aliased);
    if (fileName.isEmpty())
        return {};
    {
        QFile resource(resourceFolder + fileName);
        if (resource.open(QIODevice::ReadOnly))
            return resource.readAll();
    }
    for (const QString &dir : fallbackModelDirectories()) {
        QFile candidate(QDir(dir).filePath(QStringLiteral("models/") + fileName));
        if (candidate.open(QIODevice::ReadOnly))
            return candidate.readAll();
    }
    return {};
}

} // namespace neural_detail

NeuralDataMatrixDetector::NeuralDataMatrixDetector(const NeuralDetectorConfig &config)
    : d(std::make_unique<Impl>())
{
    // OpenCV's own thread pool would compete with the decoder's pools: one thread, once. It is
    // normally settled already (at start-up and at load, see below), and must not be changed
    // again while another thread is inside an OpenCV parallel loop.
    static std::once_flag singleThreadOnce;
    std::call_once(singleThreadOnce, [] {
        if (cv::getNumThreads() != 1)
            cv::setNumThreads(1);
    });

    d->config = config;
    const bool cornerLoaded = loadOnnxNet(config.cornerModelPath, d->cornerNet);
    const bool gridLoaded = loadOnnxNet(config.gridModelPath, d->gridNet);
    d->ready = cornerLoaded && gridLoaded;
}

NeuralDataMatrixDetector::~NeuralDataMatrixDetector() = default;
NeuralDataMatrixDetector::NeuralDataMatrixDetector(NeuralDataMatrixDetector &&) noexcept = default;
NeuralDataMatrixDetector &
NeuralDataMatrixDetector::operator=(NeuralDataMatrixDetector &&) noexcept = default;

bool NeuralDataMatrixDetector::isReady() const
{
    return d && d->ready;
}
