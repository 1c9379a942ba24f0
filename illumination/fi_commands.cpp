// The illuminator's client commands and its console calibrations.
#include <strings.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/cfg.h"
#include "common/config_section.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "controller/kp_console.h"
#include "controller/utl_display.h"
#include "illumination/fi_internal.h"
#include "illumination/fi_motors.h"

namespace {

// FI_vCalibrateMotor's loop stops on this key or on ESC, and only this key makes it return 0.
constexpr int kEnter = '\r';
// One text for the commands that refuse, and for the Tirf Z calibration that logs, when there is
// no illuminator.
constexpr char kNotAvailable[] = "FI Module not available.\n";

// Every type of 0 or below means no illuminator, whatever object an earlier start left.
bool noFi() { return g_FiType <= 0 || !g_FI; }

// Motor type ids run from 1 to FI_MOTOR_TYPES, so a fixed value of 0 can stand for "take the type
// from the command".
bool validType(int type) { return type >= 1 && type <= FI_MOTOR_TYPES; }

// The text is formatted into g_Response.text, cut at its size, and status 0 marks the reply as a
// success. The attribute lets the compiler check each call's format against its arguments.
void success(const char* format, ...) __attribute__((format(printf, 1, 2)));
void success(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_Response.text, sizeof g_Response.text, format, ap);
  va_end(ap);
  g_Response.status = 0;
}

// Each wrapper reads argument index as one kind and passes null for the outputs of the other
// kinds. It is true only when COM_iGetArgument returns 0, and nodiscard keeps a failed parse from
// going unchecked.
[[nodiscard]] bool argInt(int index, int* out, int reportMissing = 1) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_INT, out, nullptr, nullptr, reportMissing) == 0;
}
[[nodiscard]] bool argDouble(int index, double* out) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_DOUBLE, nullptr, out, nullptr, 1) == 0;
}
[[nodiscard]] bool argText(int index, char* out) {
  return COM_iGetArgument(g_pCommand, index, COM_ARG_TEXT, nullptr, nullptr, out, 1) == 0;
}

// Formats detail into the format's %s within one reply-sized buffer, then posts it under code 502
// with the reply set. When the move wait was interrupted, FI_vPostAndShutDown only answers and
// logs, and the controller goes on.
void postAndShutDown(const char* format, const char* detail) {
  char text[COM_REPLY_LEN];
  snprintf(text, sizeof text, format, detail);
  FI_vPostAndShutDown(502, text, true);
}

// '-' counts as yes along with either case of 'y'; any other key declines.
bool confirmed(int key) { return key == 'y' || key == 'Y' || key == '-'; }

// A move outside the limits, or one the controller refused, is answered with the move's text;
// the other failures are encoder errors.
bool answeredFailure(int rc) { return rc == 2 || rc == FI::kMoveRefused; }

// Serves both TIRF depth commands; without an illuminator they succeed with "0.0" instead of
// refusing. A relative move adds x to the current position: at 10.0 with x = -2.5, the target is
// 7.5.
void tirfDepth(bool relative) {
  if (noFi()) {
    success("0.0");
    return;
  }
  double x = 0;
  if (!argDouble(0, &x)) {
    COM_iRefuse(0, relative ? "SYNTAX ERROR: use \"MOVE_TIRF_DEPTH_REL,POS\"\n"
                            : "SYNTAX ERROR: use \"SET_TIRF_DEPTH,POS\"\n");
    return;
  }
  try {
    double target = relative ? g_FI->getTirfPosition(nullptr) + x : x;
    // moveTirf has already written its refusal for a failed move, so returning keeps that reply.
    // On success the reply is the position read back after the wait, not the target.
    if (g_FI->moveTirf(target, true) != 0) return;
    success("%.3f", g_FI->getTirfPosition(nullptr));
  } catch (const std::exception&) {
    FI_vPostAndShutDown(502, "Unable to position FI (TIRF) due to encoder error.\n", true);
  }
}

// The new homing position of a half-wave plate whose raw position moved by d, kept within
// one turn of W = twice its range.
double wrappedHomingPosition(const FullStepMotorConfig& c, int d) {
  // Example: a range of 0..90 gives W = 180, and homing 10 moved by d = 30 gives -20, wrapped to
  // 160. At most one turn is added or taken away.
  double h = c.homingPosition - d;
  double w = 2 * (c.maxPosition - c.minPosition);
  if (h < 0) h += w;
  if (h > w) h -= w;
  return h;
}

// A limit a motor's 32-bit step position holds, LMC overshoot included: the ends written to the
// controller must be ones the motor can reach.
bool limitHoldable(const FullStepMotorConfig& c, double limit) {
  // With zero steps or zero distance per revolution no step count can be computed, so no limit is
  // holdable.
  if (c.stepsPerRev == 0 || c.distPerRev == 0) return false;
  const double steps = c.stepsPerRev * limit / c.distPerRev;
  const double overshoot = std::fabs(c.stepsPerRev * c.lmcValue / c.distPerRev);
  // Example: with 200 steps and 1 unit per revolution, limit 10,000,000 is 2e9 steps, holdable
  // with no overshoot; 11,000,000 gives 2.2e9, past INT32_MAX. isfinite turns away infinite or NaN
  // step counts.
  return std::isfinite(steps) && std::fabs(steps) + overshoot < INT32_MAX;
}

// A limit as "save" writes it: whole numbers as before, anything else so that it reads back
// exactly (an integer cast would move a fractional limit).
std::string limitText(double value) {
  char text[40];
  // Example: 25.0 is written "25", while 25.5 and 1e12 (whole but past int) are written with
  // %.17g, which reads back as the same double.
  if (value == std::trunc(value) && value >= INT_MIN && value <= INT_MAX)
    snprintf(text, sizeof text, "%d", static_cast<int>(value));
  else
    snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

// When the command fixes the motor type, fixed names it and the position is argument 0. With fixed
// 0, the type is argument 0, checked by validType, and the position is argument 1.
void FI_vMoveMotor(int fixed) {
  if (noFi()) {
    COM_iRefuse(0, "%s", kNotAvailable);
    return;
  }
  const char* syntax = "SYNTAX ERROR: use \"MOVE_MOTOR,TYPE ID,POS\"\n";
  int type = fixed;
  int positionArg = 0;
  if (fixed == 0) {
    if (!argInt(0, &type)) {
      COM_iRefuse(0, "%s", syntax);
      return;
    }
    if (!validType(type)) {
      COM_iRefuse(0, "MOVE_MOTOR: (%d) is an invalid motor type id.\n", type);
      return;
    }
    positionArg = 1;
  }
  double position = 0;
  if (!argDouble(positionArg, &position)) {
    COM_iRefuse(0, "%s", syntax);
    return;
  }
  try {
    // moveMotor has already answered any failure it returns. The reply is the position read back
    // in client units, rounded by %.0f, and -1 when the position is unknown.
    if (g_FI->moveMotor(type, position, true) != 0) return;
    success("%.0f", g_FI->getPosition(type));
  } catch (const std::exception&) {
    postAndShutDown("Unable to position Motor (%s) due to encoder error.\n", FI_pcMotorName(type));
  }
}

// Answers position, minimum and maximum in client units. getMinPosition and getMaxPosition give
// real limits only for the TIRF and Tirf Z motors, and 0 with 100 or 1 for the others.
void FI_vMotorInfo(int fixed) {
  if (noFi()) {
    COM_iRefuse(0, "%s", kNotAvailable);
    return;
  }
  int type = fixed;
  if (fixed == 0 && !argInt(0, &type)) {
    COM_iRefuse(0, "SYNTAX ERROR: use \"FI_MOTOR_INFO,MOTOR\"\n");
    return;
  }
  success("%f,%f,%f", g_FI->getPosition(type), g_FI->getMinPosition(type), g_FI->getMaxPosition(type));
}

// Without an illuminator nothing is written to the reply. A failed homing is only logged here; any
// refusal in the reply comes from the moves homeMotor made.
void FI_vHomeMotor() {
  if (noFi()) return;
  int type = 0;
  if (!argInt(0, &type)) {
    COM_iRefuse(0, "SYNTAX ERROR: use \"FI_HOME_MOTOR,TYPE ID\"\n");
    return;
  }
  if (!validType(type)) {
    COM_iRefuse(0, "FI_HOME_MOTOR: (%d) is an invalid motor type id.\n", type);
    return;
  }
  if (g_FI->homeMotor(type) != 0) {
    UTL_vLogError("Error homing motor \"%s\".\n", FI_pcMotorName(type));
    return;
  }
  success("%.0f", g_FI->getPosition(type));
}

void FI_vSetTirfDepth() { tirfDepth(false); }

void FI_vMoveTirfDepthRel() { tirfDepth(true); }

void FI_vSetTirfStop() {
  if (noFi()) {
    COM_iRefuse(1, "ERROR: SET_TIRF_STOP: TIRF motor has not been configured for this system.\n");
    return;
  }
  int stop = 0;
  double position = 0;
  // Both arguments are required: fewer than two is refused before either is parsed.
  if (g_pCommand->argCount < 2 || !argInt(0, &stop) || !argDouble(1, &position)) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"SET_TIRF_STOP,STOP_ID,POS\"\n");
    return;
  }
  if (stop < 1 || stop > FI_TIRF_STOPS) {
    COM_iRefuse(1, "SET_TIRF_STOP: requested stop ID %d is invalid (%d)\n", stop, FI_TIRF_STOPS);
    return;
  }
  double low = g_FI->getMinTirfPosition(), high = g_FI->getTirfMotorMax();
  // isfinite comes first because a NaN fails every comparison and would otherwise pass the range
  // test.
  if (!std::isfinite(position) || position < low || position > high) {
    COM_iRefuse(1, "SET_TIRF_STOP: requested motor position %.2f is invalid (%.2f,%.2f)\n", position, low, high);
    return;
  }
  // Client stop ids are 1-based and stored 0-based. setTirfStop checks the position again against
  // the configured TIRF range and returns nonzero when it falls outside.
  if (g_FI->setTirfStop(static_cast<unsigned>(stop - 1), position) != 0) {
    COM_iRefuse(1, "SET_TIRF_STOP: unable to set requested stop position.\n");
    return;
  }
  success("%s", "");
}

// With no illuminator the first field is -1 and the rest are 0, so a client can tell absence from
// a motor at 0.
void FI_vGetTirfInfo() {
  if (noFi()) {
    success("%.3f,%.3f,%.3f,%.3f,%.3f", -1.0, 0.0, 0.0, 0.0, 0.0);
    return;
  }
  success("%.3f,%.3f,%.3f,%.3f,%.3f", g_FI->getTirfPosition(nullptr), g_FI->getMinTirfPosition(),
          g_FI->getMaxTirfPosition(), g_FI->getTirfMotorMin(), g_FI->getTirfMotorMax());
}

// Capability 0 is 1 whenever an illuminator type is set. The fields come in the order field stop,
// Kohler, CVF, TIRF, wave plate 1, Tirf Z and beam concentrator, not in id order.
void FI_vGetVxaFiInfo() {
  if (FI_getCapability(0) == 0) {
    success("0,0,0,0,0,0,0");
    return;
  }
  success("%d,%d,%d,%d,%d,%d,%d", FI_getCapability(1), FI_getCapability(8), FI_getCapability(2), FI_getCapability(3),
          FI_getCapability(5), FI_getCapability(4), FI_getCapability(9));
}

void FI_vSetLbcPos() {
  if (noFi()) {
    success("0.0");
    return;
  }
  int in = 0;
  if (!argInt(0, &in)) {
    COM_iRefuse(0, "SYNTAX ERROR: use \"FI_SET_LBC_POS,POS\"\n");
    return;
  }
  // Any nonzero argument puts the concentrator in, so 5 is answered as 1. A failed switch leaves
  // isIn unchanged.
  if (FI_iSetConcentrator(&g_BeamConcentrator, in != 0) != 0) {
    COM_iRefuse(0, "FI_SET_LBC_POS: the beam concentrator did not move.\n");
    return;
  }
  success("%d", in != 0 ? 1 : 0);
}

// isIn is the state the last successful switch set, not one read from the hardware.
void FI_vGetLbcPos() {
  if (noFi()) success("0.0");
  else success("%d", g_BeamConcentrator.isIn);
}

// Toggles the concentrator from its current state and counts a cycle each time it goes in; a
// CYCLES value of 0 or below runs until stopped. Example: asked for 2 and starting out, it goes in
// (1), out, in (2), and stops after three switches.
void FI_vTestLbc() {
  if (noFi()) {
    UTL_vLogInfo(" - FI_TEST_LBC: no hardware to test.\n");
    success("%s", "");
    return;
  }
  int requested = 0;
  if (!argInt(0, &requested)) {
    COM_iRefuse(0, "SYNTAX ERROR: use \"FI_TEST_LBC,CYCLES\"\n");
    return;
  }
  UTL_vLogInfo(" - Beginning beam concentrator cycle test (%d).\n", requested);
  const char* reason = "    - maximum cycles completed.\n";
  const char* userExit = "    - user request to exit test.\n";
  int cycles = 0;
  // The bound keeps ++cycles from overflowing in an endless test.
  while (cycles < INT_MAX) {
    if (FI_iSetConcentrator(&g_BeamConcentrator, !g_BeamConcentrator.isIn) != 0) {
      reason = "    - the beam concentrator did not move.\n";
      break;
    }
    if (g_BeamConcentrator.isIn) {
      ++cycles;
      // Progress is logged every 25 cycles rather than on each one.
      if (cycles % 25 == 0) UTL_vLogInfo("   - Beam Concentrator cycle %d.\n", cycles);
    }
    if (requested > 0 && cycles >= requested) {
      reason = "    - requested cycles completed.\n";
      break;
    }
    // Checked on each pass, so ESC on the console stops a test of any length once the current
    // switch is done.
    if (KP_iKeyPressed() && KP_iGetKey() == KP_ESC) {
      reason = userExit;
      break;
    }
    // However many cycles were asked for, the client's abort ends the test.
    if (COM_iCheckAbort()) {
      reason = userExit;
      break;
    }
    // An endless test ends where no operator can stop it any more.
    if (requested <= 0 && (KP_iGetWaitFd() == -1 || UTL_iClosePending())) {
      reason = userExit;
      break;
    }
    // An emulated concentrator switches in no time: pace an endless test instead of spinning
    // and flooding the log until the operator presses ESC.
    if (requested <= 0 && (g_BeamConcentrator.channel == 0 || (g_BeamConcentrator.channel > 0 && g_EmulateStage)))
      UTL_vSleep(0.05);
  }
  // The reason is logged first, then the count reached.
  UTL_vLogInfo("%s", reason);
  UTL_vLogInfo("   - beam concentrator test completed %d cycles.\n", cycles);
  success("%s", "");
}

// Without an illuminator nothing is written to the reply. Example: 30 sends plate 1 to 30 % and
// plate 2 to 70 %.
void FI_vSetWavePos() {
  if (noFi()) return;
  double position = 0;
  if (!argDouble(0, &position)) {
    COM_iRefuse(0, "SYNTAX ERROR: use \"FI_SET_WAVE_POS,POS\"\n");
    return;
  }
  try {
    // The plates are set to complementary percentages.
    int rc = g_FI->moveMotor(FI_WAVE_1, position, true);
    if (answeredFailure(rc)) return;
    // Any other nonzero code (an invalid motor or a move error) becomes an exception, so the catch
    // below answers it as an encoder error and shuts down.
    if (rc != 0) throw FIError("Error Moving Tirf Wave Motors");
    // Plate 2 moves only after plate 1 succeeded; a failure here leaves plate 1 already at its new
    // position.
    rc = g_FI->moveMotor(FI_WAVE_2, 100 - position, true);
    if (answeredFailure(rc)) return;
    if (rc != 0) throw FIError("Error Moving Tirf Wave Motors");
    success("%.0f,%.0f", g_FI->getPosition(FI_WAVE_1), g_FI->getPosition(FI_WAVE_2));
  } catch (const std::exception&) {
    FI_vPostAndShutDown(502, "Unable to position Tirf Wave Motors due to encoder error.\n", true);
  }
}

void FI_vGetWaveInfo() {
  if (noFi()) success("%f,%f", 0.0, 0.0);
  else success("%f,%f", g_FI->getPosition(FI_WAVE_1), g_FI->getPosition(FI_WAVE_2));
}

// As with the wave plates, an answered failure keeps its refusal. Other failures are raised so the
// catch reports them with the exception's text before shutting down.
void FI_vSetTirfZPos() {
  if (noFi()) return;
  double position = 0;
  if (!argDouble(0, &position)) {
    COM_iRefuse(0, "SYNTAX ERROR: use \"FI_SET_TIRF_Z_POS,POS\"\n");
    return;
  }
  try {
    int rc = g_FI->moveMotor(FI_TIRF_Z, position, true);
    if (answeredFailure(rc)) return;
    if (rc != 0) throw FIError("Error Moving Tirf Z motor");
    success("%.0f", g_FI->getPosition(FI_TIRF_Z));
  } catch (const std::exception& e) {
    postAndShutDown("Unable to position Tirf Z Motor: %s.\n", e.what());
  }
}

void FI_vGetTirfZInfo() {
  if (noFi()) {
    success("%f,%f,%f", 0.0, 0.0, 0.0);
    return;
  }
  success("%f,%f,%f", g_FI->getPosition(FI_TIRF_Z), g_FI->getMinPosition(FI_TIRF_Z), g_FI->getMaxPosition(FI_TIRF_Z));
}

// Applies one action to a motor's limits and, unless refused, answers the position before the
// command along with the current min and max. record is the same object the FI reads limits from,
// so changing it changes what setSoftLimits writes.
void FI_vSetMotorInfo() {
  if (noFi()) {
    COM_iRefuse(0, "%s", kNotAvailable);
    return;
  }
  int type = 0;
  char action[COM_ARG_LEN] = "";
  if (!argInt(0, &type) || !argText(1, action)) {
    COM_iRefuse(0, "SYNTAX ERROR: use \"FI_SET_MOTOR_INFO,MOTOR,[max|min|save|reload],[value]\"\n");
    return;
  }
  if (!validType(type)) {
    COM_iRefuse(0, "FI_SET_MOTOR_INFO: (%d) is an invalid motor type id.\n", type);
    return;
  }
  const char* name = FI_pcMotorName(type);
  FullStepMotorConfig* record = g_FI->findConfig(type);
  // Read before any change, so that both the reply and the move back after a limit change use the
  // position the client had.
  double before = g_FI->getPosition(type);
  ConfigSection section(CFG_sGetConfigFileName(), name);
  bool save = strcasecmp(action, "save") == 0, reload = strcasecmp(action, "reload") == 0;
  bool max = strcasecmp(action, "max") == 0, min = strcasecmp(action, "min") == 0;
  // save and reload both work on the file, so a missing section refuses them before anything
  // changes.
  if ((save || reload) && !section.exists()) {
    COM_iRefuse(0, "Config Section does not exist!\n");
    return;
  }
  if (save) {
    // A nonzero result from setFields is the failure; the record and the controller keep their
    // limits either way.
    if (section.setFields({{"Maximum Position", limitText(record->maxPosition)},
                           {"Minimum Position", limitText(record->minPosition)}})) {
      COM_iRefuse(1, "FI_SET_MOTOR_INFO: unable to save the limits of %s.\n", name);
      return;
    }
  } else if (reload) {
    // The motor keys only: the TIRF range and stops stay as they are.
    *record = FullStepMotorConfig(section);
    // Marking the type configured changes how endHoming leaves the motor after a failed homing,
    // treating it like a motor whose section was read at start-up.
    FI_vSetConfigured(type);
    // The motor is rebuilt from the new record and then homed. A rebuild that throws also drops
    // the motor, since reloadMotorConfig erases it.
    if (g_FI->reloadMotorConfig(type, *record) != 0) {
      COM_iRefuse(1, "FI_SET_MOTOR_INFO: unable to reload %s.\n", name);
      return;
    }
    if (g_FI->homeMotor(type) != 0) {
      COM_iRefuse(1, "FI_SET_MOTOR_INFO: unable to home %s.\n", name);
      return;
    }
  } else if (max || min) {
    // The value is a change added to the current limit, not a new limit: max 1000 with -50 becomes
    // 950.
    int change = 0;
    if (!COM_bOptionalArgument(2, &change)) {
      COM_iRefuse(0, "SYNTAX ERROR: use \"FI_SET_MOTOR_INFO,MOTOR,[max|min|save|reload],[value]\"\n");
      return;
    }
    // The copy restores the whole record on each failure path below.
    FullStepMotorConfig saved = *record;
    double& limit = max ? record->maxPosition : record->minPosition;
    // The limits are stored as integers: a change beyond them would be saved wrapped.
    const double changed = limit + change;
    // Written as a negated test so that a NaN sum is refused as well.
    if (!(changed >= INT_MIN && changed <= INT_MAX)) {
      COM_iRefuse(0, "SYNTAX ERROR: use \"FI_SET_MOTOR_INFO,MOTOR,[max|min|save|reload],[value]\"\n");
      return;
    }
    // The minimum stays below the maximum, and neither goes where the motor cannot count.
    const double newMin = max ? record->minPosition : changed;
    const double newMax = max ? changed : record->maxPosition;
    // Example: with min 0 and max 1000, "min" with 1000 gives newMin 1000, which is not below
    // 1000, so it is refused.
    if (!(newMin < newMax) || !limitHoldable(*record, changed)) {
      COM_iRefuse(0, "FI_SET_MOTOR_INFO: %s position %f is out of range.\n", max ? "maximum" : "minimum", changed);
      return;
    }
    // Logged before the change is applied, so the first %f is the old limit and the second the new
    // one.
    UTL_vLogInfo(max ? "Resetting %s Max Position from %f to %f\n" : "Resetting %s Min Position from %f to %f\n", name,
                 limit, limit + change);
    // setSoftLimits takes the limits from this record, so the change must be in place before it is
    // called.
    limit += change;
    try {
      if (g_FI->setSoftLimits(type, true) != 0) {
        // The controller keeps its old limit, and so does the record.
        *record = saved;
        // A second attempt after the logged refusal: the reply is the error either way.
        (void)g_FI->setSoftLimits(type, true);
        COM_iRefuse(1, "FI_SET_MOTOR_INFO: unable to set the limits of %s.\n", name);
        return;
      }
      // before is in client units, which moveMotor converts back into a motor position.
      UTL_vLogInfo("Moving back to %f\n", before);
      // A move back the controller refused is answered with its text, and the limit goes back
      // with it: the error reply leaves the limits as the client had them.
      if (g_FI->moveMotor(type, before, true) == FI::kMoveRefused) {
        *record = saved;
        if (g_FI->setSoftLimits(type, true) != 0)
          UTL_vLogError("FI_SET_MOTOR_INFO: unable to put back the limits of %s.\n", name);
        return;
      }
    } catch (const std::runtime_error& e) {
      *record = saved;
      // Reached by an exception from setSoftLimits or from a move wait. The record was put back
      // first, so the text names the restored limits.
      char text[COM_REPLY_LEN];
      snprintf(text, sizeof text, "Move exception: %s. Reverting back to original limit (%f, %f)\n", e.what(),
               record->minPosition, record->maxPosition);
      UTL_vLogError("%s", text);
      // Best effort on a path that answers the error below; each failure is logged where it
      // happens.
      (void)g_FI->setSoftLimits(type, true);
      (void)g_FI->homeMotor(type);
      // The homing may have written its own text; the client hears why the limit went back.
      COM_iRefuse(0, "%s", text);
      return;
    }
  } else {
    // Any other action text is refused; the four actions are matched without regard to case.
    COM_iRefuse(0, "SYNTAX ERROR: Command must be \"max\",\"min\",\"save\" or \"reload\"\n");
    return;
  }
  // For motors other than TIRF and Tirf Z, the limits in the reply are the fixed client ranges,
  // not the record's values.
  success("%f,%f,%f", before, g_FI->getMinPosition(type), g_FI->getMaxPosition(type));
}

// Runs a console dialogue that moves a motor in raw steps with its limits opened to the wide
// calibration range. Returns 0 when the operator accepts with Enter; 1 with no illuminator, a
// declined prompt or ESC; and -1 when a move, a re-initialization or a limit change failed.
int FI_vCalibrateMotor(int type) {
  if (noFi()) return 1;
  const char* name = FI_pcMotorName(type);
  // The "45 degrees" step of every motor is half-wave plate 1's range.
  const FullStepMotorConfig& plate = g_FiMotorConfigs.wave1;
  // Truncated to whole steps: a range of 0 to 45.7 gives d = 45.
  const int d = static_cast<int>(plate.maxPosition - plate.minPosition);
  UTL_vLogInfo("\nCalibrate the %s motor (y/n)? ", name);
  if (!confirmed(KP_iGetKeyEcho())) return 1;
  if (g_FI->setSoftLimits(type, false) != 0) {
    UTL_vLogError("\nThe limits of the %s motor could not be opened.\n", name);
    return -1;
  }
  UTL_vLogInfo("\nUse the right/left arrow keys to move \"%s\" motor.\n", name);
  UTL_vLogInfo("Use the down/up arrow keys to move large steps.\n");
  UTL_vLogInfo("Press ENTER when the motor is at optimal position.\n");
  // A move that fails ends the dialogue: the motor is not where the operator sees it.
  bool failed = false;
  // Each step is taken from the raw position read back at that moment, so a move that fell short
  // is not added onto.
  auto step = [&](int steps) {
    if (g_FI->moveMotorRaw(type, g_FI->getRawPosition(type) + steps) == 0) return;
    UTL_vLogError("\nThe %s motor did not move; the calibration ends.\n", name);
    failed = true;
  };
  bool atHome = true;
  int key = 0;
  do {
    key = KP_iGetKey();
    // Keys still queued are dropped, so each pass acts on a single key.
    KP_vFlushKeys();
    if (key == KP_END_OF_INPUT) key = KP_ESC;  // nobody is left to answer
    switch (key) {
      // Each group of keys moves the same distance: 100 steps up or down, or 5 steps up or down.
      case '8':
      case 0x148: step(100); break;
      case '2':
      case 0x150: step(-100); break;
      case '6':
      case '9':
      case 0x14D:
      case 0x149: step(5); break;
      case '3':
      case '4':
      case 0x14B:
      case 0x151: step(-5); break;
      case 0x147:
        // atHome pairs the two keys: End moves -d only from home, and Home moves +d only after
        // End, so the offset they add is either 0 or -d.
        if (atHome) {
          UTL_vLogInfo("\nAlready Home\n");
        } else {
          step(d);
          atHome = true;
        }
        break;
      case 0x14F:
        if (atHome) {
          step(-d);
          atHome = false;
        } else {
          UTL_vLogInfo("\nAlready at end\n");
        }
        break;
      case 'H':
      case 'h':
        UTL_vLogInfo("\nUp Arrow: Move Positive\n");
        UTL_vLogInfo("Down Arrow: Move Negative\n");
        UTL_vLogInfo("Page Up: Move Positive 100\n");
        UTL_vLogInfo("Page Down: Move Negative 100\n");
        UTL_vLogInfo("Home: Move 45 degrees\n");
        UTL_vLogInfo("End: Move back 45 degrees\n");
        break;
      default: break;
    }
    // A missing motor also counts as a status hit; its homing then fails and ends the calibration.
    if (g_FI->checkMotorStatus(type)) {
      UTL_vLogInfo("\n%s Limit Switch Hit, re-initializing\n", name);
      if (g_FI->homeMotor(type) != 0 || g_FI->setSoftLimits(type, false) != 0) {
        UTL_vLogError("\nThe %s motor could not be re-initialized; the calibration ends.\n", name);
        failed = true;
      }
    }
    // The carriage return rewrites the same console line on each pass.
    UTL_vLogInfo("%s Motor position: %10d \r", name, g_FI->getRawPosition(type));
  } while (key != KP_ESC && key != kEnter && !failed);
  // A motor left at the End offset is moved back by d, so the raw position the caller reads is the
  // operator's choice without that offset.
  if (!atHome && !failed) {
    UTL_vLogInfo("\nMoving back home\n");
    step(d);
  }
  UTL_vLogInfo("\nDone\n");
  // The limits are restored on every way out, and a failure to restore them also makes the result
  // -1.
  if (g_FI->setSoftLimits(type, true) != 0) {
    UTL_vLogError("The limits of the %s motor could not be restored.\n", name);
    failed = true;
  }
  if (failed) return -1;
  return key == kEnter ? 0 : 1;
}

void FI_vCalibrateTirfZ() {
  if (noFi()) {
    UTL_vLogInfo("%s", kNotAvailable);
    return;
  }
  try {
    int before = g_FI->getRawPosition(FI_TIRF_Z);
    UTL_vUpdateDisplay(0);
    UTL_vLogInfo("Calibrating TIRF Z default position...\n");
    // A result of 1 (declined or ESC) still goes on to the offset check, so an operator who moved
    // the motor and then pressed ESC is still asked to save.
    const int calibrated = FI_vCalibrateMotor(FI_TIRF_Z);
    int after = g_FI->getRawPosition(FI_TIRF_Z);
    if (calibrated < 0) {
      // A move that failed left the motor short of where the operator was taking it: that
      // offset is no calibration.
      UTL_vLogError("\nThe calibration did not end at a position; no offset is saved.\n");
      if (g_FI->homeMotor(FI_TIRF_Z) != 0) UTL_vLogError("Unable to home the TIRF Z motor.\n");
    } else if (after == before) {
      UTL_vLogInfo("\nNo position offset changes were made.\n");
    } else {
      UTL_vLogInfo("\nSave the new offset (y/n)? ");
      int key = KP_iGetKeyEcho();
      UTL_vLogInfo("\n");
      if (confirmed(key)) {
        FullStepMotorConfig& c = g_FiMotorConfigs.tirfZ;
        const FullStepMotorConfig old = c;
        // The limits and homing position shift against the move: before 1000 and after 1250 give d
        // = 250, so a range of 0..5000 becomes -250..4750 and homing 100 becomes -150.
        int d = after - before;
        c.minPosition -= d;
        c.maxPosition -= d;
        c.homingPosition -= d;
        ConfigSection section(CFG_sGetConfigFileName(), FI_pcMotorName(FI_TIRF_Z));
        std::vector<std::pair<std::string, std::string>> fields;
        // Homing Position is written only when the section exists. The two limits are passed to
        // setFields either way, stored as truncated integers.
        if (section.exists())
          fields.emplace_back("Homing Position", std::to_string(static_cast<int>(c.homingPosition)));
        fields.emplace_back("Minimum Position", std::to_string(static_cast<int>(c.minPosition)));
        fields.emplace_back("Maximum Position", std::to_string(static_cast<int>(c.maxPosition)));
        // The motor goes on with what the file holds.
        if (section.setFields(fields)) {
          c = old;
          UTL_vLogError("Unable to save the TIRF Z offset; the motor keeps its old positions.\n");
        }
      }
      // The motor is homed whether the offset was saved, declined or reverted, so it moves with
      // the positions the record now holds.
      if (g_FI->homeMotor(FI_TIRF_Z) != 0) UTL_vLogError("Unable to home the TIRF Z motor.\n");
    }
    UTL_vUpdateDisplay(0);
  } catch (const std::exception& e) {
    postAndShutDown("Unable to position Tirf Z Motor: %s.\n", e.what());
  }
}

void FI_vCalibrateWavePlates() {
  // Both plates need a channel above 0; a single plate is not calibrated on its own.
  if (noFi() || g_FiMotorConfigs.wave1.channel <= 0 || g_FiMotorConfigs.wave2.channel <= 0) {
    UTL_vLogInfo("FI Wave Plates not available.\n");
    return;
  }
  try {
    const int before[2] = {g_FI->getRawPosition(FI_WAVE_1), g_FI->getRawPosition(FI_WAVE_2)};
    UTL_vUpdateDisplay(1);
    UTL_vLogInfo("Searching for TIRF Wave Plate home positions...\n");
    const int first = FI_vCalibrateMotor(FI_WAVE_1);
    // Plate 2 is not offered when plate 1 failed, and -1 marks it as failed too.
    const int second = first < 0 ? -1 : FI_vCalibrateMotor(FI_WAVE_2);
    // Taken right after both dialogues, before any homing moves the plates.
    const int moved[2] = {g_FI->getRawPosition(FI_WAVE_1) - before[0], g_FI->getRawPosition(FI_WAVE_2) - before[1]};
    if (first < 0 || second < 0) {
      // A plate whose move failed stands short of where the operator was taking it: neither
      // offset is saved, and both plates go back to the home positions they had.
      UTL_vLogError("\nThe calibration did not end at a position; no offset is saved.\n");
      for (int type : {FI_WAVE_1, FI_WAVE_2})
        if (g_FI->homeMotor(type) != 0) UTL_vLogError("Unable to home the %s.\n", FI_pcMotorName(type));
      UTL_vUpdateDisplay(0);
      return;
    }
    if (moved[0] == 0 && moved[1] == 0) {
      UTL_vLogInfo("\nNo position offset changes were made.\n");
      UTL_vUpdateDisplay(0);
      return;
    }
    UTL_vLogInfo("\nSave the new offsets (y/n)? ");
    int key = KP_iGetKeyEcho();
    UTL_vLogInfo("\n");
    if (confirmed(key)) {
      // Each plate is saved on its own: a failed write keeps that plate's old homing and the other
      // plate is still updated. With no section nothing is written, and the record alone takes the
      // new value.
      for (int i = 0; i < 2; ++i) {
        if (moved[i] == 0) continue;
        // Plate 2's type is taken as the one after FI_WAVE_1.
        int type = FI_WAVE_1 + i;
        FullStepMotorConfig& c = *g_FiMotorConfigs.record(type);
        // The homing position moves against the plate's raw shift, wrapped into one turn of the
        // plate.
        const double homing = wrappedHomingPosition(c, moved[i]);
        ConfigSection section(CFG_sGetConfigFileName(), FI_pcMotorName(type));
        // The plate goes on with what the file holds.
        if (section.exists() && section.setInt("Homing Position", static_cast<int>(homing))) {
          UTL_vLogError("Unable to save the home position of the %s.\n", FI_pcMotorName(type));
          continue;
        }
        c.homingPosition = homing;
      }
    }
    // Both plates are homed whether or not the offsets were taken, so each returns to the homing
    // position its record now holds.
    for (int type : {FI_WAVE_1, FI_WAVE_2})
      if (g_FI->homeMotor(type) != 0) UTL_vLogError("Unable to home the %s.\n", FI_pcMotorName(type));
    UTL_vUpdateDisplay(0);
  } catch (const std::exception&) {
    FI_vPostAndShutDown(502, "Unable to position Tirf Wave Motors due to encoder error.\n", true);
  }
}
