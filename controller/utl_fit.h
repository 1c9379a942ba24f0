#pragma once

// Ordinary least-squares fit of y on x over n pairs, with the correlation coefficient r.
// 0 when the fit was made; 1 (slope, intercept and r all 0) when there are no pairs or the
// x or the y values are all equal.
int UTL_iLinearFit(const float* x, const float* y, int n, double* slope, double* intercept, double* r);
