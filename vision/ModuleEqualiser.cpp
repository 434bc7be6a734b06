#include "vision/ModuleEqualiser.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kRounds = 6;

// Colour of the ring cell or module at (r, c) of the padded grid: the ring is light.
struct Colours
{
    int rows = 0;
    int cols = 0;
    cv::Mat dark; // (rows + 2) x (cols + 2) CV_8U, 1 dark

    int side(int r, int c) const
    {
        return dark.at<uchar>(r - 1, c) + dark.at<uchar>(r + 1, c) + dark.at<uchar>(r, c - 1) +
               dark.at<uchar>(r, c + 1);
    }
    int diagonal(int r, int c) const
    {
        return dark.at<uchar>(r - 1, c - 1) + dark.at<uchar>(r - 1, c + 1) +
               dark.at<uchar>(r + 1, c - 1) + dark.at<uchar>(r + 1, c + 1);
    }
};

// Level, own-colour, side and diagonal weights: sample = a + own*x + side*S + diag*D.
struct Model
{
    double level = 0, own = 0, side = 0, diag = 0;

    double predict(int x, int s, int d) const { return level + own * x + side * s + diag * d; }
};

// Least squares over the symbol's modules (the ring has no outer neighbours to model).
bool fitModel(const cv::Mat &samples, const Colours &colours, Model &model)
{
    cv::Matx44d normal = cv::Matx44d::zeros();
    cv::Vec4d rhs(0, 0, 0, 0);
    for (int r = 1; r <= colours.rows; ++r) {
        for (int c = 1; c <= colours.cols; ++c) {
            const cv::Vec4d f(1.0, colours.dark.at<uchar>(r, c), colours.side(r, c),
                              colours.diagonal(r, c));
            normal += f * f.t();
            rhs += f * static_cast<double>(samples.at<float>(r, c));
        }
    }
    cv::Vec4d solution;
    if (!cv::solve(normal, rhs, solution, cv::DECOMP_CHOLESKY))
        return false;
    model = {solution[0], solution[1], solution[2], solution[3]};
    // Dark modules must lower the sample, and more so for the module itself than a neighbour.
    return model.own < 0 && std::abs(model.side) < std::abs(model.own);
}

// Squared misfit of the samples that module (r, c) takes part in, with it dark or light.
double misfit(const cv::Mat &samples, const Colours &colours, const Model &model, int r, int c)
{
    double sum = 0;
    for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
            const int rr = r + dr, cc = c + dc;
            if (rr < 1 || cc < 1 || rr > colours.rows || cc > colours.cols)
                continue;
            const double e = samples.at<float>(rr, cc) -
                             model.predict(colours.dark.at<uchar>(rr, cc), colours.side(rr, cc),
                                           colours.diagonal(rr, cc));
            sum += e * e;
        }
    }
    return sum;
}

} // namespace

EqualisedModules equaliseModules(const cv::Mat &samples, const cv::Mat &known,
                                 const ModuleGrid &initial)
{
    EqualisedModules out;
    const int rows = initial.rows, cols = initial.cols;
    if (samples.type() != CV_32F || samples.rows != rows + 2 || samples.cols != cols + 2 ||
        known.type() != CV_8S || known.rows != rows || known.cols != cols ||
        initial.cells.size() != rows * cols)
        return out;

    Colours colours{rows, cols, cv::Mat::zeros(rows + 2, cols + 2, CV_8U)};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const signed char k = known.at<signed char>(r, c);
            colours.dark.at<uchar>(r + 1, c + 1) =
                k >= 0 ? static_cast<uchar>(k) : (initial.at(r, c) != 0 ? 1 : 0);
        }

    Model model;
    for (int round = 0; round < kRounds; ++round) {
        if (!fitModel(samples, colours, model))
            return out;
        bool changed = false;
        for (int r = 1; r <= rows; ++r) {
            for (int c = 1; c <= cols; ++c) {
                if (known.at<signed char>(r - 1, c - 1) >= 0)
                    continue;
                uchar &cell = colours.dark.at<uchar>(r, c);
                const uchar before = cell;
                cell = 0;
                const double asLight = misfit(samples, colours, model, r, c);
                cell = 1;
                const double asDark = misfit(samples, colours, model, r, c);
                cell = asDark < asLight ? 1 : 0;
                changed = changed || cell != before;
            }
        }
        if (!changed)
            break;
    }

    // Confidence: the misfit gap against the gap a clean module of the fitted model leaves.
    const double cleanGap =
        model.own * model.own + 4.0 * model.side * model.side + 4.0 * model.diag * model.diag;
    out.grid = ModuleGrid{rows, cols, QByteArray(rows * cols, 0)};
    out.confidence = cv::Mat(rows, cols, CV_32F, cv::Scalar(1.0f));
    for (int r = 1; r <= rows; ++r) {
        for (int c = 1; c <= cols; ++c) {
            uchar &cell = colours.dark.at<uchar>(r, c);
            out.grid.cells[(r - 1) * cols + (c - 1)] = static_cast<char>(cell);
            if (known.at<signed char>(r - 1, c - 1) >= 0)
                continue;
            const uchar kept = cell;
            cell = 0;
            const double asLight = misfit(samples, colours, model, r, c);
            cell = 1;
            const double asDark = misfit(samples, colours, model, r, c);
            cell = kept;
            out.confidence.at<float>(r - 1, c - 1) = static_cast<float>(
                std::min(1.0, std::abs(asLight - asDark) / std::max(cleanGap, 1e-9)));
        }
    }
    out.ok = true;
    return out;
}
