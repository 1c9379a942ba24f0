// Focus signal processing: traces to window means, samples, the focus error against a
// point and the correlation with a recorded sweep.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/utl.h"
#include "common/utl_log.h"
#include "imaging/sfio.h"

std::vector<double> g_SfioLutWeights;

namespace {

// The peak code of each window.
constexpr int kPeakCode[SFIO_WINDOWS] = {5, 7, 10, 1, 3, 9, 8, 2, 6, 4};

// The cosine of the angle between two samples; NaN when either is all zero.
double similarity(const FocusSample& a, const FocusSample& b) {
  return SFIO_dDot(a, b) / std::sqrt(SFIO_dDot(b, b) * SFIO_dDot(a, a));
}

// True when a row lay nearer than 1000.
bool nearestSweepSample(double z, FocusSample* values) {
  double limit = 1000;
  bool found = false;
  for (const SfioSweepRow& row : g_SfioSweep) {
    double d = std::fabs(row.position - z);
    if (d < limit) {
      *values = row.values;
      limit = d;
      found = true;
    }
  }
  return found;
}

}  // namespace

FocusSample& FocusSample::operator+=(const FocusSample& o) {
  for (int i = 0; i < SFIO_WINDOWS; ++i) v[i] += o.v[i];
  return *this;
}

FocusSample& FocusSample::operator-=(const FocusSample& o) {
  for (int i = 0; i < SFIO_WINDOWS; ++i) v[i] -= o.v[i];
  return *this;
}

FocusSample& FocusSample::operator/=(double d) {
  for (double& x : v) x /= d;
  return *this;
}

double SFIO_dMaxAbs(const FocusSample& s) {
  double m = 0;
  for (double x : s.v) m = std::max(m, std::fabs(x));
  return m;
}

double SFIO_dMaxMinRatio(const FocusSample& s) {
  auto [lo, hi] = std::minmax_element(std::begin(s.v), std::end(s.v));
  return *hi / *lo;
}

double SFIO_dDot(const FocusSample& a, const FocusSample& b) {
  double sum = 0;
  for (int i = 0; i < SFIO_WINDOWS; ++i) sum += a.v[i] * b.v[i];
  return sum;
}

void SFIO_vWindowMeans(FocusSample* values, const uint16_t* words, int n, int wheelOffset, double windowFraction) {
  *values = FocusSample();
  if (n <= 0 || !words) return;
  double unit = n / 10;
  double half = unit * windowFraction * 0.5;
  // At least one word per window: a narrow fraction would otherwise divide by zero.
  long length = std::max(1L, static_cast<long>(2 * half));
  for (int i = 0; i < SFIO_WINDOWS; ++i) {
    double centre = unit * (i + 0.5 + g_SfioSettings.windowOffset) + wheelOffset;
    // Into 0..n-1 from either side, however large the offsets.
    centre = std::fmod(centre, n);
    if (centre < 0) centre += n;
    long first = static_cast<long>(std::floor(centre - half));
    long sum = 0;
    if (first >= 0 && first + length <= n) {
      for (long k = first; k < first + length; ++k) sum += words[k];
    } else {  // the window wraps round the end of the trace
      for (long k = 0; k < length; ++k) {
        long at = (first + k) % n;
        sum += words[at < 0 ? at + n : at];
      }
    }
    values->v[i] = static_cast<double>(sum) / static_cast<double>(length);
  }
}

int SFIO_iSendTrace(FocusSample* sample, std::vector<uint16_t>* words) {
  std::vector<uint16_t> local;
  std::vector<uint16_t>& w = words ? *words : local;
  std::string reply;
  double start = UTL_dGetSeconds(0);
  int n = 0;
  // A closed board cannot answer: no point in asking again.
  while (g_SfioDevice) {
    n = SFIO_iExchange("SEND_TRACE\r", &reply, &w);
    if (n > 0 || UTL_dGetSeconds(start) >= g_SfioSettings.maxSampleWait) break;
  }
  if (n <= 0) {
    if (SFIO_iIsIdle()) UTL_vLogError("SFIO SEND_TRACE Failed: Sharpwell Focus is idle.\n");
    else UTL_vLogError("SFIO SEND_TRACE Failed: %s\n", reply.c_str());
    return -1;
  }
  if (sample)
    SFIO_vWindowMeans(sample, w.data(), n, g_SfioSettings.wheelOffset, g_SfioSettings.windowFraction);
  return 0;
}

int SFIO_iSample(FocusSample* sample, double threshold, int maxTries, std::vector<uint16_t>* words) {
  FocusSample previous, current;
  for (int t = 0; t < maxTries; ++t) {
    previous = current;
    if (SFIO_iSendTrace(&current, words) < 0) return -1;
    if (t == 0) continue;
    double d = SFIO_dMaxAbs(current - previous);
    if (threshold > d) {
      *sample = (current + previous) / 2;
      return t;
    }
    if (g_LogLevel == 3) UTL_vLogInfo("Sample2: %f exceeds threshold of %f. Resampling.\n", d, threshold);
  }
  *sample = (current + previous) / 2;
  return maxTries;
}

int SFIO_iPeakTest(const FocusSample& s) {
  if (g_SfioSettings.checkThreshold > SFIO_dMaxMinRatio(s)) return 0;
  return kPeakCode[std::max_element(std::begin(s.v), std::end(s.v)) - std::begin(s.v)];
}

double SFIO_dFocusError(const FocusSample& s, const SfioPoint& point) {
  // A point that was never set has no curve: its norm counts as 1, so the error is 0.
  double norm = point.norm >= 1 ? point.norm : 1;
  double e = SFIO_dDot(point.curve, s - point.reference) * point.delta / norm;
  if (g_SfioSettings.checkThreshold > 0) {
    int r = SFIO_iPeakTest(point.reference);
    int q = SFIO_iPeakTest(s);
    if (q > r + 1 && e > 0) return -point.delta;
    if (q < r - 1 && e < 0) return point.delta;
  }
  return e;
}

double SFIO_dLutFind(const FocusSample& s, double* z) {
  double best = -1, position = 0;
  for (const SfioSweepRow& row : g_SfioSweep) {
    double score = similarity(s, row.values);  // NaN for an all-zero row: never the best
    if (score >= best) {
      best = score;
      position = row.position;
    }
  }
  *z = position;
  return best;
}

void SFIO_vNearestSweepSample(double z, FocusSample* values) { nearestSweepSample(z, values); }

double SFIO_dLutMove(const FocusSample& s, double* z) {
  double a = *z;
  double best = -1, shift = 0;
  if (g_SfioLutWeights.size() != g_SfioSweep.size()) g_SfioLutWeights.assign(g_SfioSweep.size(), 1.0);
  FocusSample v;
  bool have = false;
  for (size_t i = 0; i < g_SfioSweep.size(); ++i) {
    have = nearestSweepSample(a + g_SfioSweep[i].position, &v) || have;
    double score = similarity(s, v);
    // Before any row was near, or against an all-zero sample, the weight stays as it is.
    if (have && std::isfinite(score)) g_SfioLutWeights[i] *= score;
    if (g_SfioLutWeights[i] >= best) {
      best = g_SfioLutWeights[i];
      shift = g_SfioSweep[i].position;
    }
  }
  *z = a + shift;
  return best;
}

void SFIO_vPrintSample(const char* label, const FocusSample& values) {
  std::string text = std::string(" ") + label + " = (";
  char number[64];
  for (double x : values.v) {
    snprintf(number, sizeof number, "%f,", x);
    text += number;
  }
  UTL_vLogInfo("%s)\n", text.c_str());
}
