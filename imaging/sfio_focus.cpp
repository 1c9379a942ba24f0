// Focus points and focus maintenance: recording a point, measuring the Z error against it,
// keeping Z at it, and the look-up-table approach against a recorded sweep.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "imaging/sfio.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"

std::map<int, SfioPoint> g_SfioPoints;
int g_SfioCurrentPoint = -1;

namespace {

// Conversion -4: the Z tilt of conversion 1 alone.
constexpr int kZTilt = -4;
constexpr int kSetTraces = 30;
constexpr int kSampleTries = 30;

MotorRecord** zMotors() { return g_MotorTable.zArray; }
double xPosition() { return g_MotorTable.x ? g_MotorTable.x->position : 0; }

OpStatus moveMotorZ(double motorZ) { return {TM_iMoveAbsolute(zMotors(), g_ZMotorCount, motorZ, 1, 0)}; }

// The motor Z of a stage Z at the X motor's position.
double toMotorZ(double z) {
  double mx = 0, my = 0, mz = z;
  TM_iStageToMotor(kZTilt, xPosition(), 0, z, &mx, &my, &mz, 1);
  return mz;
}

void setReply(bool reply, const char* text) {
  if (reply) snprintf(g_Response.text, sizeof g_Response.text, "%s", text);
}

std::string samplesText(const FocusSample& s) {
  std::string text;
  char number[64];
  for (double x : s.v) {
    snprintf(number, sizeof number, "%f,", x);
    text += number;
  }
  return text;
}

int samplePoint(const SfioPoint& p, FocusSample* s) { return SFIO_iSample(s, p.threshold, kSampleTries, nullptr); }

}  // namespace

OpStatus (*g_SfioMoveMotorZ)(double motorZ) = moveMotorZ;

double SFIO_dReadZ() {
  double x = 0, y = 0, z = g_MotorTable.z->position;
  TM_iMotorToStage(kZTilt, xPosition(), 0, g_MotorTable.z->position, &x, &y, &z, 1);
  return z;
}

bool SFIO_bZInTravel(double z) {
  return std::isfinite(z) && TM_bMoveAllowed(zMotors(), g_ZMotorCount, toMotorZ(z), 0);
}

int SFIO_vMoveZ(double z) {
  if (!SFIO_bZInTravel(z)) {
    UTL_vLogError("Focus board: Z %g lies outside the Z travel.\n", z);
    return 1;
  }
  double target = toMotorZ(z);
  // Upward moves finish downward, so the lead screw's play is always taken up one way; not
  // past the end of the travel, though.
  const double overshoot = target + g_SfioSettings.zLmc;
  int overshot = 0;
  if (target > g_MotorTable.z->position && TM_bMoveAllowed(zMotors(), g_ZMotorCount, overshoot, 0))
    overshot = g_SfioMoveMotorZ(overshoot).code;
  return g_SfioMoveMotorZ(target).code | overshot;
}

bool SFIO_bStageMoving() {
  for (int i = 0; i < g_StageMotorCount; ++i)
    if (g_StageMotorList[i] && g_StageMotorList[i]->busy) return true;
  return false;
}

int SFIO_Set(int point, double dz, int reply) {
  double startZ = SFIO_dReadZ();
  SfioPoint& p = g_SfioPoints[point];
  if (!g_SfioDevice) {
    UTL_vLogError("SFIO_Set: Sharpwell Focus is not currently configured for this system.\n");
    return -1;
  }
  // Both sides of the point, before anything is sampled or moved.
  if (!SFIO_bZInTravel(startZ + dz) || !SFIO_bZInTravel(startZ - dz)) {
    setReply(reply, "SFIO_Set: Z +/- dz lies outside the Z travel.\n");
    UTL_vLogError("SFIO_Set: Z +/- dz lies outside the Z travel.\n");
    return -1;
  }
  if (TM_iWaitForMotors(g_StageMotorList, g_StageMotorCount, 0, 0, 0) != 0 ||
      TM_iReadPositions(zMotors(), g_ZMotorCount) != 0)
    return -1;
  // A board that does not take the request would give no trace either.
  if (SFIO_iStaleTrace() < 0) {
    setReply(reply, "SFIO_Set: unable to sample windows (z0).\n");
    UTL_vLogError("SFIO_Set: unable to sample windows (z0).\n");
    return -1;
  }

  FocusSample sum, trace, previous;
  double total = 0, threshold = 0;
  for (int k = 0; k < kSetTraces; ++k) {
    if (SFIO_iSendTrace(&trace, nullptr) < 0) {
      setReply(reply, "SFIO_Set: unable to sample windows (z0).\n");
      UTL_vLogError("SFIO_Set: unable to sample windows (z0).\n");
      return -1;
    }
    sum += trace;
    if (k > 0) {
      double d = SFIO_dMaxAbs(trace - previous);
      total += d;
      threshold = std::max(threshold, d);
      if (g_LogLevel >= 1) UTL_vLogInfo("SFIO SET Threshold(%d): %5.2f\n", k, d);
    }
    previous = trace;
  }
  if (g_LogLevel >= 1)
    UTL_vLogInfo("SFIO SET Average: %5.2f, Threshold: %5.2f\n", total / (kSetTraces - 1), threshold);
  g_SfioCurrentPoint = point;
  p.reference = sum / kSetTraces;
  p.threshold = threshold;
  p.startZ = startZ;

  // A sample taken where Z did not go would calibrate the point against the wrong distance.
  auto zFailed = [&] {
    // Sent back as far as it goes; the error is answered whatever this move does.
    (void)SFIO_vMoveZ(startZ);
    setReply(reply, "Unable to position stage (SFIO_SET).\n");
    UTL_vLogError("Unable to position stage (SFIO_SET).\n");
    return -1;
  };
  if (SFIO_vMoveZ(startZ + dz) != 0) return zFailed();
  if (SFIO_iStaleTrace() < 0 || samplePoint(p, &p.plus) < 0) {
    setReply(reply, "SFIO_Set: unable to sample windows (dz).\n");
    UTL_vLogError("SFIO_Set: unable to sample windows (dz).\n");
    return -1;
  }
  if (SFIO_vMoveZ(startZ - dz) != 0) return zFailed();
  if (SFIO_iStaleTrace() < 0 || samplePoint(p, &p.minus) < 0) {
    setReply(reply, "SFIO_SET command failed.\n");
    return -1;
  }
  p.delta = 2 * dz;
  p.curve = p.plus - p.minus;
  double f = g_SfioSettings.curveFactor;
  if (f > 0) {
    for (int j = 0; j < SFIO_WINDOWS; ++j) {
      // A window whose three levels do not bend the way a focus curve does is left out.
      if (std::fabs(f * (p.plus[j] - p.minus[j])) > p.minus[j] - 2 * p.plus[j] + 2 * p.reference[j]) {
        p.curve[j] = 0;
        if (g_LogLevel >= 1) UTL_vLogInfo("Curve %d filtered convec curve\n", j);
      }
    }
  }
  p.norm = std::max(SFIO_dDot(p.curve, p.curve), 1.0);
  if (g_LogLevel >= 1) {
    UTL_vLogInfo("SFIO_Set,%d,%f\n", point, dz);
    UTL_vLogInfo("  - delta = %f\n", p.delta);
    UTL_vLogInfo("  - threahold = %f\n", p.threshold);
    UTL_vLogInfo("  - stage z = %f\n", p.startZ);
    UTL_vLogInfo("  - zminus = (%s)\n", samplesText(p.minus).c_str());
    UTL_vLogInfo("  - z0 = (%s)\n", samplesText(p.reference).c_str());
    UTL_vLogInfo("  - zplus = (%s)\n", samplesText(p.plus).c_str());
  }
  if (SFIO_vMoveZ(startZ) != 0) return zFailed();
  return 0;
}

int SFIO_iMeasure(const SfioPoint& point, double* error) {
  FocusSample s;
  if (samplePoint(point, &s) < 0) {
    UTL_vLogError("SEND_TRACE command failed.\n");
    return -1;
  }
  bool normalized = g_SfioSettings.normalizeMeasure != 0;
  if (normalized) {
    double r = 0, m = 0;
    for (int j = 0; j < SFIO_WINDOWS; ++j) {
      r = std::max(r, point.reference[j]);
      m = std::max(m, s[j]);
    }
    // A dark sample has nothing to scale.
    if (m > 0)
      for (double& x : s.v) x = x * r / m;
  }
  double e = SFIO_dFocusError(s, point);
  if (g_LogLevel >= 1) {
    UTL_vLogInfo("SFIO measure,%f %s\n", e, normalized ? "(Normalized)" : "");
    UTL_vLogInfo("  - w = (%s)\n", samplesText(s).c_str());
  }
  *error = e;
  return 0;
}

namespace {

bool maintenanceStopped() {
  return SFIO_bStopped("SFIO_MAINTAIN: ended by the client.\n", "SFIO_MAINTAIN: ended by a close request.\n");
}

}  // namespace

int SFIO_Maintain(int point, double moveThreshold, int maxIterations, double iterationThreshold, int reply) {
  if (!g_SfioDevice) {
    UTL_vLogError("SFIO_Maintain: Sharpwell Focus is not currently configured for this system.\n");
    return -1;
  }
  auto it = g_SfioPoints.find(point);
  if (it == g_SfioPoints.end()) {
    if (reply)
      snprintf(g_Response.text, sizeof g_Response.text,
               "ERROR: point %d has not been set.  Use the SFIO_SET command.\n", point);
    UTL_vLogError("SFIO_Maintain: invalid point %d.\n", point);
    return -1;
  }
  const SfioPoint& p = it->second;
  if (SFIO_bStageMoving()) {
    UTL_vLogInfo("SFIO_maintainCommand: stage is moving, abort maintain request.\n");
    setReply(reply, "0,-1");
    return 0;
  }
  if (g_LogLevel >= 1) UTL_vLogInfo("SFIO_maintainCommand: Point %d\n", point);
  int moves = 0;
  double total = 0, d = 0;
  // Each iteration is a measurement and a Z move: many of them end on the client's abort, its
  // leaving or a close request, which then holds for the rest of the command (its reply is
  // that error; a scan that maintains focus between its images ends too).
  for (int k = 0; k < maxIterations && !(k > 0 && maintenanceStopped()); ++k) {
    double e = 0;
    if (SFIO_iMeasure(p, &e) != 0) {
      UTL_vLogInfo("\n");
      setReply(reply, "SEND_TRACE command failed.\n");
      return -1;
    }
    d = e * g_SfioSettings.damper;
    double a = std::fabs(d);
    if (a >= moveThreshold) {
      double z = SFIO_dReadZ();
      if (g_SfioSettings.moveLimit > std::fabs(p.startZ - z)) {
        if (SFIO_vMoveZ(z - d) != 0) {
          UTL_vLogInfo("\n");
          setReply(reply, "Unable to position stage (SFIO_MAINTAIN).\n");
          UTL_vLogError("Unable to position stage (SFIO_MAINTAIN).\n");
          return -1;
        }
        ++moves;
        total -= d;
      } else {
        UTL_vLogInfo("Move Limit Exceeded start %f, position %f, limit %f\n", p.startZ, z, g_SfioSettings.moveLimit);
      }
    }
    // The corrections of one maintenance appear on one console line.
    UTL_vLogInfo("%7.2f ", -d);
    if (iterationThreshold > a) break;
  }
  UTL_vLogInfo("\n");
  if (reply)
    snprintf(g_Response.text, sizeof g_Response.text, "%f,%d", moves > 0 ? toMotorZ(total) : -d, moves);
  return 0;
}

void SFIO_vLutMoveCommand() {
  if (SFIO_vNotOpenMessage()) return;
  int move = 1, point = g_SfioCurrentPoint;
  // A move flag or point beyond int is no request: nothing moves.
  if (!COM_bOptionalArgument(0, &move) || !COM_bOptionalArgument(1, &point)) {
    COM_iRefuse(1, "SYNTAX ERROR: use \"SFIO_LUT_MOVE[,move[,point]]\"\n");
    return;
  }
  if (g_SfioSweep.size() < 10) {
    snprintf(g_Response.text, sizeof g_Response.text,
             "ERROR: sweep has not been read or is not valid(%zd).  Use the SFIO_READSWEEP command.\n",
             g_SfioSweep.size());
    UTL_vLogError("%s", g_Response.text);
    return;
  }
  auto it = g_SfioPoints.find(point);
  if (it == g_SfioPoints.end()) {
    snprintf(g_Response.text, sizeof g_Response.text,
             "ERROR: point %d has not been set.  Use the SFIO_SET command.\n", point);
    UTL_vLogError("%s", g_Response.text);
    return;
  }
  const SfioPoint& p = it->second;
  double target = 0;
  double score = SFIO_dLutFind(p.reference, &target);
  UTL_vLogInfo("SFIO_LUT_MOVE ref %9.2f %6.3f\n", target, score);
  if (g_LogLevel >= 2) SFIO_vPrintSample(" - ref", p.reference);

  g_SfioLutWeights.assign(g_SfioSweep.size(), 1.0);
  double z0 = SFIO_dReadZ();
  double step = 99999, total = 0;
  int steps = 0;
  for (;;) {
    FocusSample s;
    if (samplePoint(p, &s) < 0) {
      snprintf(g_Response.text, sizeof g_Response.text, "Unable to read sweep\"\n");
      UTL_vLogError("%s", g_Response.text);
      return;
    }
    double pos = SFIO_dReadZ() - z0;
    score = g_SfioSettings.lutMethod != 0 ? SFIO_dLutFind(s, &pos) : SFIO_dLutMove(s, &pos);
    if (g_LogLevel >= 2) SFIO_vPrintSample(" - pt", s);
    UTL_vLogInfo(" - pos %9.2f %6.3f stage %6.2f\n", pos, score, SFIO_dReadZ());
    double t = std::clamp(target - pos, -100.0, 100.0);
    total += t;
    if (move == 0) break;
    double z = SFIO_dReadZ();
    bool last = steps > 7;
    if (std::fabs(1.5 * step) > std::fabs(t) && SFIO_vMoveZ(z + t) == 0) {
      step = t;
      ++steps;
      if (last || std::fabs(t) < 2) break;
    } else {
      // The step grew, or the move failed: back off past the last good step.
      if (SFIO_vMoveZ(z - 1.1 * step) != 0) {
        snprintf(g_Response.text, sizeof g_Response.text, "Unable to position stage (SFIO_LUT_MOVE).\n");
        UTL_vLogError("%s", g_Response.text);
        return;
      }
      ++steps;
      if (last) break;
    }
  }
  snprintf(g_Response.text, sizeof g_Response.text, "%f,%d", toMotorZ(total), steps);
  g_Response.status = 0;
  g_Response.deferred = 0;
}
