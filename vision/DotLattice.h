#pragma once

// The dot-lattice search: when the outline locator finds few candidates, the symbol is looked
// for as a regular lattice of dark dots, fitted, scanned with 14x14 and 16x16 windows for the
// finder pattern, and the best windows are rendered as clean candidate patches.

#include "vision/DotPeenLocator.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <vector>

struct LatticePeak
{
    double x = 0.0;
    double y = 0.0;
    double weight = 0.0; // dot response at the peak, clamped to [1, 20]
};

struct LatticeCluster
{
    std::vector<LatticePeak> peaks; // in joining order
    double centroidX = 0.0;
    double centroidY = 0.0;
    double weightSum = 0.0;
};

struct LatticeHypothesis
{
    double score = -1.0;
    int angle1 = 0; // whole degrees, 0..89
    int angle2 = 90;
    double pitch1 = 10.5;
    double pitch2 = 10.5;
};

struct LatticeImages
{
    cv::Mat darkness;   // CV_32F: positive where darker than the surroundings
    cv::Mat background; // CV_32F: 31x31 Gaussian blur of the image
};

// A peak with its lattice indices; the input of fitLattice.
struct LatticeObservation
{
    int i = 0;
    int j = 0;
    double x = 0.0;
    double y = 0.0;
    double weight = 0.0;
};

// One scored window; module (r, c) lies at lattice index (i0 + c, j0 + r).
struct LatticeWindow
{
    double score = -1e18;
    int size = 14;
    int i0 = 0;
    int j0 = 0;
    double originX = 0.0;
    double originY = 0.0;
    double ax = 0.0;
    double ay = 0.0;
    double bx = 0.0;
    double by = 0.0;
    float threshold = 0.0f;
    std::array<float, 256> values{}; // row-major N x N, the rest 0
};

// Appends 0..15 rendered lattice candidates to `candidates`; existing ones are untouched. A
// `stop` that returns true ends the search before its next costly step (spectrum, hypothesis).
void searchDotLattice(const cv::Mat &gray, const DotPeenLocatorParams &params,
                      std::vector<DotPeenCandidate> &candidates,
                      const std::function<bool()> &stop = {});

// Weighted least squares of x = originX + ax i + bx j, y = originY + ay i + by j.
bool fitLattice(const std::vector<LatticeObservation> &observations, double &originX,
                double &originY, double &ax, double &ay, double &bx, double &by);

// Fits the hypothesis and appends its best windows (plain per size, enhanced top two for 14).
void evaluateLatticeHypothesis(const LatticeImages &images, const LatticeCluster &cluster,
                               const LatticeHypothesis &hypothesis,
                               std::vector<LatticeWindow> &plainWindows,
                               std::vector<LatticeWindow> &enhancedWindows);

// Finder and timing score of a thresholded N x N window (one byte per module, 0 or 1).
int latticeFinderScore(const unsigned char *bits, int N);

// Ranks the windows, renders at most five and appends their candidates.
void renderLatticeCandidates(std::vector<LatticeWindow> &plainWindows,
                             std::vector<LatticeWindow> &enhancedWindows,
                             const DotPeenLocatorParams &params,
                             std::vector<DotPeenCandidate> &candidates);
