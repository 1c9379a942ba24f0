// The client's "SFIO_" commands: the board's open, close and raw commands, the measurement
// statistics, the Z sweep, the sample log and the small setters.
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/simusb.h"
#include "imaging/sfio.h"
#include "stage/tm_motor.h"

namespace {

// In the process's working folder.
constexpr const char* kRawFile = "rawSweep.csv";
constexpr const char* kDumpFile = "sfio.txt";
constexpr double kSmallestStep = 0.001;
// Steps of an arriving sweep shorter than the smallest step: only close to where the growth
// beyond |Z| 100 turns a downward sweep, each 2/70 away from the last, a thousand or so
// before double precision has no smaller step.
constexpr double kShrinkingSteps = 10000;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

File create(const std::string& path) { return File(fopen(path.c_str(), "w")); }

void succeed() {
  g_Response.status = 0;
  g_Response.deferred = 0;
}

void refuse(const char* text, bool logged = true) {
  snprintf(g_Response.text, sizeof g_Response.text, "%s", text);
  if (logged) UTL_vLogError("%s", text);
}

int argCount() { return g_pCommand->argCount; }

[[nodiscard]] bool readInt(int index, int* out, int reportMissing = 1) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_INT, out, nullptr, nullptr, reportMissing) == 0;
}
[[nodiscard]] bool readDouble(int index, double* out, int reportMissing = 1) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_DOUBLE, nullptr, out, nullptr, reportMissing) == 0;
}
[[nodiscard]] bool readText(int index, char* out, int reportMissing = 1) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_TEXT, nullptr, nullptr, out, reportMissing) == 0;
}

const char* kZSweepSyntax = "SYNTAX ERROR: use \"SFIO_ZSWEEP,zBegin,zEnd,dz,sweep_id\"\n";

// The sweep's direction, +1 or -1, with dz turned to go that way.
double sweepDirection(double zBegin, double zEnd, double* dz) {
  const double b = zEnd > zBegin ? 1 : -1;
  if (b * *dz < 0) *dz = -*dz;
  return b;
}

// The Z after z on a sweep by dz: beyond |Z| 100 a step grows by 2/70 of the way past 100.
double nextSweepZ(double z, double dz) {
  z += dz;
  if (std::fabs(z) > 100) z += (std::fabs(z) - 100) * 20 / 700;
  return z;
}

// Whether the sweep's steps get from zBegin to zEnd, each finite and on towards the end. A
// downward sweep may not: above 100 + 36 |dz| its step climbs, below -100 its steps shrink
// towards -100 - 34 |dz|, which they never pass; and a step of a huge dz overflows.
bool sweepArrives(double zBegin, double zEnd, double dz) {
  const double b = sweepDirection(zBegin, zEnd, &dz);
  const double most = std::fabs(zEnd - zBegin) / kSmallestStep + kShrinkingSteps;
  double z = zBegin;
  for (double n = 0; b * zEnd > b * z; ++n) {
    const double next = nextSweepZ(z, dz);
    if (!std::isfinite(next) || !(b * (next - z) > 0) || n > most) return false;
    z = next;
  }
  return true;
}

// The Z sweep's steps: zBegin towards zEnd by dz, the steps beyond |Z| 100 growing.
void runZSweep(double zBegin, double zEnd, double dz, const char* id, FILE* raw, File& sweep,
               const std::string& sweepPath) {
  const double b = sweepDirection(zBegin, zEnd, &dz);
  COM_iSendStartMarker();
  double z = zBegin;
  // The loop's first step moves to zBegin again and answers for that move.
  (void)SFIO_vMoveZ(z);
  int progress = 2;
  auto dropSweepFile = [&] {
    sweep.reset();
    std::error_code ec;
    std::filesystem::remove(sweepPath, ec);
  };
  // The client's abort of a Z move (which stopped Z) ends the sweep as any abort does: where
  // Z stands, without its file and without the progress of a finished sweep.
  auto endAborted = [&] {
    COM_vAcceptClientAbort();
    dropSweepFile();
    succeed();
    COM_iSendEndMarker();
  };
  while (std::isfinite(z) && b * zEnd > b * z) {
    if (COM_iAbortRequested()) return endAborted();
    if (std::fabs((zBegin - z) / (zEnd - zBegin)) * 100 + 0.1 > progress) COM_iSendProgress(progress++, nullptr);
    int moved = SFIO_vMoveZ(z);
    FocusSample s;
    std::vector<uint16_t> words;
    // A board that does not take the stale-trace request gives no sample either.
    if ((std::fabs(dz) > kSmallestStep && SFIO_iStaleTrace() < 0) || SFIO_iSample(&s, 150, 10, &words) < 0) {
      dropSweepFile();
      refuse("SEND_TRACE command failed.\n", false);
      COM_iSendEndMarker();
      return;
    }
    if (moved == 0) {
      SFIO_vWriteTraceRow(raw, z, words);
      SFIO_vWriteSampleRow(sweep.get(), z, s);
    }
    z = nextSweepZ(z, dz);
  }
  // The last step's move, or the way back to 0, that an abort cut short: no finished sweep.
  if (COM_iInterrupted()) return endAborted();
  const int back = SFIO_vMoveZ(0);
  if (COM_iInterrupted()) return endAborted();
  COM_iSendProgress(100, nullptr);
  COM_iSendEndMarker();
  UTL_vLogWrite("Z Sweep Command Completed\n", 1);
  sweep.reset();
  // The table holds what the file gave: none when the sweep file could not be written.
  (void)SFIO_iReadSweep(id, 0);
  // The sweep is recorded, but Z is not back where the client expects it.
  if (back != 0) {
    refuse("Unable to position stage (SFIO_ZSWEEP).\n");
    return;
  }
  succeed();
}

}  // namespace

std::string SFIO_sRawCommand(const char* line) {
  std::string text = line ? line : "";
  const char* word = "SFIO_CMD,";
  size_t n = strlen(word);
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.c_str() + i, word, n) == 0) {
      text.erase(i, n);
      break;
    }
  text = SFIO_sTrim(text);
  size_t end = text.rfind(";\\");
  if (end != std::string::npos) text = text.substr(0, end) + "\r" + text.substr(end + 2);
  return text;
}

void SFIO_vOpenCommand() {
  char arg[COM_ARG_LEN] = "";
  if (argCount() == 1 && readText(0, arg, 0) && strcmp(arg, "sim") == 0) SIMUSB_vSelectSimulation();
  if (SFIO_iOpen() != 0) {
    refuse("SFIO_OPEN: Failed to open SFIO device.\n", false);
    return;
  }
  succeed();
}

void SFIO_vCloseCommand() {
  SFIO_close();
  succeed();
}

void SFIO_vInfoCommand() {
  snprintf(g_Response.text, sizeof g_Response.text, "%d,%s", SFIO_iIsOpen(), SFIO_sGetSystemInfo().c_str());
  succeed();
}

void SFIO_vSendCommand() {
  if (SFIO_vNotOpenMessage()) return;
  std::string command = SFIO_sRawCommand(g_pCommand->line);
  UTL_vLogInfo("SFIO request: %s\n", command.c_str());
  // An empty transfer is no command: the board would not answer it, and the client would
  // wait out the whole USB time-out for the same failure.
  if (command.empty()) {
    refuse("Failed to send SFIO command.\n", false);
    return;
  }
  std::string reply;
  std::vector<uint16_t> words;
  if (SFIO_iExchange(command.c_str(), &reply, &words) < 0) {
    refuse("Failed to send SFIO command.\n", false);
    return;
  }
  if (!reply.empty()) UTL_vLogInfo("SFIO response: %s", reply.c_str());
  if (!words.empty()) {
    UTL_vLogInfo("Saving %d word block of data to sfio.txt.\n", static_cast<int>(words.size()));
    if (File dump = create(kDumpFile))
      for (uint16_t w : words) fprintf(dump.get(), "%u\n", static_cast<unsigned>(w));
  }
  succeed();
}

void SFIO_vSetCommand() {
  if (SFIO_vNotOpenMessage()) return;
  int point = 0;
  double dz = 0;
  if (argCount() < 2 || !readInt(0, &point) || !readDouble(1, &dz) || !std::isfinite(dz)) {
    refuse("SYNTAX ERROR: use \"SFIO_SET,pointNum,dz\"\n");
    return;
  }
  if (SFIO_Set(point, dz, 1) == 0) succeed();
}

void SFIO_vMeasureCommand() {
  if (SFIO_vNotOpenMessage()) return;
  int point = 0, count = 0;
  if (argCount() < 1 || !readInt(0, &point) || (argCount() == 2 && !COM_bOptionalArgument(1, &count))) {
    refuse("SYNTAX ERROR: use \"SFIO_MEASURE,pointNum,[count]\"\n");
    return;
  }
  auto it = g_SfioPoints.find(point);
  if (it == g_SfioPoints.end()) {
    char text[128];
    snprintf(text, sizeof text, "ERROR: point %d has not been set.  Use the SFIO_SET command.\n", point);
    refuse(text);
    return;
  }
  if (g_LogLevel >= 1) UTL_vLogInfo("SFIO_maintainCommand: Point %d\n", point);
  // A wait that ended early has stopped the stage and made this command's reply its error;
  // the maintenance's abort check ends it.
  (void)TM_iWaitForMotors(g_StageMotorList, g_StageMotorCount, 0, 0, 0);
  // A measurement the board did not answer is no focus error: the command fails rather than
  // report one.
  const char* failed = "SEND_TRACE command failed.\n";
  if (count <= 0) {
    double e = 0;
    if (SFIO_iMeasure(it->second, &e) != 0) {
      refuse(failed, false);
      return;
    }
    snprintf(g_Response.text, sizeof g_Response.text, "%f", e);
    succeed();
    return;
  }
  std::vector<double> values;
  // Each measurement is an exchange with the board: a long series ends when the client aborts,
  // with the figures of what was measured.
  for (int k = 0; k < count && !(k > 0 && COM_iAbortRequested()); ++k) {
    double e = 0;
    if (SFIO_iMeasure(it->second, &e) != 0) {
      refuse(failed, false);
      return;
    }
    values.push_back(e);
  }
  double sum = 0, lo = values[0], hi = values[0];
  for (double v : values) {
    sum += v;
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  const double measured = static_cast<double>(values.size());
  double avg = sum / measured, squares = 0;
  for (double v : values) squares += (v - avg) * (v - avg);
  snprintf(g_Response.text, sizeof g_Response.text, "avg,%f,min,%f,max,%f,stddev,%f", avg, lo, hi,
           std::sqrt(squares / measured));
  UTL_vLogError("%s", g_Response.text);
  succeed();
}

void SFIO_vMaintainCommand() {
  if (SFIO_vNotOpenMessage()) return;
  int point = 0, maxIterations = 1;
  double moveThreshold = 0;
  bool readable = argCount() >= 1 && readInt(0, &point) && COM_bOptionalArgument(1, &moveThreshold) &&
                  COM_bOptionalArgument(2, &maxIterations);
  // The iteration threshold is the move threshold unless given.
  double iterationThreshold = moveThreshold;
  readable = readable && COM_bOptionalArgument(3, &iterationThreshold);
  if (!readable) {
    refuse(
        "SYNTAX ERROR: use \"SFIO_MAINTAIN,pointNum,[moveThreshold],[maxIterations],[iterationThreshold]\"\n");
    return;
  }
  if (SFIO_Maintain(point, moveThreshold, maxIterations, iterationThreshold, 1) == 0) succeed();
}

void SFIO_vLutFindCommand() {
  char id[COM_ARG_LEN] = "";
  if (!readText(0, id, 0)) snprintf(id, sizeof id, "none");
  // Only a plain name may become a path.
  bool exists = SFIO_bPlainSweepId(id) && UTL_iFileExists(SFIO_sSweepPath(id).c_str());
  snprintf(g_Response.text, sizeof g_Response.text, "%d", exists ? 1 : 0);
  succeed();
}

void SFIO_vReadSweepCommand() {
  char id[COM_ARG_LEN] = "";
  int width = g_SfioSettings.filterWidth;
  if (argCount() < 1 || !readText(0, id) || !SFIO_bPlainSweepId(id)) {
    refuse("SYNTAX ERROR: use \"SFIO_READSWEEP,sweep_id\"\n");
    return;
  }
  if (argCount() == 2 && !COM_bOptionalArgument(1, &width)) {
    refuse("SYNTAX ERROR: use \"SFIO_READSWEEP,sweep_id\"\n");
    return;
  }
  int rows = SFIO_iReadSweep(id, width);
  UTL_vLogWriteF(1, "Read %d samples from %s\n", rows, id);
  succeed();
}

void SFIO_vZSweepCommand() {
  if (SFIO_vNotOpenMessage()) return;
  double zBegin = 0, zEnd = 0, dz = 0;
  char id[COM_ARG_LEN] = "";
  // A step below 0.001 never ends, and neither does a sweep towards an infinite Z.
  if (argCount() < 4 || !readDouble(0, &zBegin) || !readDouble(1, &zEnd) || !readDouble(2, &dz) ||
      !readText(3, id) || !SFIO_bPlainSweepId(id) || !std::isfinite(zBegin) || !std::isfinite(zEnd) ||
      !std::isfinite(dz) || std::fabs(dz) < kSmallestStep) {
    refuse(kZSweepSyntax);
    return;
  }
  // The sweep visits Z from zBegin to zEnd and ends at 0.
  if (!SFIO_bZInTravel(zBegin) || !SFIO_bZInTravel(zEnd) || !SFIO_bZInTravel(0)) {
    refuse("SFIO_ZSWEEP ERROR: the sweep leaves the Z travel.\n");
    return;
  }
  // Nor one whose steps never get to its end.
  if (!sweepArrives(zBegin, zEnd, dz)) {
    refuse(kZSweepSyntax);
    return;
  }
  File raw = create(kRawFile);
  if (!raw) {
    refuse("Unable to open file rawSweep file");
    return;
  }
  std::string sweepPath = SFIO_sSweepPath(id);
  File sweep = create(sweepPath);
  runZSweep(zBegin, zEnd, dz, id, raw.get(), sweep, sweepPath);
}

void SFIO_vSampleCommand() {
  if (SFIO_vNotOpenMessage()) return;
  int count = 20;
  char id[COM_ARG_LEN] = "sfioSample";
  bool readable = true;
  if (argCount() == 2) {
    readable = COM_bOptionalArgument(0, &count);
    // A text that is there always reads; a missing one keeps the default name.
    if (!readText(1, id, 0)) snprintf(id, sizeof id, "sfioSample");
  }
  if (!readable || !SFIO_bPlainSweepId(id)) {
    refuse("SYNTAX ERROR: use \"SFIO_SAMPLE[,count,sample_id]\"\n");
    return;
  }
  File raw = create(kRawFile);
  if (!raw) {
    refuse("Unable to open file rawSweep.csv file");
    return;
  }
  File sweep = create(SFIO_sSweepPath(id));
  double start = UTL_dGetSeconds(0);
  long long n = std::llabs(static_cast<long long>(count));
  for (long long k = 0; k < n; ++k) {
    // The samples taken so far stay in the files when the client aborts.
    if (COM_iAbortRequested()) break;
    // A sample the board did not give ends the log with the error, after the end marker as
    // the sweep's does.
    auto failed = [] {
      refuse("SEND_TRACE command failed.\n", false);
      COM_iSendEndMarker();
    };
    if (count < 0) {
      std::string reply;
      if (SFIO_iExchange("GET_ADC1\r", &reply, nullptr) < 0) return failed();
      fprintf(raw.get(), "%g,%s\n", UTL_dGetSeconds(start), SFIO_sAdcValue(reply).c_str());
      fflush(raw.get());
      continue;
    }
    FocusSample s;
    std::vector<uint16_t> words;
    if (SFIO_iSendTrace(&s, &words) < 0) return failed();
    auto point = g_SfioPoints.find(g_SfioCurrentPoint);
    if (g_SfioCurrentPoint >= 0 && point != g_SfioPoints.end() && sweep)
      fprintf(sweep.get(), "%g,", SFIO_dFocusError(s, point->second));
    double t = UTL_dGetSeconds(start);
    SFIO_vWriteTraceRow(raw.get(), t, words);
    SFIO_vWriteSampleRow(sweep.get(), t, s);
  }
  COM_iSendProgress(100, nullptr);
  COM_iSendEndMarker();
  succeed();
}

void SFIO_vSetNormalizeCommand() {
  int value = 0;
  if (argCount() != 1 || !readInt(0, &value)) {
    refuse("SYNTAX ERROR: use \"SFIO_SET_NORMALIZE,normalize\"\n");
    return;
  }
  g_SfioSettings.normalizeMeasure = value;
  succeed();
}

void SFIO_vSetMoveLimitCommand() {
  double limit = 0;
  if (argCount() == 1 && readDouble(0, &limit, 0)) {
    g_SfioSettings.moveLimit = limit;
  } else {
    snprintf(g_Response.text, sizeof g_Response.text, "\"SFIO_SET_MOVE_LIMIT,limit (%f)\"\n",
             g_SfioSettings.moveLimit);
    UTL_vLogInfo("%s", g_Response.text);
  }
  succeed();
}

void SFIO_vReset() {
  g_SfioSettings = SfioSettings();
  g_SfioSweep.clear();
  g_SfioLutWeights.clear();
  g_SfioDevice = nullptr;
  g_SfioStartCommands.clear();
  g_SfioStopCommands.clear();
  g_SfioIdle = 0;
  g_SfioPoints.clear();
  g_SfioCurrentPoint = -1;
  g_SfioAdcMode = g_SfioWatchMode = g_SfioWindowMode = g_SfioFindFocusMode = 0;
  g_SfioFindFocusPosition = 5.0;
  g_SfioFindFocusScale = 500;
  g_SfioFindFocusLevel = 0;
}
