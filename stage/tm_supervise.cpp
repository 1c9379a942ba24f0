// Motor supervision (encoder errors, limit switches, chassis power) and the controller's
// real-time log written as CSV.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "common/cfg.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "stage/tm_internal.h"
#include "stagelib/tm32usb.h"

namespace {

constexpr unsigned kLogCapacity = 0x4000;
constexpr int kLogColumns = 12;
constexpr size_t kMaxDumpName = 64;

const char kPowerLostText[] = "Motion control electronics lost power. Quitting....\n";
const char kDumpSyntax[] = "SYNTAX ERROR: use \"DUMPMOVE,motor,filename\"\n";

// Posts a supervision fault: logged as an error, then sent to the client at once.
void postFault(int code, int kind, const char* text) {
  UTL_vLogError("%s", text);
  COM_iPostStatus(code, kind, text, 1);
}

void limitReached(MotorRecord** motors, int count, MotorRecord* r, bool minimum) {
  char text[TM_MESSAGE_LEN];
  snprintf(text, sizeof text, minimum ? "%s motor stopped at minimum limit.\n" : "%s motor stopped at maximum limit.\n",
           r->name);
  postFault(minimum ? 503 : 504, minimum ? 1 : 2, text);
  // The shut-down that follows stops every motor once more, whatever this stop answers.
  (void)TM_iStop(motors, count);
  IN_vShutdownController(IN_SHUTDOWN_FAILURE, 1, nullptr);
}

// A plain file name for the log folder: letters, digits, "_", "-" and ".", no "..".
bool plainName(const char* name) {
  size_t n = strlen(name);
  if (n == 0 || n > kMaxDumpName || strstr(name, "..")) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// One column of the channel's log; short reads and missing memory leave zeros.
std::unique_ptr<double[]> readColumn(int channel, int column, unsigned count) {
  std::unique_ptr<double[]> values(new (std::nothrow) double[count]());
  if (!values) return nullptr;
  unsigned got = count;
  if (tm_read_rtlog(channel, column, values.get(), &got) != 0) {
    for (unsigned i = 0; i < count; ++i) values[i] = 0;
  }
  return values;
}

// TM_CONTROLLER_LOST_SECONDS, or what RK200_STAGE_LOST_SECONDS (1 to that) asks for a test.
double lostSeconds() {
  const char* text = getenv("RK200_STAGE_LOST_SECONDS");
  if (!text) return TM_CONTROLLER_LOST_SECONDS;
  char* end = nullptr;
  const double v = strtod(text, &end);
  return (end != text && v >= 1 && v <= TM_CONTROLLER_LOST_SECONDS) ? v : TM_CONTROLLER_LOST_SECONDS;
}

constexpr int kLinkAnswering = 0;
constexpr int kLinkGone = 2;

// A stage controller that has not answered since a call failed is asked again. Gone: its
// device went away, or it has not answered for lostSeconds(); one that answers again within
// that is taken up again.
bool controllerGone() {
  if (tm_get_link_state() == kLinkAnswering || tm_probe() == 0) return false;
  if (tm_get_link_state() == kLinkGone) return true;
  return tm_get_silent_seconds() >= lostSeconds();
}

}  // namespace

std::string TM_sLogPath(const char* name) { return std::string(CFG_sGetRootFolder()) + "/log/" + name; }

void TM_vChassisPowerLost() {
  postFault(501, 1, kPowerLostText);
  IN_vShutdownController(IN_SHUTDOWN_POWER_LOST, 1, nullptr);
}

bool TM_bEncoderErrorReaction(MotorRecord* r, const char* site, int reset, bool saveLog) {
  TM_vFormatEncoderError(r, g_TmMessage, site);
  postFault(502, 1, g_TmMessage);
  r->encoderError = 1;
  if (reset) {
    // The wait carries on either way; an encoder the controller did not reset is reported
    // again by the next wait that sees it.
    if (tm_reset_encoder(r->channel) != 0) UTL_vLogError("Unable to reset the encoder of the %s motor.\n", r->name);
    return true;
  }
  if (saveLog) {
    char name[32];
    snprintf(name, sizeof name, "Channel%02d.csv", r->channel);
    TM_iDumpRealTimeLog(r->channel, TM_sLogPath(name).c_str());
  }
  IN_vShutdownController(IN_SHUTDOWN_ENCODER, 1, r);
  return false;
}

void TM_vFormatEncoderError(MotorRecord* record, char* text, const char* site) {
  if (!text) return;
  text[0] = '\0';
  if (!record) return;
  // The text names the last known position: the one read now, or the one before when this
  // read fails as well.
  (void)TM_iReadPositions(&record, 1);
  snprintf(text, TM_MESSAGE_LEN, "Encoder error on %s. Last known pos: %.3f (%s)\n", record->name, record->position,
           site);
}

int TM_iCheckMotorStatus(MotorRecord** motors, int count, int resetEncoder) {
  if (!g_MotorSupervision) return 0;
  // Whatever the chassis type, the library's connection is the one way to the controller.
  if (tm_get_link_state() != kLinkAnswering) {
    if (controllerGone()) {
      TM_vChassisPowerLost();
      return 1;
    }
    // Still silent within the bound: every read would fail without traffic.
    if (tm_get_link_state() != kLinkAnswering) return 0;
  }
  // Its result stays in the records: what is still owed is sent at the next pass.
  (void)TM_iCatchUp();
  int acted = 0;
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (!TM_bLive(r)) continue;
    r->busy = 0;
    // Each record is judged by its own word: a channel that does not answer goes straight
    // to the power check, whose position read fails as well when the chassis is gone.
    int word = 0;
    const bool readOk = tm_read_status(r->channel, &word) == 0;
    if (readOk && word == 0) continue;
    if (readOk && (word & TM_STATUS_ENCODER_ERROR) && g_EncoderCheck && r->encoderCountsPerRev != 0) {
      acted = 1;
      if (!TM_bEncoderErrorReaction(r, "b", resetEncoder, false)) return 1;
    }
    if (readOk && !(r->motorType & TM_TYPE_NO_LIMIT_SUPERVISION)) {
      if ((word & TM_STATUS_LEFT_LIMIT) && r->minLimitSwitch) {
        limitReached(motors, count, r, true);
        return 1;
      }
      if ((word & TM_STATUS_RIGHT_LIMIT) && r->maxLimitSwitch) {
        limitReached(motors, count, r, false);
        return 1;
      }
    }
    // A controller that answers nothing at all (not even "ver") says nothing about the
    // motors' power: the next check, or the command that needs it, finds out more.
    if (g_ChassisType < 101 && ((word & TM_STATUS_RESET_INTERLOCK) || (TM_iReadPositions(&motors[i], 1) != 0 &&
                                                                       !tm_get_silent() && tm_probe() == 0))) {
      TM_vChassisPowerLost();
      return 1;
    }
    if (word & TM_STATUS_BUSY) r->busy = 1;
  }
  // A device that went away during this pass.
  if (tm_get_link_state() == kLinkGone && controllerGone()) {
    TM_vChassisPowerLost();
    return 1;
  }
  return acted;
}

int TM_iCheckEncoderErrors(MotorRecord** motors, int count, int resetEncoder) {
  if (!g_EncoderCheck) return 0;
  // A wait that ended early left the motors short of their targets: a failure as well, after
  // the encoders were looked at.
  int found = TM_iWaitForMotors(motors, count, 0, 0, 0) != 0 ? 1 : 0;
  for (int i = 0; i < count; ++i) {
    MotorRecord* r = motors[i];
    if (!TM_bLive(r) || r->encoderCountsPerRev == 0) continue;
    int word = 0;
    if (tm_read_status(r->channel, &word) != 0 || !(word & TM_STATUS_ENCODER_ERROR)) continue;
    found = 1;
    if (!TM_bEncoderErrorReaction(r, "a", resetEncoder, false)) return 1;
  }
  return found;
}

int TM_iDumpRealTimeLog(int channel, const char* path) {
  FILE* f = fopen(path, "w");
  if (!f) {
    UTL_vLogError("Unable to create real-time log file %s.\n", path);
    snprintf(g_Response.text, sizeof g_Response.text, "Unable to create real-time log file %s.\n", path);
    g_Response.status = -1;
    g_Response.deferred = 0;
    return 0;
  }
  fputs("# time,clock,vel,accel,pos,hw pos,adc sin,adc cos,dac sin,dac cos,state,sw pos,hw-sw\n", f);
  std::unique_ptr<double[]> columns[kLogColumns];
  unsigned n = kLogCapacity;
  UTL_vLogInfo("Reading Column 0\n");
  columns[0].reset(new (std::nothrow) double[kLogCapacity]());
  if (columns[0] && tm_read_rtlog(channel, 1, columns[0].get(), &n) == 0) {
    for (int c = 1; c < kLogColumns; ++c) {
      UTL_vLogInfo("Reading Column %d\n", c);
      columns[c] = readColumn(channel, c + 1, n);
    }
    auto at = [&](int column, unsigned i) { return columns[column] ? columns[column][i] : 0.0; };
    double time = 0, clock = 0;
    for (unsigned i = 0; i < n; ++i) {
      fprintf(f, "%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f,%f\n", time, clock, at(0, i), at(1, i), at(4, i), at(5, i),
              at(6, i) * 3.815e-5, at(7, i) * 3.815e-5, (at(8, i) - 2048) * 0.000439453125,
              (at(9, i) - 2048) * 0.000439453125, at(10, i), at(11, i), at(5, i) - at(11, i));
      time += at(3, i) / 24000000;
      clock += at(2, i) / 384000000;
    }
  }
  fclose(f);
  g_Response.status = 0;
  g_Response.text[0] = '\0';
  g_Response.deferred = g_SyncMode;
  return g_Response.deferred;
}

namespace {

// The file of a client's dump: <root>/log/dumps/<name>.csv, or with "_2", "_3", ... before the
// extension when that name is taken (a dump never replaces a file, the controller's own log
// and calibration records least of all). Created empty and exclusively; empty when none
// could be made.
std::string newDumpFile(const char* name) {
  std::string stem = name;
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".csv") == 0) stem.resize(stem.size() - 4);
  const std::string folder = std::string(CFG_sGetRootFolder()) + "/log/dumps";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (int n = 1; n <= 1000; ++n) {
    std::string path = folder + "/" + stem + (n > 1 ? "_" + std::to_string(n) : "") + ".csv";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    if (errno != EEXIST) break;
  }
  return "";
}

}  // namespace

void TM_iDumpMoveCommand() {
  if (g_KeypadBusy) {
    snprintf(g_Response.text, sizeof g_Response.text, "Stage is in motion (DUMPMOVE).");
    return;
  }
  int motor = 0;
  char name[COM_ARG_LEN] = "";
  if (COM_iGetArgument(g_pCommand, 0, COM_ARG_INT, &motor, nullptr, nullptr, 1) != 0 ||
      COM_iGetArgument(g_pCommand, 1, COM_ARG_TEXT, nullptr, nullptr, name, 1) != 0 || !plainName(name)) {
    snprintf(g_Response.text, sizeof g_Response.text, "%s", kDumpSyntax);
    return;
  }
  std::string path = newDumpFile(name);
  if (path.empty()) {
    UTL_vLogError("Unable to create real-time log file %s.\n", name);
    snprintf(g_Response.text, sizeof g_Response.text, "Unable to create real-time log file %s.\n", name);
    g_Response.status = -1;
    g_Response.deferred = 0;
    return;
  }
  TM_iDumpRealTimeLog(motor, path.c_str());
}
