// The best-fit coordinate conversion of the gauge calibration: Levenberg-Marquardt with
// numerical derivatives over the distance between each motor point and the model of its stage
// point.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "common/utl_log.h"
#include "stage/coord_list.h"
#include "stage/tm_coord.h"

// The steps of the fit, used only here.
struct FitLayout;
struct FitPoints;
void TM_vFitTrigTerms(double* p, const FitLayout& layout);
int TM_iFitModelInverse(int type, const double* p, const FitLayout& layout, const double* in, double* out);
int TM_iFitCoefficients(int type, double* p, const FitLayout& layout, const FitPoints& points,
                        double (*alpha)[17], double* beta, double* merit);
int TM_iFitStep(int type, double* p, const FitLayout& layout, const FitPoints& points, double* merit);
int TM_iGaussJordan(double (*a)[17], int n, double* b);
void TM_vSortCovariance(double (*covariance)[17], int fitted);

// Where each model parameter sits in the parameter vector; the fitted ones come first.
struct FitLayout {
  // Indices of the camera and XY angles; after either changes, TM_vFitTrigTerms must run before
  // the model is used again.
  int camera, xy;
  // For each axis X, Y, Z, the index of that model parameter in the vector.
  int scale[3], offset[3], amp[3], freq[3], phase[3];
  // The count of leading parameters the fit adjusts; parameters at this index or above keep their
  // starting values.
  int fitted;
};

// The matched points: motor (list 1), stage (list 2) and the weight of each.
struct FitPoints {
  // Point i's coordinates sit at 3*i, 3*i+1 and 3*i+2.
  std::vector<double> motor, stage;  // three per point
  // One weight per point, 1/sigma² taken from the stage list's values.
  std::vector<double> weight;
  int count = 0;
};

namespace {

constexpr int kModel = 17;  // model parameters
// The 17 model parameters followed by the 9 derived trig terms in slots 17 to 25.
constexpr int kVector = 26;  // with the derived terms
// The derived terms are stored after the model parameters, so the model reads sines and cosines
// instead of recomputing them for each point.
enum Derived { kCosCam = 17, kSinCam, kCosXy, kSinXy, kInvCosXy, kCosSum, kSinSum, kCosDiff, kSinDiff };

// With fewer points flagged in both lists than this, no fit is attempted.
constexpr int kMinPoints = 51;
// Floor on a point's sigma: a sigma of 0 or below gets the largest weight, 1/(1e-4)² = 1e8.
constexpr double kSmallestSigma = 1e-4;
// Each pass restarts the damping, so 5 passes of 12 steps make 60 steps before the final
// covariance call.
constexpr int kPasses = 5;
constexpr int kStepsPerPass = 12;
// Forward-difference step used for every parameter's derivative, angles (radians) included.
constexpr double kDerivativeStep = 1e-5;
// Used only to print the angles in degrees.
constexpr double kDegreesPerRadian = 180 / 3.141592654;

// Type 1: only the X and Y scale (indices 0 and 1) are fitted; the angles at 15 and 16 stay 0.
const FitLayout kScaleLayout = {15, 16, {0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11}, {12, 13, 14}, 2};
// Type 2: the angles, X and Y scale and X and Y offset are fitted (6); Z scale and offset and all
// ripple terms stay at their start.
const FitLayout kRotationLayout = {0, 1, {2, 3, 15}, {4, 5, 16}, {6, 7, 8}, {9, 10, 11}, {12, 13, 14}, 6};
// Type 3: as type 2 plus X and Y ripple amplitude, frequency and phase (12); Z's ripple terms and
// Z scale and offset are held.
const FitLayout kRippleLayout = {0, 1, {2, 3, 12}, {4, 5, 13}, {6, 7, 14}, {8, 9, 15}, {10, 11, 16}, 12};

// The fit's working state between steps; rebuilt at the start of every pass.
struct FitState {
  // Curvature sums for the current parameters, alpha[k][l] = sum of w·g[k]·g[l]; only the first
  // fitted rows and columns are used.
  double alpha[kModel][kModel];
  double trialAlpha[kModel][kModel];
  // Damped copy of alpha that TM_iGaussJordan inverts in place; after the final call it holds the
  // covariance.
  double covariance[kModel][kModel];
  double beta[kModel];
  double trialBeta[kModel];
  // The solved change for the fitted parameters.
  double step[kModel];
  // Full trial vector, derived terms included.
  double trial[kVector];
  double previousMerit;
  // Damping: below 0 starts a pass, 0 asks for the final covariance only, and any other value
  // multiplies the diagonal by 1 + lambda.
  double lambda;
  double h[kModel];
  // Guards h, which is filled on the first fit and reused by later fits.
  bool stepsSet;
};
// One state shared by every fit; two fits running at once would overwrite each other's state.
FitState s_fit;

bool isAngle(int k, const FitLayout& layout) { return k == layout.camera || k == layout.xy; }

// Distance between the measured motor point and where the model places the stage point; if the
// inverse refuses the type, the stage point itself is used.
double distance(int type, const double* p, const FitLayout& layout, const double* motor, const double* stage) {
  double model[3] = {stage[0], stage[1], stage[2]};
  TM_iFitModelInverse(type, p, layout, stage, model);
  double dx = motor[0] - model[0], dy = motor[1] - model[1], dz = motor[2] - model[2];
  return sqrt(dx * dx + dy * dy + dz * dz);
}

// Checks only the 17 model parameters, since the derived terms follow from the angles.
bool finiteParameters(const double* p) {
  for (int k = 0; k < kModel; ++k)
    if (!std::isfinite(p[k])) return false;
  return true;
}

}  // namespace

// Fills slots 17 to 25 from the two angles; both p and the trial vector need this after any angle
// change.
void TM_vFitTrigTerms(double* p, const FitLayout& layout) {
  const double camera = p[layout.camera], xy = p[layout.xy];
  p[kCosCam] = cos(camera);
  p[kSinCam] = sin(camera);
  p[kCosXy] = cos(xy);
  p[kSinXy] = sin(xy);
  // An XY angle whose cosine is exactly 0 would divide by zero, so 1 is used to keep the model
  // finite and the error is logged.
  if (p[kCosXy] == 0) {
    UTL_vLogError("Invalid XY stage angle.\n");
    p[kInvCosXy] = 1;
  } else {
    p[kInvCosXy] = 1 / p[kCosXy];
  }
  p[kCosSum] = cos(camera + xy);
  p[kSinSum] = sin(camera + xy);
  p[kCosDiff] = cos(xy - camera);
  p[kSinDiff] = sin(xy - camera);
}

// Maps a stage point to motor coordinates. Type 0 copies it; types 1 to 3 remove the offsets and
// divide by the scales. With both angles 0, the type 2 terms are cosSum=1, sinSum=0, cosCam=1,
// sinCam=0 and invCosXy=1, so out = x/sx, y/sy, the same as type 1.
int TM_iFitModelInverse(int type, const double* p, const FitLayout& layout, const double* in, double* out) {
  if (type == 0) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    return 0;
  }
  if (type < 1 || type > 3) {
    UTL_vLogError("Invalid best-fit conversion type.\n");
    return 1;
  }
  const double x = in[0] - p[layout.offset[0]], y = in[1] - p[layout.offset[1]], z = in[2] - p[layout.offset[2]];
  const double sx = p[layout.scale[0]], sy = p[layout.scale[1]], sz = p[layout.scale[2]];
  if (type == 1) {
    out[0] = x / sx;
    out[1] = y / sy;
  } else if (type == 2) {
    out[0] = (x * p[kCosSum] / sx + y * p[kSinSum] / sy) * p[kInvCosXy];
    out[1] = (y * p[kCosCam] / sy - x * p[kSinCam] / sx) * p[kInvCosXy];
  } else {
    // Inverts amp·sin(freq·u + phase); with both angles 0 this is (asin(x/(sx·amp)) − phase)/freq.
    // An asin argument outside −1 to 1 gives a result that is not a number.
    out[0] = (asin((sx * y * p[kSinSum] + sy * x * p[kCosSum]) * p[kInvCosXy] / (sx * p[layout.amp[0]] * sy)) -
              p[layout.phase[0]]) /
             p[layout.freq[0]];
    out[1] = (asin((sx * y * p[kCosCam] - sy * x * p[kSinCam]) * p[kInvCosXy] / (sx * p[layout.amp[1]] * sy)) -
              p[layout.phase[1]]) /
             p[layout.freq[1]];
  }
  // In every type, Z is only offset and scaled, whatever the angles.
  out[2] = z / sz;
  return 0;
}

// Builds the weighted least-squares normal equations for the point distances. g[k] = (d −
// d(p+h))/h is minus the forward-difference derivative, so solving alpha·step = beta moves the
// parameters towards zero distance. Only the first fitted parameters are varied, each costing one
// extra distance per point. The merit is the weighted sum of absolute distances, not of squares.
int TM_iFitCoefficients(int type, double* p, const FitLayout& layout, const FitPoints& points,
                        double (*alpha)[17], double* beta, double* merit) {
  const int m = layout.fitted;
  for (int k = 0; k < m; ++k) {
    beta[k] = 0;
    for (int l = 0; l < m; ++l) alpha[k][l] = 0;
  }
  *merit = 0;
  double g[kModel];
  for (int i = 0; i < points.count; ++i) {
    const double* motor = &points.motor[3 * static_cast<size_t>(i)];
    const double* stage = &points.stage[3 * static_cast<size_t>(i)];
    const double w = points.weight[static_cast<size_t>(i)];
    const double d = distance(type, p, layout, motor, stage);
    for (int k = 0; k < m; ++k) {
      // p is changed in place and then restored, with the derived terms recomputed both ways for
      // an angle, so p leaves this loop unchanged.
      const double saved = p[k];
      p[k] += s_fit.h[k];
      if (isAngle(k, layout)) TM_vFitTrigTerms(p, layout);
      g[k] = (d - distance(type, p, layout, motor, stage)) / s_fit.h[k];
      p[k] = saved;
      if (isAngle(k, layout)) TM_vFitTrigTerms(p, layout);
    }
    for (int k = 0; k < m; ++k) {
      // Only the lower triangle is summed here; it is mirrored after the loop.
      for (int l = 0; l <= k; ++l) alpha[k][l] += w * g[k] * g[l];
      beta[k] += w * g[k] * d;
    }
    *merit += w * fabs(d);
  }
  for (int k = 1; k < m; ++k)
    for (int l = 0; l < k; ++l) alpha[l][k] = alpha[k][l];
  return 0;
}

// Gauss-Jordan elimination with full pivoting on the n×n corner (n at most 17): b is replaced by
// the solution and a by its inverse.
int TM_iGaussJordan(double (*a)[17], int n, double* b) {
  int pivoted[kModel] = {}, rowOf[kModel], columnOf[kModel];
  for (int i = 0; i < n; ++i) {
    double big = 0;
    int row = -1, column = -1;
    for (int j = 0; j < n; ++j) {
      if (pivoted[j] == 1) continue;
      for (int k = 0; k < n; ++k) {
        if (pivoted[k] == 0) {
          // The >= lets a zero entry become the pivot; row stays −1 only when every remaining
          // entry is not a number.
          if (fabs(a[j][k]) >= big) {
            big = fabs(a[j][k]);
            row = j;
            column = k;
          }
        } else if (pivoted[k] > 1) {
          printf("GAUSSJ: Singular Matrix-1\n");
        }
      }
    }
    if (row < 0) {
      // Only numbers that are not numbers are left: nothing sensible can come of the rest.
      UTL_vLogError("Critical error in best-fit subfunction.\n");
      return 1;
    }
    ++pivoted[column];
    // Swapping rows puts the chosen pivot on the diagonal; the swap is undone on the columns at
    // the end.
    if (row != column) {
      for (int l = 0; l < n; ++l) std::swap(a[row][l], a[column][l]);
      std::swap(b[row], b[column]);
    }
    rowOf[i] = row;
    columnOf[i] = column;
    double inverse;
    // A zero pivot is reported and given a huge inverse instead of stopping the elimination.
    if (a[column][column] == 0) {
      printf("GAUSSJ: Singular Matrix-2\n");
      inverse = 1e20;
    } else {
      inverse = 1 / a[column][column];
    }
    // Setting the pivot to 1 before scaling leaves the inverse's entry in its place.
    a[column][column] = 1;
    for (int l = 0; l < n; ++l) a[column][l] *= inverse;
    b[column] *= inverse;
    for (int r = 0; r < n; ++r) {
      if (r == column) continue;
      const double factor = a[r][column];
      a[r][column] = 0;
      for (int l = 0; l < n; ++l) a[r][l] -= a[column][l] * factor;
      b[r] -= b[column] * factor;
    }
  }
  // Undoing the column swaps in reverse order restores the inverse's original ordering.
  for (int l = n - 1; l >= 0; --l)
    if (rowOf[l] != columnOf[l])
      for (int k = 0; k < n; ++k) std::swap(a[k][rowOf[l]], a[k][columnOf[l]]);
  return 0;
}

void TM_vSortCovariance(double (*covariance)[17], int fitted) {
  // The fitted parameters lead the vector, so the inverse already sits in place; the
  // parameters held fixed have no spread.
  for (int k = 0; k < kModel; ++k)
    for (int l = 0; l < kModel; ++l)
      if (k >= fitted || l >= fitted) covariance[k][l] = 0;
}

// One Levenberg-Marquardt iteration. For example, lambda 0.001 becomes 0.0001 when the trial
// lowers the merit and 0.01 when it does not; a rejected step leaves p and alpha as they were.
int TM_iFitStep(int type, double* p, const FitLayout& layout, const FitPoints& points, double* merit) {
  const int m = layout.fitted;
  // At the start of a pass, the coefficients are recomputed at the current parameters.
  if (s_fit.lambda < 0) {
    s_fit.lambda = 0.001;
    TM_iFitCoefficients(type, p, layout, points, s_fit.alpha, s_fit.beta, merit);
    s_fit.previousMerit = *merit;
  }
  for (int k = 0; k < m; ++k) {
    for (int l = 0; l < m; ++l) s_fit.covariance[k][l] = s_fit.alpha[k][l];
    // Only the diagonal is damped, so a larger lambda gives a shorter, more gradient-like step.
    s_fit.covariance[k][k] = s_fit.alpha[k][k] * (1 + s_fit.lambda);
    s_fit.step[k] = s_fit.beta[k];
  }
  TM_iGaussJordan(s_fit.covariance, m, s_fit.step);
  // Final call: alpha is undamped, so covariance is its inverse; no step is taken and merit stays
  // as the last step left it.
  if (s_fit.lambda == 0) {
    TM_vSortCovariance(s_fit.covariance, m);
    return 0;
  }
  // All 26 slots are copied so the held parameters keep their values; the trig terms are then
  // recomputed for the stepped angles.
  for (int k = 0; k < kVector; ++k) s_fit.trial[k] = p[k];
  for (int k = 0; k < m; ++k) s_fit.trial[k] += s_fit.step[k];
  TM_vFitTrigTerms(s_fit.trial, layout);
  double trialMerit = 0;
  TM_iFitCoefficients(type, s_fit.trial, layout, points, s_fit.trialAlpha, s_fit.trialBeta, &trialMerit);
  if (trialMerit < s_fit.previousMerit) {
    s_fit.lambda *= 0.1;
    s_fit.previousMerit = trialMerit;
    for (int k = 0; k < m; ++k) {
      for (int l = 0; l < m; ++l) s_fit.alpha[k][l] = s_fit.trialAlpha[k][l];
      s_fit.beta[k] = s_fit.trialBeta[k];
    }
    for (int k = 0; k < kVector; ++k) p[k] = s_fit.trial[k];
    *merit = trialMerit;
  } else {
    s_fit.lambda *= 10;
    *merit = s_fit.previousMerit;
  }
  return 0;
}

int TM_iBestFitTransform(int slot, int type, const CoordList* list1, const CoordList* list2, double* residual) {
  UTL_vLogInfo("Determining best-fit coordinate transform...\n");
  if (type < 1 || type > 3) {
    // No model to fit: a fit would store whatever its first guess was.
    UTL_vLogError("Invalid best-fit conversion type.\n");
    return 1;
  }
  if (!list1 || !list2) {
    UTL_vLogError("Insufficient number of points for coordinate transform best-fit. Min=%d\n", kMinPoints);
    return 1;
  }
  auto points_in = [](const CoordList* l) {
    // A negative count counts as 0, and the count is capped by the vectors' sizes so indexing
    // stays in range.
    size_t n = static_cast<size_t>(l->count < 0 ? 0 : l->count);
    return std::min({n, l->flags.size(), l->points.size()});
  };
  const size_t available = std::min({points_in(list1), points_in(list2), list2->values.size()});
  int matched = 0;
  // A point is used only when it is flagged in both lists at the same index.
  for (size_t i = 0; i < available; ++i)
    if (list1->flags[i] && list2->flags[i]) ++matched;
  if (matched < kMinPoints) {
    UTL_vLogError("Insufficient number of points for coordinate transform best-fit. Min=%d\n", kMinPoints);
    return 1;
  }

  FitPoints points;
  try {
    points.motor.reserve(3 * static_cast<size_t>(matched));
    points.stage.reserve(3 * static_cast<size_t>(matched));
    points.weight.reserve(static_cast<size_t>(matched));
  } catch (const std::bad_alloc&) {
    UTL_vLogError("Memory problem during coordinate transform best-fitting.\n");
    return 1;
  }
  for (size_t i = 0; i < available; ++i) {
    if (!list1->flags[i] || !list2->flags[i]) continue;
    for (int a = 0; a < 3; ++a) {
      points.motor.push_back(list1->points[i][static_cast<size_t>(a)]);
      points.stage.push_back(list2->points[i][static_cast<size_t>(a)]);
    }
    // Example: a sigma of 0.01 gives a weight of 10000.
    const double sigma = std::max(list2->values[i], kSmallestSigma);
    points.weight.push_back(1 / (sigma * sigma));
  }
  points.count = matched;

  // Types 1 and 3 pick their own layouts; type 2 takes the rotation layout.
  const FitLayout& layout = type == 1 ? kScaleLayout : type == 3 ? kRippleLayout : kRotationLayout;
  // Type 1 logs the error, but the fit still runs.
  if (type == 1) UTL_vLogError("ERROR: UNIMPLEMENTED SW.\n");
  if (!s_fit.stepsSet) {
    for (double& h : s_fit.h) h = kDerivativeStep;
    s_fit.stepsSet = true;
  }
  // Start guess: scales 1; angles, offsets and ripple terms 0.
  double p[kVector] = {};
  for (int a = 0; a < 3; ++a) p[layout.scale[a]] = 1;
  TM_vFitTrigTerms(p, layout);

  // Points the model cannot place at the start (a ripple of amplitude 0 divides by zero) give
  // a merit that is not a number: no step could improve on it, so the slot keeps what it has.
  double merit = 0;
  // Computed here only to check finiteness; each pass recomputes them because lambda is set below
  // 0.
  TM_iFitCoefficients(type, p, layout, points, s_fit.alpha, s_fit.beta, &merit);
  if (!std::isfinite(merit)) {
    UTL_vLogError("Best-fit coordinate transform failed: the point distances are not finite.\n");
    return 1;
  }

  for (int pass = 0; pass < kPasses; ++pass) {
    // A placeholder until the pass's first step sets the merit.
    merit = FLT_MAX;
    s_fit.lambda = -1;
    for (int step = 0; step < kStepsPerPass; ++step) {
      TM_iFitStep(type, p, layout, points, &merit);
      printf("Cam angle=%+6.4f, XY angle=%6.4f, SX=%.5f, SY=%.5f, r=%.0f\n", p[layout.camera] * kDegreesPerRadian,
             p[layout.xy] * kDegreesPerRadian + 90, p[layout.scale[0]], p[layout.scale[1]], merit);
    }
  }
  // Lambda 0 makes the next step compute the covariance only.
  s_fit.lambda = 0;
  TM_iFitStep(type, p, layout, points, &merit);
  fflush(stdout);
  if (!std::isfinite(merit) || !finiteParameters(p)) {
    UTL_vLogError("Best-fit coordinate transform failed: the point distances are not finite.\n");
    return 1;
  }
  // The mean weighted absolute distance per matched point.
  if (residual) *residual = merit / matched;

  // Every parameter is copied through the layout, so held parameters are stored at their start
  // values of 0 or 1.
  CoordConversion fitted;
  fitted.type = type;
  fitted.cameraAngle = p[layout.camera];
  fitted.xyAngle = p[layout.xy];
  for (int a = 0; a < 3; ++a) {
    fitted.scale[a] = p[layout.scale[a]];
    fitted.offset[a] = p[layout.offset[a]];
    fitted.rippleAmp[a] = p[layout.amp[a]];
    fitted.rippleFreq[a] = p[layout.freq[a]];
    fitted.ripplePhase[a] = p[layout.phase[a]];
  }
  CoordConversion* record = &fitted;
  return TM_iGetSetCoordConversion(slot, &record, TM_COORD_STORE);
}
