// The filter commands: moves, filter lists, relative moves, rotation speed, the two service
// routines at the console, filter entries and filter sets.
#include <poll.h>
#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "illumination/flt_filter.h"
#include "illumination/flt_internal.h"
#include "illumination/mt_mirror.h"
#include "stage/tm_motor.h"

using namespace flt;

namespace {

// What a success reply's text may hold: the frame adds the closing backslash.
constexpr size_t kReplyRoom = COM_REPLY_LEN - 3;
constexpr int kSpeedTestCycles = 10000;

void succeed() {
  g_Response.status = 0;
  g_Response.deferred = 0;
}

// Wheels that did not get to their filters. When the client's "X", its leaving or a close
// request ended the wait, the reply says so (the interrupted success becomes that reason as it
// goes out); any other failure is the wheels' own error.
int refuseWheelMove() {
  if (COM_iInterrupted())
    succeed();
  else
    COM_iRefuse(0, "Unable to move filter wheels\n");
  return 1;
}

[[nodiscard]] bool intArgument(int index, int* value) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_INT, value, nullptr, nullptr, 1) == 0;
}

[[nodiscard]] bool doubleArgument(int index, double* value) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_DOUBLE, nullptr, value, nullptr, 1) == 0;
}

[[nodiscard]] bool textArgument(int index, char* value) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_TEXT, nullptr, nullptr, value, 1) == 0;
}

void setReply(const std::string& text) { snprintf(g_Response.text, sizeof g_Response.text, "%s", text.c_str()); }

// Appends piece to text when it still fits a reply.
bool appendFitting(std::string& text, const std::string& piece, size_t reserve) {
  if (text.size() + piece.size() + reserve > kReplyRoom) return false;
  text += piece;
  return true;
}

bool keyWaiting() { return KP_iKeyPressed() != 0; }

bool consoleGone() { return KP_iGetWaitFd() == -1 || UTL_iClosePending(); }

// Waits until a console key is waiting, the console input ends or a close is requested, or
// the client aborts ("X", acknowledged) or leaves: true for the client's end or the close.
bool waitForKeyOrEnd() {
  while (!keyWaiting() && !consoleGone()) {
    if (COM_iCheckClientAbort()) return true;
    int fd = KP_iGetWaitFd();
    // Bytes of an unfinished key sequence wait for the rest a little.
    pollfd p = {fd, POLLIN, 0};
    poll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, fd >= 0 ? 100 : 20);
  }
  return UTL_iClosePending() != 0;
}

std::string setName(const char* file, int setKind, int id, bool* read) {
  char section[64];
  char text[CFG_TEXT_LEN];
  *read = readText(file, FLT_sSetSection(setKind, id, section, sizeof section), "Filter Set Name", text, 0) == 0;
  text[TM_SET_NAME_LEN - 1] = '\0';
  return text;
}

// Largest magnitude a filter value or position may have.
constexpr double kLargestNumber = 1e9;

// A name the INI file keeps as one entry of its blank-separated list and the client reads back
// as one field (white space already made "_").
bool storableName(const std::string& name) {
  return !name.empty() && name.find_first_of(",;\\") == std::string::npos;
}

// One filter entry as it was, to be put back when the new one cannot be stored.
struct FilterEntry {
  std::string name;
  double value1, value2, value3, position;
  void restore(MotorRecord* w, size_t k) const {
    w->stopNames[k] = name;
    w->stopValues1[k] = value1;
    w->stopValues2[k] = value2;
    w->stopValues3[k] = value3;
    w->stopPositions[k] = position;
  }
};

}  // namespace

std::string FLT_sFilterName(const char* given) {
  std::string name;
  for (const char* c = given; *c; ++c) {
    const unsigned char b = static_cast<unsigned char>(*c);
    if (isspace(b)) name += '_';
    else if (b >= 0x20 && b < 0x7f) name += static_cast<char>(b);
  }
  return name;
}

bool FLT_bStorableFilterNumber(double value) { return std::isfinite(value) && std::fabs(value) <= kLargestNumber; }

void FLT_vReportPositions() {
  snprintf(g_Response.text, sizeof g_Response.text, "%d,%d,%d,%d", g_MotorTable.nd->currentStop,
           g_MotorTable.ex->currentStop, g_MotorTable.em->currentStop, g_MotorTable.ep->currentStop);
  succeed();
}

int FLT_iMoveFiltersCommand(MotorRecord* w1, MotorRecord* w2, MotorRecord* w3, MotorRecord* w4, int count) {
  if (count > 4) {
    UTL_vLogError("FLT_iMoveFiltersCommand: too many filter wheels.\n");
    return 1;
  }
  MotorRecord* wheels[4] = {w1, w2, w3, w4};
  int numbers[4] = {0, 0, 0, 0};
  for (int i = 0; i < count; ++i) {
    if (!intArgument(i, &numbers[i])) {
      COM_iRefuse(1, "SYNTAX ERROR: use \"FILT,1,2,3,\"\n");
      return 1;
    }
  }
  // Every number is checked before the first wheel turns, so a bad one moves nothing.
  for (int i = 0; i < count; ++i) {
    if (numbers[i] < 0 || numbers[i] >= wheels[i]->stopCount) {
      COM_iRefuse(1, "%d is an invalid %s filter number.\n", numbers[i], wheels[i]->name);
      return 1;
    }
  }
  for (int i = 0; i < count; ++i) {
    if (FLT_iMoveToFilter(wheels[i], numbers[i]) != 0) return refuseWheelMove();
  }
  // Wheels stopped short of their filters stand on none.
  if (g_SyncMode && TM_iWaitForMotors(wheels, count, g_EncoderCheck, 0, 0) != 0) {
    for (int i = 0; i < count; ++i) wheels[i]->currentStop = -1;
    markFiltersChanged();
    return refuseWheelMove();
  }
  succeed();
  markFiltersChanged();
  return 0;
}

int COM_iReportFilterList(MotorRecord* r, int format) {
  std::string text = std::to_string(r->stopCount);
  char entry[512];
  for (int i = 0; i < r->stopCount && validStop(r, i); ++i) {
    const size_t k = static_cast<size_t>(i);
    const char* name = r->stopNames[k].c_str();
    if (format == 2)
      snprintf(entry, sizeof entry, ",%s,%d,%d,%d", name, static_cast<int>(r->stopValues1[k]),
               static_cast<int>(r->stopValues2[k]), static_cast<int>(r->stopValues3[k]));
    else
      snprintf(entry, sizeof entry, ",%s,%f,%f,%f", name, r->stopValues1[k], r->stopValues2[k], r->stopValues3[k]);
    // Whole entries only, and room for the closing ";".
    if (!appendFitting(text, entry, 1)) break;
  }
  text += ";";
  setReply(text);
  succeed();
  return 0;
}

void FLT_vMoveRelative(MotorRecord* w) {
  double distance = 0;
  // "nan" and "inf" read as doubles but are no distance for the controller.
  if (!doubleArgument(0, &distance) || !std::isfinite(distance)) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"REX, or REM, or RND,dDistance,\"\n");
    return;
  }
  if (TM_iMoveRelative(&w, 1, distance, 1, 0) == 0) succeed();
  else COM_iRefuse(1, "REX,REM,RND: unable to move the requested filter wheel\n");
  // The wheel has left its filter: "F" must not name it any more. A read that fails keeps the
  // position the move left in the record, which names no filter either.
  (void)TM_iReadPositions(&w, 1);
  w->currentStop = -1;
  markFiltersChanged();
}

void FLT_vRotationSpeed() {
  int v = 0;
  if (!intArgument(0, &v)) {
    COM_iRefuse(0, "Provide a new rotation speed with the ROT command.");
    return;
  }
  v = v < 1 ? 1 : v > 100 ? 100 : v;
  const double f = 1 + (v - 1) / 99.0;
  UTL_vLogInfo("Filter rotation speed set to %.1lfX base velocity.\n", f);
  int failed = 0;
  for (int i = 0; i < g_FilterMotorCount; ++i) {
    MotorRecord* w = g_FilterMotorList[i];
    for (int n = 1; n <= 4; ++n) {
      failed |= TM_iWriteVelocity(&w, 1, n, f * w->velocityRamp[n - 1]);
      failed |= TM_iWriteAccel(&w, 1, n, f * w->accelRamp[n - 1]);
    }
  }
  if (failed != 0) COM_iRefuse(1, "Unable to change the filter rotation speed.\n");
  else succeed();
}

void FLT_vTravel() {
  std::string prompt = "\nAxis number (";
  for (int i = 0; i < g_AllMotorCount; ++i) prompt += " " + std::to_string(i + 1) + "=" + g_AllMotorList[i]->name;
  prompt += ")? ";
  UTL_vLogInfo("%s", prompt.c_str());
  int axis = 1;
  if (readConsoleInt(&axis) != 0) axis = 1;
  if (axis < 1 || axis > g_AllMotorCount) return;
  MotorRecord* motor = g_AllMotorList[axis - 1];
  UTL_vLogInfo("\nTravel distance (full travel=%.1f)? ", motor->fullTravel);
  double distance = 0;
  if (readConsoleDouble(&distance) != 0) return;
  UTL_vLogInfo("\n");
  if (TM_iMoveRelative(&motor, 1, distance, 0, 0) != 0) UTL_vLogError("Unable to move the %s motor.\n", motor->name);
  UTL_vLogError("NOTE: motor coordinates now invalid.\n");
  UTL_vLogError("Restart the controller SW to revalidate.\n");
}

void FLT_vSpeedTest() {
  if (g_pCommand->argCount < 1) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"FILTSPDTST, iFilterMotorID, [iCycleIncrement=1, iNumTestCycles=infinite]\"\n");
    return;
  }
  int id = -1;
  if (!intArgument(0, &id) || id < 0 || id >= g_FilterMotorCount) {
    COM_iRefuse(1, "Unable to determine motor ID for FILTSPDTEST command.");
    return;
  }
  int increment = 1;
  if (!intArgument(1, &increment)) {
    increment = 1;
    UTL_vLogInfo("FILTSPDTEST: Using default value for test cycle filter index increment.\n");
  }
  int cyclesWanted = kSpeedTestCycles;
  const bool counted = intArgument(2, &cyclesWanted);
  if (!counted) {
    cyclesWanted = kSpeedTestCycles;
    UTL_vLogInfo("FILTSPDTEST: Using default value for number of test cylces.\n");
  }
  MotorRecord* w = g_FilterMotorList[id];
  if (w->motionSource != 1) {
    COM_iRefuse(1, "Use the %s command with motorized wheels.", w->name);
    return;
  }
  // In 64 bits: the smallest int has no negative.
  if (increment >= w->stopCount || -static_cast<int64_t>(increment) >= w->stopCount) {
    COM_iRefuse(1, "%d is an invalid test cycle increment value.", increment);
    return;
  }
  int sign = 1;
  if (increment < 0) {
    sign = -1;
    increment = -increment;
  }
  UTL_vLogWriteF(1, "Beginning filter test on %d motor - \n", id);
  UTL_vLogWriteF(1, "Incrementing %d filter positions each cycle\n", increment);
  UTL_vLogWriteF(1, "Change direction is %s\n", "on");
  UTL_vLogWriteF(1, "%d test cycles requested\n", cyclesWanted);
  UTL_vLogInfo("Moving to %s filter position 0 to start test...\n", w->name);
  // A move whose wait the client's abort cut short ends the test as that abort does, below.
  if (FLT_iMoveWheel(w, 0, g_SyncMode, 1, 0) != 0 && !COM_iInterrupted()) {
    COM_iRefuse(0, "FILTSPDTST: Unable to move the %s filter wheel to zero position.", w->name);
    return;
  }
  const double t0 = UTL_dGetSeconds(0);
  int target = 1;
  int cycles = 0;
  // The test ends on a console key, a close request, and the client's "X" (acknowledged) or
  // its leaving. The end of console input ends it too, except for cycles the client counted
  // in sync mode, which run without a console.
  while (!keyWaiting() && ((counted && g_SyncMode) || !consoleGone()) &&
         !COM_iCheckClientAbort() && cycles < cyclesWanted) {
    if (FLT_iMoveWheel(w, target, g_SyncMode, 0, 0) != 0) {
      if (!COM_iInterrupted()) COM_iRefuse(0, "FILTSPDTST: Test aborted unable to move the %s motor.", w->name);
      break;
    }
    if (!g_SyncMode) {
      // Without sync mode the target never changes: the wheel stays until a key comes.
      if (waitForKeyOrEnd()) break;
      continue;
    }
    // A wait that ended early ends the test: no further move is sent.
    if (TM_iWaitForMotors(&w, 1, g_EncoderCheck, 0, 0) != 0) break;
    increment *= sign;
    target += increment;
    if (target < 0) target += w->stopCount;
    else if (target > w->stopCount - 1) target -= w->stopCount;
    ++cycles;
  }
  // The client's abort ends the test as a key does, also when it cut a wheel's wait short: the
  // test's success. A controller that stopped answering still makes the reply its error.
  COM_vAcceptClientAbort();
  // However the test ends, the wheel rests on the filter it is read back at, or on none: a move
  // cut short, or one the test did not wait for, may have left it between two.
  if (TM_iEndMotionEarly(&w, 1, 0) != 0)
    UTL_vLogError("FILTSPDTST: the %s filter wheel was not seen to stop.\n", w->name);
  FLT_vRecordStandingStops(&w, 1);
  const double elapsed = UTL_dGetSeconds(t0);
  UTL_vLogWriteF(1, "Time: %.1f Cycles: %d Freq: %.2f\n", elapsed, cycles, elapsed > 0 ? cycles / elapsed : 0.0);
  g_Response.status = 0;
  g_Response.deferred = 0;
}

int FLT_vSetFilterCommand() {
  char turret[COM_ARG_LEN];
  char name[COM_ARG_LEN];
  int stop = 0;
  double values[3] = {0, 0, 0};
  if (g_pCommand->argCount < 6 || !textArgument(0, turret) || !intArgument(1, &stop) || !textArgument(2, name) ||
      !doubleArgument(3, &values[0]) || !doubleArgument(4, &values[1]) || !doubleArgument(5, &values[2]))
    return COM_iRefuse(1, "SYNTAX_ERROR: use \"SET_FILTER,Turret,pos,name,val1,val2,val3,[stop]\"\n");
  if (strcasecmp(turret, "MT") == 0) return MT_iSetFilterCommand();
  static const struct {
    const char* word;
    int kind;
  } kTurrets[] = {{"EP", kEp}, {"EX", kEx}, {"EM", kEm}, {"ND", kNd}};
  int kind = -1;
  for (const auto& t : kTurrets)
    if (strcasecmp(turret, t.word) == 0) kind = t.kind;
  if (kind < 0)
    return COM_iRefuse(1, "SYNTAX_ERROR: invalid turret (%s)\"SET_FILTER,Turret,pos,name,val1,val2,val3,[stop]\"\n", turret);
  MotorRecord* w = wheel(kind);
  if (!validStop(w, stop)) return COM_iRefuse(1, "SYNTAX_ERROR: invalid stop %d max(%d)\n", stop, w->stopCount);

  // What cannot be stored and read back is refused: a name with nothing printable or one the
  // command line would cut, and numbers that are no numbers or beyond any wheel.
  const char* syntax = "SYNTAX_ERROR: use \"SET_FILTER,Turret,pos,name,val1,val2,val3,[stop]\"\n";
  const std::string cleaned = FLT_sFilterName(name);
  if (!storableName(cleaned)) return COM_iRefuse(1, "%s", syntax);
  for (double v : values)
    if (!FLT_bStorableFilterNumber(v)) return COM_iRefuse(1, "%s", syntax);
  double position = 0;
  const bool newPosition = g_pCommand->argCount > 6 && doubleArgument(6, &position);
  if (COM_bArgumentBeyondRange(g_pCommand, 6, COM_ARG_DOUBLE) || (newPosition && !FLT_bStorableFilterNumber(position)))
    return COM_iRefuse(1, "%s", syntax);

  const size_t k = static_cast<size_t>(stop);
  FilterEntry old{w->stopNames[k], w->stopValues1[k], w->stopValues2[k], w->stopValues3[k], w->stopPositions[k]};
  w->stopNames[k] = cleaned;
  w->stopValues1[k] = values[0];
  w->stopValues2[k] = values[1];
  w->stopValues3[k] = values[2];
  // The client names the position as the file holds it; the table holds it with the offset.
  if (newPosition) w->stopPositions[k] = position + w->homeOffset;
  if (!FLT_bStopValuesFit(w, 1)) {
    old.restore(w, k);
    return COM_iRefuse(1, "%s", syntax);
  }

  char file[CFG_PATH_LEN];
  std::string section = activeSetSection(kind);
  if (CFG_iGetConfigFileName(file, sizeof file) != 0 || FLT_iWriteStopValues(w, file, section.c_str(), 1) != 0) {
    // The table keeps what the file holds.
    old.restore(w, k);
    return COM_iRefuse(1, "ERROR: Error writing stop values.\n");
  }
  // The wheel stays where it stands: a stop moved away from it (or onto it) changes the filter
  // it is on, and a later move measured from the old record would miss its filter.
  if (newPosition) FLT_vRecordStandingStops(&w, 1);
  return 0;
}

void FLT_vGetFilterSetInfo() {
  char file[CFG_PATH_LEN];
  if (CFG_iGetConfigFileName(file, sizeof file) != 0) {
    COM_iRefuse(0, "Unable to open configuration file.\n");
    return;
  }
  static const char* const kLabels[3] = {"EX", "EM", "EP"};
  std::string text = "1";
  for (int s = 0; s < 3; ++s) {
    const int count = g_setCounts[s];
    if (count <= 1) {
      appendFitting(text, ",0", 0);
      continue;
    }
    bool read = false;
    std::string name = setName(file, s, 0, &read);
    std::string part =
        "," + std::to_string(count) + "," + std::to_string(g_ActiveFilterSetIds[s]) + "," + (read ? name : "Standard");
    if (!appendFitting(text, part, 0)) break;
    for (int n = 1; n < count; ++n) {
      name = setName(file, s, n, &read);
      std::string entry = read ? "," + name : "," + std::string(kLabels[s]) + " Set " + std::to_string(n);
      if (!appendFitting(text, entry, 0)) break;
    }
  }
  setReply(text);
  UTL_vLogInfo("%s\n", g_Response.text);
  succeed();
}

void FLT_vGetActiveFilterSets() {
  snprintf(g_Response.text, sizeof g_Response.text, "%d,%d,%d", g_ActiveFilterSetIds[0], g_ActiveFilterSetIds[1],
           g_ActiveFilterSetIds[2]);
  UTL_vLogInfo("%s\n", g_Response.text);
  succeed();
}

void FLT_vSetActiveFilterSets() {
  if (g_pCommand->argCount < 3) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"SET_ACTV_FILT_SET, ExFiltSetID, EmFiltSetID, EPFilterSetID\"\n");
    return;
  }
  static const char* const kWhat[3] = {"excitation", "emission", "eyepiece"};
  int ids[3] = {-1, -1, -1};
  for (int s = 0; s < 3; ++s) {
    if (!intArgument(s, &ids[s])) {
      COM_iRefuse(1, "SNYTAX ERROR: unable to parse the %s filter set ID.\n", kWhat[s]);
      return;
    }
    if (ids[s] < -1 || ids[s] >= g_setCounts[s]) {
      COM_iRefuse(1, "VALIDATION ERROR: the requested %s filter set ID (%d) is out of range.\n", kWhat[s], ids[s]);
      return;
    }
  }
  const bool failed = FLT_iActivateFilterSet(ids[0], ids[1], ids[2]) < 0;
  // A failed activation may have replaced a table all the same: the wheels go to filter 1 of
  // the tables they now hold, so that "F", the filter lists and the wheels agree. A set names
  // the filters that sit in the wheel, which a wheel that could not turn does not change: the
  // set stays in use and stored, and the wheel reads as off its filters ("F" -1) until a move
  // gets it onto one.
  if (ids[0] != -1 || ids[1] != -1 || ids[2] != -1) {
    if (FLT_vRestartWheel(g_MotorTable.ex, 1, 0, 1) != 0)
      UTL_vLogError("The %s filter wheel did not reach filter 1 of its new set.\n", g_MotorTable.ex->name);
    if (FLT_vRestartWheel(g_MotorTable.em, 1, 1, 0) != 0)
      UTL_vLogError("The %s filter wheel did not reach filter 1 of its new set.\n", g_MotorTable.em->name);
  }
  if (failed) {
    COM_iRefuse(1, "ERROR: unable to activate the requested filter set(s) (%d,%d)\n", ids[0], ids[1]);
    return;
  }
  FLT_vGetActiveFilterSets();
}
