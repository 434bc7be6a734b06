/*
 * Checks when a detector counts as ready and where its model files are looked for. Detectors are
 * built from small stub models, from missing or corrupt files and by moving; one that is not ready
 * must still accept frames and report nothing found. The search tests lay stubs out in a temporary
 * tree and switch the current directory, because relative model paths are resolved from there.
 * That directory, like OpenCV's thread count, belongs to the whole process, so a test that changes
 * it has to put it back.
 */
#include "NeuralTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>

namespace {

// Runs a test body with the current directory set to dir, restoring it afterwards.
class CurrentDirGuard
{
public:
    // saved is initialised before the body changes directory, so it holds the caller's one.
    explicit CurrentDirGuard(const QString &dir) : saved(QDir::currentPath())
    {
        QDir::setCurrent(dir);
    }
    // Being in the destructor, this also runs when a failed ASSERT leaves the test early.
    ~CurrentDirGuard() { QDir::setCurrent(saved); }

private:
    QString saved;
};

void copyStub(const char *stub, const QString &target)
{
    // QFile::copy neither creates missing folders nor overwrites an existing target, so the folder
    // is made first and each target can be written once.
    QDir().mkpath(QFileInfo(target).absolutePath());
    ASSERT_TRUE(QFile::copy(QString::fromStdString(stubModel(stub)), target));
}

} // namespace

TEST(NeuralDetectorLoading, BothStubModelsMakeItReadyAndLimitOpenCvThreads)
{
    // Created before the detector so that messages logged while the models load are captured too.
    MessageCapture capture;
    NeuralDataMatrixDetector detector(stubConfig("corner_centre.onnx", "grid_reader.onnx"));
    EXPECT_TRUE(detector.isReady());
    // The setting is global to OpenCV: once this detector is ready, other OpenCV work in the
    // process sees one thread as well.
    EXPECT_EQ(cv::getNumThreads(), 1);
    EXPECT_TRUE(capture.all().isEmpty());
}

TEST(NeuralDetectorLoading, AnyMissingOrBrokenModelLeavesItNotReadyWithoutMessages)
{
    QTemporaryDir dir;
    const QString corrupt = dir.filePath("corrupt.onnx");
    {
        // The inner scope closes the file, which flushes the text to disk before a detector tries
        // to load it.
        QFile file(corrupt);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("this is not a protobuf model at all");
    }
    const std::string good = stubModel("corner_centre.onnx");
    const std::string missing = dir.filePath("missing.onnx").toStdString();
    // The first three rows pair a usable stub with a missing or corrupt file, on either side, so
    // one good model alone must not make the detector ready.
    const struct
    {
        std::string corner, grid;
    } cases[] = {
        {good, missing},
        {missing, stubModel("grid_reader.onnx")},
        {good, corrupt.toStdString()},
        {"", ""},
    };
    MessageCapture capture;
    for (const auto &c : cases) {
        NeuralDetectorConfig config;
        config.cornerModelPath = c.corner;
        config.gridModelPath = c.grid;
        NeuralDataMatrixDetector detector(config);
        EXPECT_FALSE(detector.isReady()) << c.corner << " / " << c.grid;
        // A frame is processed although loading failed: the call has to return a result with
        // nothing found or decoded, and the capture below also covers this step.
        const NeuralDetectionResult result =
            detector.processFrame(cv::Mat(64, 64, CV_8UC1, cv::Scalar(128)), cv::Rect());
        EXPECT_FALSE(result.decoded);
        EXPECT_FALSE(result.corners.found);
    }
    EXPECT_TRUE(capture.all().isEmpty()) << capture.all().join('\n').toStdString();
}

TEST(NeuralDetectorLoading, LegacyNamesMapToCurrentOnes)
{
    using neural_detail::legacyModelAlias;
    EXPECT_EQ(legacyModelAlias(":/models/dmx_corner_mv3_fp32.onnx"),
              ":/models/jewel_corner_mv3.onnx");
    EXPECT_EQ(legacyModelAlias("models/dmx_corner_mv3_fp32.onnx"), "models/jewel_corner_mv3.onnx");
    // The backslash form is recognised and comes back with a forward slash.
    EXPECT_EQ(legacyModelAlias("models\\dmx_corner_mv3_fp32.onnx"), "models/jewel_corner_mv3.onnx");
    EXPECT_EQ(legacyModelAlias(":/models/dmx_grid_cnn_fp32.onnx"), ":/models/jewel_grid_cnn.onnx");
    EXPECT_EQ(legacyModelAlias("models/dmx_grid_cnn_fp32.onnx"), "models/jewel_grid_cnn.onnx");
    EXPECT_EQ(legacyModelAlias("models\\dmx_grid_cnn_fp32.onnx"), "models/jewel_grid_cnn.onnx");
    // Matching is case-sensitive, and a path that is not a known old name is returned unchanged.
    EXPECT_EQ(legacyModelAlias("MODELS/dmx_grid_cnn_fp32.onnx"), "MODELS/dmx_grid_cnn_fp32.onnx");
    EXPECT_EQ(legacyModelAlias("/tmp/x.onnx"), "/tmp/x.onnx");
}

TEST(NeuralDetectorLoading, ModelsFolderUpToTwoLevelsAboveTheCurrentDirectoryIsFound)
{
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath("a/b/c"));
    // The corner stub sits in the root's models folder and the grid stub one level down, in
    // a/models. From a/b the first is therefore two levels up and the second one level up, which
    // lets one tree cover both distances.
    copyStub("corner_centre.onnx", root.filePath("models/jewel_corner_mv3.onnx"));
    copyStub("grid_reader.onnx", root.filePath("a/models/jewel_grid_cnn.onnx"));
    QFile cornerStub(QString::fromStdString(stubModel("corner_centre.onnx")));
    QFile gridStub(QString::fromStdString(stubModel("grid_reader.onnx")));
    ASSERT_TRUE(cornerStub.open(QIODevice::ReadOnly));
    ASSERT_TRUE(gridStub.open(QIODevice::ReadOnly));
    // Comparing whole contents, not just success, shows which file the search ended at; an empty
    // array in the table stands for not found.
    const QByteArray corner = cornerStub.readAll();
    const QByteArray grid = gridStub.readAll();

    // As a build without the built-in models: their resource folder does not exist.
    const QString noResources = QStringLiteral(":/no-such-models/");
    // Legacy backslash names and the current relative names reach the folders.
    const struct
    {
        const char *currentDir;
        std::string path;
        QByteArray expected;
    } cases[] = {
        {"a/b", "models\\dmx_corner_mv3_fp32.onnx", corner}, // two levels up
        {"a/b", "models/dmx_grid_cnn_fp32.onnx", grid},      // one level up
        {"a", "models/jewel_corner_mv3.onnx", corner},
        {"", "models/jewel_grid_cnn.onnx", QByteArray()},        // only below the current folder
        {"a/b/c", "models/jewel_corner_mv3.onnx", QByteArray()}, // three levels up: too far
    };
    for (const auto &c : cases) {
        // The guard lives for one iteration, so the directory is restored before the next case
        // sets its own.
        CurrentDirGuard cwd(root.filePath(c.currentDir));
        EXPECT_EQ(neural_detail::readModelBytes(c.path, noResources), c.expected)
            << c.currentDir << " " << c.path;
    }
}

TEST(NeuralDetectorLoading, UnknownMissingPathTriesNoOtherLocation)
{
    QTemporaryDir root;
    copyStub("corner_centre.onnx", root.filePath("models/jewel_corner_mv3.onnx"));
    copyStub("grid_reader.onnx", root.filePath("models/jewel_grid_cnn.onnx"));
    // Declared after root and so destroyed before it: the process has left the folder by the time
    // it is deleted, which matters on Windows, where a current directory cannot be removed.
    CurrentDirGuard cwd(root.path());

    EXPECT_FALSE(neural_detail::readModelBytes("models/jewel_corner_mv3.onnx").isEmpty());
    // The file name is a known one, but the folder differs. The name alone must not start a
    // search, or a mistyped path would silently load another file.
    EXPECT_TRUE(neural_detail::readModelBytes("other/jewel_corner_mv3.onnx").isEmpty());
    EXPECT_TRUE(neural_detail::readModelBytes("/nonexistent/jewel_grid_cnn.onnx").isEmpty());

    NeuralDetectorConfig config;
    // The grid path is the same in both checks, so the change from not ready to ready comes from
    // the corner path alone.
    config.cornerModelPath = "elsewhere/jewel_corner_mv3.onnx";
    config.gridModelPath = "models/jewel_grid_cnn.onnx";
    EXPECT_FALSE(NeuralDataMatrixDetector(config).isReady());
    config.cornerModelPath = "models/jewel_corner_mv3.onnx";
    EXPECT_TRUE(NeuralDataMatrixDetector(config).isReady());
}

TEST(NeuralDetectorLoading, MovedFromDetectorIsSafelyNotReady)
{
    NeuralDataMatrixDetector first(stubConfig("corner_centre.onnx", "grid_reader.onnx"));
    // After the move the first detector must remain usable as an object: it reports not ready, and
    // processFrame returns an empty result instead of relying on the networks it gave away.
    NeuralDataMatrixDetector second(std::move(first));
    EXPECT_TRUE(second.isReady());
    EXPECT_FALSE(first.isReady()); // NOLINT(bugprone-use-after-move): the point of the test
    const NeuralDetectionResult result =
        first.processFrame(cv::Mat(64, 64, CV_8UC1, cv::Scalar(10)), cv::Rect());
    EXPECT_FALSE(result.corners.found);
}
