#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <vector>

// Fixed parameters of the dot-peen blob locator (the preset of findDotPeenCandidates).
struct DotPeenLocatorParams
{
    int sobelKernel = 5;
    double contourAreaMin = 5000;  // also the lower clamp of lattice candidate areas
    double contourAreaMax = 52000; // also the upper clamp of lattice candidate areas
    double boxAreaMin = 5000;      // square symbols
    double boxAreaMax = 77000;
    double aspectMin = 0.5; // square symbols; also the clamp of lattice candidate aspects
    double aspectMax = 1.0;
    double rectAreaMin = 5000; // 8x32 symbols
    double rectAreaMax = 93000;
    double rectAspectMin = 0.18;
    double rectAspectMax = 0.46;
    // Lattice search: peaks weaker than this fraction of the typical strong peak are dropped
    // (0 keeps all). Searching a small window, there is no frame-wide cap on the peak count to
    // keep the noise out of the dot cluster.
    double relativePeakFloor = 0.0;
};

// One candidate region, rectified (or rendered) to 10 px per module.
struct DotPeenCandidate
{
    cv::Mat patch;          // CV_8UC1: 140x140, 160x160, 320x80 or 80x320
    int shape = 0;          // 0 = 14x14, 1 = 16x16, 2 = 8x32
    cv::Point2f corners[4]; // frame pixels: top-left, top-right, bottom-right, bottom-left
    double area = 0.0;
    double aspect = 0.0; // shorter side / longer side, in (0, 1]
    // The patch was rectified from the symbol's own fitted dot lattice: module (r, c) is centred
    // at (10 c + 5, 10 r + 5) and the patch holds exactly the symbol's modules.
    bool onLattice = false;
};

// Candidates of the grey image with the preset parameters.
std::vector<DotPeenCandidate> findDotPeenCandidates(const cv::Mat &gray);

// Outline candidates in contour order, then whatever the dot-lattice search appended when the
// outlines gave at most two. An unusable image gives none.
std::vector<DotPeenCandidate> locateDotPeenCandidates(const cv::Mat &image,
                                                      const DotPeenLocatorParams &params);

// The same, giving up the dot-lattice search (or its remaining hypotheses) once `stop` says so.
std::vector<DotPeenCandidate> locateDotPeenCandidates(const cv::Mat &image,
                                                      const DotPeenLocatorParams &params,
                                                      const std::function<bool()> &stop);

// Writes the four points as top-left, top-right, bottom-right, bottom-left.
void orderQuadCorners(const cv::Point2f in[4], cv::Point2f out[4]);
