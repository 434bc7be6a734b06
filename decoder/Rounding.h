#pragma once

#include <climits>
#include <cmath>

// Rounds halves away from zero (2.5 -> 3, -2.5 -> -3). cvRound and std::lrint round halves to
// even, which moves lattice indices and pixel positions at exact halves; every place that wants
// the away-from-zero rule goes through this one helper. Values outside the int range saturate
// and NaN gives 0, so a degenerate lattice can never cause an undefined conversion.
inline int roundHalfAwayFromZero(double value)
{
    if (std::isnan(value))
        return 0;
    const double rounded = std::round(value);
    if (rounded >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (rounded <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(rounded);
}
