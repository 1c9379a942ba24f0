// The QVIO board's event sequencer: the camera scans' program of timed register writes,
// built from their list of events, and its start and stop.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "common/utl_log.h"
#include "controller/com_longop.h"
#include "controller/in_core.h"
#include "illumination/qvio.h"

namespace {

constexpr int kMaxEvents = 5;

constexpr int kRegTrigger = 1;
constexpr int kRegSsi = 2;
constexpr int kRegLaser = 8;
constexpr int kRegPhotodiode = 10;
// Set on top of the trigger register's value while a step's exposure runs.
constexpr int kTriggerBits = 0x1CC0;

constexpr int kTimeBase = 100;
constexpr int kCaptureCount = 32767;

// Light codes: the light-source letters of the shutter list.
constexpr int kLightEngine = 101;  // 'e'
constexpr int kTransLight = 102;   // 'f'
constexpr int kLaser = 104;        // 'h'
// The light engine's photodiode gate while a light-engine event is lit.
constexpr int kPhotodiodeGate = 9;
constexpr int kLaserOn = 3;

// The board counts ticks in an int: the tick at which a program ends must fit one.
constexpr double kLastTick = INT_MAX;

// Whole milliseconds, rounded half up, in tenths of a millisecond; as a double, so that an
// exposure the board cannot time is seen before it is converted.
double exposureTicks(double seconds) { return std::trunc(seconds * 1000 + 0.5) * 10; }

double delayTicks(double delay) { return std::trunc(delay * 1000 / kTimeBase); }

// A tick count the board can time: a number, not negative, within its counter.
bool tickCountValid(double ticks) { return std::isfinite(ticks) && ticks >= 0 && ticks <= kLastTick; }

// The register value that lights SSI line `index` on top of what register 2 held.
int ssiValue(int reg2, int index) {
  if (index >= 0 && index <= 6) return reg2 | (1 << index);
  if (index == 7) return reg2 | 0x12;
  return reg2;
}

// Between two abort checks of a programming pass. Every command is a USB round trip, and a
// scan of many images is a program of millions of them: the pass must end on "X", the client
// leaving or a close request, not only after its last step.
constexpr int kCommandsPerAbortCheck = 64;

// One programming pass: every reply counts for the result, none stops the pass, except an
// abort, after which the rest is not sent (the camera is never started on a partial program).
class Pass {
 public:
  // The reply of one command of the pass.
  const std::string& operator()(const std::string& reply) {
    if (!QVIO_bAccepted(reply)) ok_ = false;
    if (++commands_ % kCommandsPerAbortCheck == 0 && !aborted_ &&
        (UTL_iClosePending() || COM_iCheckAbortKeepingPackets())) {
      aborted_ = true;
      UTL_vLogError("QVIO_iSetupEventSequence: programming aborted after %ld commands.\n", commands_);
    }
    return reply;
  }
  bool aborted() const { return aborted_; }
  int result() const { return ok_ && !aborted_ ? 0 : -1; }

 private:
  bool ok_ = true;
  bool aborted_ = false;
  long commands_ = 0;
};

struct Program {
  int count = 0;
  int ticks[kMaxEvents] = {};
  int light[kMaxEvents] = {};
  int ssi[kMaxEvents] = {};
  int repeats[kMaxEvents] = {};
  int delayTicks = 0;
  int triggerMode = 0;
  int reg1 = 0, reg2 = 0, reg10 = 0, trig = 0;
  int t = 0;  // the running tick
};

// The callers hand in arrays as far as their mode and pattern read them: a request that
// would read past them is refused before anything is sent.
bool requestValid(int eventCount, const double* exposureSeconds, const int* ssiIndex, int triggerMode, int pattern,
                  const int* repeatsPerEvent, const int* lightCodes) {
  if (eventCount < 0 || eventCount > kMaxEvents) {
    UTL_vLogError("QVIO_iSetupEventSequence: %d events requested, at most %d can be programmed.\n", eventCount,
                  kMaxEvents);
    return false;
  }
  if (eventCount > 0 && !exposureSeconds) {
    UTL_vLogError("QVIO_iSetupEventSequence: no exposure times given.\n");
    return false;
  }
  if (pattern == 3 && eventCount > 0 && !repeatsPerEvent) {
    UTL_vLogError("QVIO_iSetupEventSequence: pattern 3 needs the repeats of every event.\n");
    return false;
  }
  if (triggerMode == 1 && eventCount > 0) {
    if (!lightCodes) {
      UTL_vLogError("QVIO_iSetupEventSequence: trigger mode 1 needs the light code of every event.\n");
      return false;
    }
    for (int i = 0; i < eventCount; ++i) {
      if (lightCodes[i] == kLightEngine && !ssiIndex) {
        UTL_vLogError("QVIO_iSetupEventSequence: light code %d needs the SSI line of its event.\n", kLightEngine);
        return false;
      }
    }
  }
  return true;
}

// The tick after the program's last step, counted as the pass below runs it, in doubles: a
// long exposure repeated often would take the int ticks past their end.
double programEnd(const double* ticks, int eventCount, double delay, int repeatCount, int triggerMode, int pattern,
                  const int* repeatsPerEvent) {
  const double passes = std::max(repeatCount, 0);
  double end = triggerMode == 3 && eventCount > 0 ? ticks[0] + 1 : 0;
  switch (pattern) {
    case 1:
      if (triggerMode == 2 && eventCount > 0) end += ticks[0] + 1;
      for (int i = 0; i < eventCount; ++i) end += passes * (delay + ticks[i] + 1);
      break;
    case 2:
      for (int i = 0; i < eventCount; ++i)
        end += (triggerMode == 2 ? ticks[i] + 1 : 0) + passes * (delay + ticks[i] + 1);
      break;
    case 3:
      for (int i = 0; i < eventCount; ++i) end += std::max(repeatsPerEvent[i], 0) * (ticks[i] + delay + 1);
      break;
    default: break;
  }
  return end;
}

// Whether every tick of the program fits the board's counter; logged when not, before
// anything is sent.
bool ticksValid(int eventCount, const double* exposureSeconds, int repeatCount, int triggerMode, int pattern,
                const int* repeatsPerEvent, double delay) {
  double ticks[kMaxEvents] = {};
  for (int i = 0; i < eventCount; ++i) {
    ticks[i] = exposureTicks(exposureSeconds[i]);
    if (!tickCountValid(ticks[i])) {
      UTL_vLogError("QVIO_iSetupEventSequence: an exposure of %g s cannot be timed by the board.\n",
                    exposureSeconds[i]);
      return false;
    }
  }
  const double delayCount = delayTicks(delay);
  if (!tickCountValid(delayCount)) {
    UTL_vLogError("QVIO_iSetupEventSequence: a delay of %g s cannot be timed by the board.\n", delay);
    return false;
  }
  const double end = programEnd(ticks, eventCount, delayCount, repeatCount, triggerMode, pattern, repeatsPerEvent);
  if (!(end <= kLastTick)) {
    UTL_vLogError("QVIO_iSetupEventSequence: the program would end at tick %.0f, beyond the board's last tick %.0f.\n",
                  end, kLastTick);
    return false;
  }
  return true;
}

// A step that only asserts the triggers for the given ticks.
void triggerStep(Pass& pass, Program& p, int ticks) {
  pass(QVIO_sCommand("wewr(%d,%d,%d)", p.t, kRegTrigger, p.trig));
  p.t += ticks;
  pass(QVIO_sCommand("wewr(%d,%d,%d)", p.t, kRegTrigger, p.reg1));
  pass(QVIO_sCommand("weht(%d)", p.t));
  p.t += 1;
}

// Asserts the triggers, lights the event's source after the delay, and puts both back after
// the exposure.
void eventStep(Pass& pass, Program& p, int i) {
  pass(QVIO_sCommand("wewr(%d,%d,%d)", p.t, kRegTrigger, p.trig));
  const int on = p.t + p.delayTicks;
  const bool lit = p.triggerMode == 1;
  if (lit) {
    switch (p.light[i]) {
      case kLightEngine:
        pass(QVIO_sCommand("wewr(%d,%d,%d)", on, kRegSsi, p.ssi[i]));
        pass(QVIO_sCommand("wewr(%d,%d,%d)", on, kRegPhotodiode, kPhotodiodeGate));
        break;
      case kTransLight: pass(QVIO_sCommand("wetl(%d,%d)", on, 1)); break;
      case kLaser: pass(QVIO_sCommand("wewr(%d,%d,%d)", on, kRegLaser, kLaserOn)); break;
      default: break;
    }
  }
  p.t = on + p.ticks[i];
  pass(QVIO_sCommand("wewr(%d,%d,%d)", p.t, kRegTrigger, p.reg1));
  if (lit) {
    switch (p.light[i]) {
      case kLightEngine:
        pass(QVIO_sCommand("wewr(%d,%d,%d)", p.t, kRegPhotodiode, p.reg10));
        pass(QVIO_sCommand("wewr(%d,%d,%d)", p.t, kRegSsi, p.reg2));
        break;
      case kTransLight: pass(QVIO_sCommand("wetl(%d,%d)", p.t, 0)); break;
      case kLaser: pass(QVIO_sCommand("wewr(%d,%d,%d)", p.t, kRegLaser, 0)); break;
      default: break;
    }
  }
  pass(QVIO_sCommand("weht(%d)", p.t));
  p.t += 1;
}

}  // namespace

int QVIO_iSetupEventSequence(int eventCount, const double* exposureSeconds, const int* ssiIndex, int repeatCount,
                             int triggerMode, int pattern, const int* repeatsPerEvent, const int* lightCodes,
                             double delay) {
  if (!requestValid(eventCount, exposureSeconds, ssiIndex, triggerMode, pattern, repeatsPerEvent, lightCodes) ||
      !ticksValid(eventCount, exposureSeconds, repeatCount, triggerMode, pattern, repeatsPerEvent, delay))
    return -1;
  Program p;
  p.count = eventCount;
  p.triggerMode = triggerMode;
  for (int i = 0; i < eventCount; ++i) {
    p.ticks[i] = static_cast<int>(exposureTicks(exposureSeconds[i]));
    if (triggerMode == 1) {
      p.light[i] = lightCodes[i];
      if (p.light[i] == kLightEngine) p.ssi[i] = ssiIndex[i];
    }
    if (pattern == 3) p.repeats[i] = repeatsPerEvent[i];
  }
  p.delayTicks = static_cast<int>(delayTicks(delay));

  Pass pass;
  p.reg2 = QVIO_iReplyValue(pass(QVIO_sCommand("rreg(%d)", kRegSsi)));
  p.reg1 = QVIO_iReplyValue(pass(QVIO_sCommand("rreg(%d)", kRegTrigger)));
  p.reg10 = QVIO_iReplyValue(pass(QVIO_sCommand("rreg(%d)", kRegPhotodiode)));
  if (triggerMode == 1)
    for (int i = 0; i < eventCount; ++i)
      if (p.light[i] == kLightEngine) p.ssi[i] = ssiValue(p.reg2, p.ssi[i]);

  pass(QVIO_sCommand("res(-1)"));
  pass(QVIO_sCommand("stb(%d)", kTimeBase));
  pass(QVIO_sCommand("wecc(%d)", kCaptureCount));
  p.trig = p.reg1 | kTriggerBits;

  if (triggerMode == 3) {
    pass(QVIO_sCommand("wewr(%d,%d,%d)", 0, kRegTrigger, p.trig));
    pass(QVIO_sCommand("wewr(%d,%d,%d)", p.ticks[0], kRegTrigger, p.reg1));
    pass(QVIO_sCommand("weht(%d)", p.ticks[0]));
    p.t = p.ticks[0] + 1;
  }
  switch (pattern) {
    case 1:
      if (triggerMode == 2) triggerStep(pass, p, p.ticks[0]);
      for (int n = 0; n < repeatCount && !pass.aborted(); ++n)
        for (int i = 0; i < eventCount; ++i) eventStep(pass, p, i);
      break;
    case 2:
      for (int i = 0; i < eventCount && !pass.aborted(); ++i) {
        if (triggerMode == 2) triggerStep(pass, p, p.ticks[i]);
        for (int n = 0; n < repeatCount && !pass.aborted(); ++n) eventStep(pass, p, i);
      }
      break;
    case 3:
      for (int i = 0; i < eventCount && !pass.aborted(); ++i)
        for (int n = 0; n < p.repeats[i] && !pass.aborted(); ++n) triggerStep(pass, p, p.ticks[i] + p.delayTicks);
      break;
    default: break;
  }
  return pass.result();
}

int QVIO_iStartEventSequence() {
  // Only the enable's reply decides: the reset before it is the board's own housekeeping.
  (void)QVIO_sCommand("res(0)");
  return QVIO_bAccepted(QVIO_sCommand("eei(1)")) ? 0 : -1;
}

int QVIO_iStopEventSequence() {
  // Only the disable's reply decides, as for the start: without its interrupt the sequencer
  // times nothing.
  (void)QVIO_sCommand("stop()");
  return QVIO_bAccepted(QVIO_sCommand("eei(0)")) ? 0 : -1;
}
