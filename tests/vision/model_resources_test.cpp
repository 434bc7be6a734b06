/*
 * One table, kContracts, drives the parameterised test: each entry names a resource, its input,
 * and the outputs to request and compare. The bytes go from the Qt resource into a network pinned
 * to the CPU, and every output is checked for shape first, then value by value against a JSON
 * fixture. A separate plain test feeds uniform images to the corner network and bounds its
 * confidences.
 */
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

// The two embedded networks: present as resources, readable by OpenCV's dnn module from
// memory, with the fixed input and output names and shapes, and computing what the training
// tools computed for a committed golden input (tools/models/export.py writes the fixtures).

namespace {

struct ModelContract
{
    // Serves as the test suffix and as the prefix of the fixture files, <name>_input.png and
    // <name>_outputs.json, so renaming an entry means renaming its fixtures.
    const char *name;
    const char *resource;
    const char *input;
    int side;
    std::vector<std::pair<std::string, std::vector<int>>> outputs;
};

const ModelContract kContracts[] = {
    {"corner",
     ":/models/jewel_corner_mv3.onnx",
     "input_image",
     192,
     {{"corner_coords", {1, 4, 2}}, {"corner_conf", {1, 4, 1}}}},
    {"grid",
     ":/models/jewel_grid_cnn.onnx",
     "rectified_patch",
     128,
     {{"shape_logits", {1, 3}},
      {"grid_14x14", {1, 2, 14, 14}},
      {"grid_16x16", {1, 2, 16, 16}},
      {"grid_8x32", {1, 2, 8, 32}}}},
};

class EmbeddedModel : public ::testing::TestWithParam<ModelContract>
{};

std::vector<int> shapeOf(const cv::Mat &m)
{
    // The outputs have up to four dimensions, and cv::Mat sets rows and cols to -1 above two, so
    // the sizes are taken from the size array, dims entries long.
    return std::vector<int>(m.size.p, m.size.p + m.dims);
}

} // namespace

TEST_P(EmbeddedModel, LoadsFromResourceAndMatchesGoldenOutputs)
{
    const ModelContract &c = GetParam();
    QFile file(c.resource);
    ASSERT_TRUE(file.exists()) << c.resource;
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_LT(bytes.size(), 5 * 1024 * 1024);

    cv::dnn::Net net =
        cv::dnn::readNetFromONNX(bytes.constData(), static_cast<size_t>(bytes.size()));
    ASSERT_FALSE(net.empty());
    // Backend and target are fixed so that the numbers compared below do not depend on OpenCV's
    // default choice for the machine.
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);

    const std::string dir = std::string(QUORVANTA_TEST_DATA_DIR) + "/vision/models/";
    const cv::Mat input = cv::imread(dir + c.name + "_input.png", cv::IMREAD_GRAYSCALE);
    // This also catches an absent fixture, since imread then returns an empty image instead of
    // throwing.
    ASSERT_EQ(input.size(), cv::Size(c.side, c.side));
    // Scales 0..255 to 0..1 and adds the batch and channel axes, giving 1 x 1 x side x side, with
    // no mean subtraction or cropping.
    const cv::Mat blob = cv::dnn::blobFromImage(input, 1.0 / 255.0, cv::Size(c.side, c.side), 0,
                                                false, false, CV_32F);
    net.setInput(blob, c.input);
    std::vector<std::string> names;
    for (const auto &o : c.outputs)
        names.push_back(o.first);
    std::vector<cv::Mat> outputs;
    // forward fills outputs in the order of names, which is what lets outputs[i] be paired with
    // c.outputs[i] below.
    net.forward(outputs, names);
    ASSERT_EQ(outputs.size(), c.outputs.size());

    QFile goldenFile(QString::fromStdString(dir + c.name + "_outputs.json"));
    ASSERT_TRUE(goldenFile.open(QIODevice::ReadOnly));
    const QJsonObject golden = QJsonDocument::fromJson(goldenFile.readAll()).object();
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto &[name, shape] = c.outputs[i];
        EXPECT_EQ(shapeOf(outputs[i]), shape) << name;
        const QJsonArray expected = golden.value(QString::fromStdString(name)).toArray();
        // The fixture holds each tensor as one flat array. A missing key yields an empty array and
        // stops here, and equal counts keep the values[k] reads below within the output:
        // grid_8x32, for instance, needs 1 * 2 * 8 * 32 = 512 numbers.
        ASSERT_EQ(static_cast<size_t>(expected.size()), outputs[i].total()) << name;
        const float *values = outputs[i].ptr<float>();
        float worst = 0;
        for (int k = 0; k < expected.size(); ++k)
            worst =
                std::max(worst, std::abs(values[k] - static_cast<float>(expected[k].toDouble())));
        EXPECT_LE(worst, 1e-3f) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Contract, EmbeddedModel, ::testing::ValuesIn(kContracts),
                         [](const auto &info) { return std::string(info.param.name); });

// A plain TEST, listed as EmbeddedModel, while the parameterised one is listed as
// Contract/EmbeddedModel; a filter for one does not select the other.
TEST(EmbeddedModel, CornerConfidencesAreProbabilities)
{
    QFile file(":/models/jewel_corner_mv3.onnx");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    cv::dnn::Net net =
        cv::dnn::readNetFromONNX(bytes.constData(), static_cast<size_t>(bytes.size()));
    for (const double level : {0.0, 0.5, 1.0}) {
        // Built directly in the network's four-dimensional layout; the levels are already on the
        // 0..1 scale, so blobFromImage is not needed.
        const cv::Mat blob(std::vector<int>{1, 1, 192, 192}, CV_32F, cv::Scalar(level));
        net.setInput(blob, "input_image");
        const cv::Mat conf = net.forward("corner_conf");
        for (size_t k = 0; k < conf.total(); ++k) {
            EXPECT_GE(conf.ptr<float>()[k], 0.0f);
            EXPECT_LE(conf.ptr<float>()[k], 1.0f);
        }
    }
}
