// Focus-board calibrations (wheel and window offsets) and the console displays that show
// the board's live values while the controller is idle.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "imaging/sfio.h"

int g_SfioAdcMode = 0;
int g_SfioWatchMode = 0;
int g_SfioWindowMode = 0;
int g_SfioFindFocusMode = 0;
double g_SfioFindFocusPosition = 5.0;
double g_SfioFindFocusScale = 500;
double g_SfioFindFocusLevel = 0;

namespace {

// The order in which the windows come into focus when "Window Offset" is right.
constexpr int kDisplayOrder[SFIO_WINDOWS] = {3, 7, 4, 9, 0, 8, 1, 6, 5, 2};
constexpr int kBars = 60;
constexpr double kLastPosition = 8.999;  // the interpolation needs a next window
// While a display is on the idle loop comes round at least this often for it: twice a
// second, in step with the idle loop's own half-second chores, so the display adds almost
// no passes.
constexpr double kDisplayPeriod = 0.5;

void succeed() {
  g_Response.status = 0;
  g_Response.deferred = 0;
}

void printAdc() {
  std::string reply;
  if (SFIO_iExchange("GET_ADC1\r", &reply, nullptr) >= 0) printf("%10s  ", SFIO_sAdcValue(reply).c_str());
}

void printWatch() {
  FocusSample s;
  if (SFIO_iSendTrace(&s, nullptr) < 0) {
    printf("error reading sfio board");
    return;
  }
  double z = 0;
  double score = SFIO_dLutFind(s, &z);
  printf("%9.2f %6.3f          ", z, score);
  printf(" ; %6.2f", SFIO_dFocusError(s, g_SfioPoints[0]));
  printf(" ; %6d", SFIO_iPeakTest(s));
  printf(" ; %6.2f", SFIO_dMaxMinRatio(s));
}

void printWindows() {
  FocusSample s;
  if (SFIO_iSendTrace(&s, nullptr) < 0) {
    printf("read err %d", -1);
    return;
  }
  int v = g_SfioWindowMode;
  if (v >= 1 && v <= SFIO_WINDOWS) {
    printf("%d: %6.0f                          ", v, s[v - 1]);
    return;
  }
  for (int w : kDisplayOrder) printf("%6.0f,", s[w]);
}

void printFindFocus() {
  FocusSample s;
  if (SFIO_iSendTrace(&s, nullptr) < 0) {
    printf("read err %d", -1);
    return;
  }
  double e = 1000;
  auto point = g_SfioPoints.find(g_SfioCurrentPoint);
  if (g_SfioCurrentPoint >= 0 && point != g_SfioPoints.end()) e = SFIO_dFocusError(s, point->second);
  double position = std::fmin(std::fmax(g_SfioFindFocusPosition, 0.0), kLastPosition);
  int h = static_cast<int>(position);
  double f = position - h;
  double value = (1 - f) * s[kDisplayOrder[h]] + f * s[kDisplayOrder[h + 1]];
  if (std::isfinite(value))
    while (value > g_SfioFindFocusScale) g_SfioFindFocusScale *= 2;
  g_SfioFindFocusLevel = value / g_SfioFindFocusScale;
  int bars = static_cast<int>(std::clamp(g_SfioFindFocusLevel * kBars, 0.0, static_cast<double>(kBars)));
  if (g_SfioFindFocusMode <= 1 && g_LogLevel < 1) return;
  if (g_SfioCurrentPoint < 0) printf("%6.0f: ", s[5]);
  else if (bars < 1) printf("------: ");
  else printf("%6.0f: ", e);
  printf("%s", (std::string(static_cast<size_t>(bars), '=') + std::string(static_cast<size_t>(kBars - bars), ' ')).c_str());
}

// The display modes' optional arguments: one given as a number beyond its type's range is
// refused with the command's syntax (false), and no mode changes.
[[nodiscard]] bool optionalInt(int index, int* out, const char* syntax) {
  if (COM_bOptionalArgument(index, out)) return true;
  COM_iRefuse(1, "%s", syntax);
  return false;
}

}  // namespace

bool SFIO_bWheelOffset(const std::vector<uint16_t>& words, int* offset) {
  long n = static_cast<long>(words.size());
  long seg = n / 10;
  std::vector<long> centres;
  for (long k = 0; k < 10 && seg > 0; ++k) {
    const uint16_t* w = words.data() + k * seg;
    auto [lo, hi] = std::minmax_element(w, w + seg);
    double mid = (static_cast<double>(*lo) + *hi) / 2;
    // The pulse's rising edge: the first word above mid after a word below it.
    long j = seg;
    long below = 0;
    while (below < seg && !(w[below] < mid)) ++below;
    for (long i = below + 1; i < seg; ++i)
      if (w[i] > mid) {
        j = i;
        break;
      }
    // Its falling edge, which may lie in the next segment or wrap round.
    long e = 2 * seg;
    for (long i = j + 3; i < 2 * seg; ++i)
      if (words[static_cast<size_t>((k * seg + i) % n)] < mid) {
        e = i;
        break;
      }
    // A segment without a rising edge has no pulse to centre on.
    if (j > 0 && j < seg && e < 2 * seg) centres.push_back((j + e) / 2);
  }
  if (centres.empty()) return false;
  std::sort(centres.begin(), centres.end());
  *offset = static_cast<int>(centres[centres.size() / 2] - seg / 2);
  return true;
}

int SFIO_iBestWindowOffset(const double peaks[SFIO_WINDOWS], int scores[SFIO_WINDOWS]) {
  int best = 0;
  for (int d = 0; d < SFIO_WINDOWS; ++d) {
    scores[d] = 0;
    for (int k = 0; k + 1 < SFIO_WINDOWS; ++k)
      if (peaks[(kDisplayOrder[k] + d) % SFIO_WINDOWS] >= peaks[(kDisplayOrder[k + 1] + d) % SFIO_WINDOWS]) ++scores[d];
    if (scores[d] > scores[best]) best = d;
  }
  return best;
}

int SFIO_iScoreOffsets(int range) {
  int saved = g_SfioSettings.windowOffset;
  g_SfioSettings.windowOffset = 0;
  // Fifty steps over the range, at least one unit each (a small range gave a step of 0).
  long long r = range;
  long long step = std::max(1LL, 2 * r / 50);
  double best[SFIO_WINDOWS] = {}, peaks[SFIO_WINDOWS] = {};
  peaks[0] = static_cast<double>(-r);
  // A peak from a Z the stage did not reach, or from a trace the board did not give, would be
  // taken for the windows' order: the scoring gives up instead (-1, refused by the caller).
  auto giveUp = [&] {
    UTL_vLogError("SFIO: the window offset could not be scored (Z move or trace failed).\n");
    g_SfioSettings.windowOffset = saved;
    return -1;
  };
  for (long long z = -r; z <= r; z += step) {
    if (SFIO_vMoveZ(static_cast<double>(z)) != 0) return giveUp();
    FocusSample s;
    if (SFIO_iSample(&s, 150, 30, nullptr) < 0) return giveUp();
    for (int i = 0; i < SFIO_WINDOWS; ++i)
      if (s[i] > best[i]) {
        best[i] = s[i];
        peaks[i] = static_cast<double>(z);
      }
  }
  if (SFIO_vMoveZ(0) != 0) return giveUp();
  int scores[SFIO_WINDOWS];
  int offset = SFIO_iBestWindowOffset(peaks, scores);
  std::string text = "Scores: (";
  for (int s : scores) text += std::to_string(s) + ",";
  UTL_vLogInfo("%s) Best Offset: %d\n", text.c_str(), offset);
  g_SfioSettings.windowOffset = saved;
  return offset;
}

void SFIO_vCalibrateWheelCommand() {
  if (SFIO_vNotOpenMessage()) return;
  std::vector<uint16_t> words;
  if (SFIO_iSendTrace(nullptr, &words) < 0) return;
  int offset = 0;
  if (!SFIO_bWheelOffset(words, &offset)) {
    snprintf(g_Response.text, sizeof g_Response.text, "Unable to find center");
    UTL_vLogError("%s", g_Response.text);
    return;
  }
  UTL_vLogInfo("Window Offset %d\n", offset);
  // Only the file changes: the value takes effect when the settings are next read.
  if (SFIO_iWriteWheelOffset(offset) != 0) {
    snprintf(g_Response.text, sizeof g_Response.text, "ERROR: Error writing the wheel offset.\n");
    UTL_vLogError("%s", g_Response.text);
    return;
  }
  succeed();
}

void SFIO_SetWindowOffset() {
  if (SFIO_vNotOpenMessage()) return;
  int offset = 0;
  if (g_pCommand->argCount != 1 || COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &offset, nullptr, nullptr, 1) != 0) {
    snprintf(g_Response.text, sizeof g_Response.text, "SYNTAX ERROR: use \"SFIO_SetWindowOffset,offset\"\n");
    UTL_vLogError("%s", g_Response.text);
    return;
  }
  // An offset above 10 is the range of a Z search from -offset to offset.
  if (offset > 10 && (!SFIO_bZInTravel(-static_cast<double>(offset)) || !SFIO_bZInTravel(offset))) {
    snprintf(g_Response.text, sizeof g_Response.text, "ERROR: the search range %d leaves the Z travel.\n", offset);
    UTL_vLogError("%s", g_Response.text);
    return;
  }
  if (offset > 10) offset = SFIO_iScoreOffsets(offset);
  if (offset < 0 || offset > 9) {
    snprintf(g_Response.text, sizeof g_Response.text, "ERROR: window offset should be 0 < offset < %d.\n", 10);
    UTL_vLogError("%s", g_Response.text);
    return;
  }
  // The offset in use stays what the file holds.
  if (SFIO_iWriteWindowOffset(offset) != 0) {
    snprintf(g_Response.text, sizeof g_Response.text, "ERROR: Error writing the window offset.\n");
    UTL_vLogError("%s", g_Response.text);
    return;
  }
  g_SfioSettings.windowOffset = offset;
  succeed();
}

void SFIO_vMonitor() {
  if (!g_SfioDevice) return;
  if (g_SfioAdcMode) printAdc();
  else if (g_SfioWatchMode) printWatch();
  else if (g_SfioWindowMode) printWindows();
  else if (g_SfioFindFocusMode) printFindFocus();
  else return;
  // The next pass overwrites the line.
  fputc('\r', stdout);
  fflush(stdout);
  MAIN_vWakeBy(kDisplayPeriod);
}

void SFIO_watch() {
  if (SFIO_vNotOpenMessage()) return;
  int on = 1;
  if (!optionalInt(0, &on, "SYNTAX ERROR: use \"SFIO_WATCH[,on]\"\n")) return;
  g_SfioWatchMode = on;
  UTL_vLogInfo("SFIO_watch %s\n", on ? "enabled" : "disabled");
  succeed();
}

void SFIO_WatchADC() {
  if (SFIO_vNotOpenMessage()) return;
  const char* syntax = "SYNTAX ERROR: use \"SFIO_WATCHADC[,on[,window]]\"\n";
  int on = 1, window = 0;
  if (!optionalInt(0, &on, syntax) || !optionalInt(1, &window, syntax)) return;
  int set = on;
  if (g_pCommand->argCount < 2) {
    g_SfioAdcMode = on;
    g_SfioWindowMode = 0;
  } else {
    g_SfioWindowMode = window;
    g_SfioAdcMode = 0;
    set = window;
  }
  UTL_vLogInfo("SFIO_WatchADC %s\n", set ? "enabled" : "disabled");
  succeed();
}

void SFIO_FindFocus() {
  if (SFIO_vNotOpenMessage()) return;
  const char* syntax = "SYNTAX ERROR: use \"SFIO_FINDFOCUS[,mode[,position]]\"\n";
  int mode = 1;
  double position = 5;
  if (!optionalInt(0, &mode, syntax)) return;
  if (!COM_bOptionalArgument(1, &position)) {
    COM_iRefuse(1, "%s", syntax);
    return;
  }
  // Within the display order: the interpolation reads the next window too.
  g_SfioFindFocusPosition = std::fmin(std::fmax(position, 0.0), kLastPosition);
  g_SfioFindFocusScale = 4096;
  g_SfioFindFocusMode = mode;
  g_SfioWatchMode = g_SfioWindowMode = g_SfioAdcMode = 0;
  UTL_vLogInfo("SFIO_FindFocus %s\n", mode ? "enabled" : "disabled");
  succeed();
}

void SFIO_vFocusValueCommand() {
  if (SFIO_vNotOpenMessage()) return;
  snprintf(g_Response.text, sizeof g_Response.text, "%.1f", g_SfioFindFocusLevel * 100);
  succeed();
}
