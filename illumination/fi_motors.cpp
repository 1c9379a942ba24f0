// The fluorescence illuminator's motors: their records, the FI object that converts between
// the client's units and motor positions, start-up homing, the beam concentrator and what
// the camera scans call.
#include "illumination/fi_motors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/cfg.h"
#include "common/config_section.h"
#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "stage/tm_motor.h"
#include "controller/in_core.h"
#include "illumination/fi_internal.h"
#include "stagelib/tm32usb.h"

int g_FiType = 0;
FiMotorConfigs g_FiMotorConfigs;
BeamConcentrator g_BeamConcentrator;
std::shared_ptr<FI> g_FI;

namespace {

// Either limit switch counts as home for the motors without an encoder.
constexpr uint32_t kHomeLimitSet = 0x6;
// The console calibration moves in raw steps far beyond the configured travel.
constexpr double kCalibrationLimit = 32768;
// The Kohler switch takes this long to settle after a move.
constexpr double kKohlerSettleSeconds = 1;

// Which records came from their sections (by type); only those motors are homed.
bool s_configured[FI_MOTOR_TYPES + 1] = {};

void setMissingSectionDefaults(FullStepMotorConfig& c) {
  c.name.clear();
  c.channel = 0;
  c.distPerRev = 200;
  c.stepsPerRev = 200;
  c.minPosition = 0;
  c.maxPosition = 0;
  c.homingMove = 0;
  c.encoderCounts = 800;
  c.homingPosition = 0;
  c.lmcValue = 0;
}

const char* iniPath() { return CFG_sGetConfigFileName(); }

// Reads one motor's section into its record, or gives the record the missing-section
// defaults; true when the section was there.
bool takeSection(int type) {
  FullStepMotorConfig* record = g_FiMotorConfigs.record(type);
  ConfigSection section(iniPath(), FI_pcMotorName(type));
  setMissingSectionDefaults(*record);
  s_configured[type] = section.exists();
  if (s_configured[type]) *record = FullStepMotorConfig(section);
  return s_configured[type];
}

void FI_vReadMotorConfig(int type) {
  if (!takeSection(type)) UTL_vLogInfo("Could not find config section [%s].\n", FI_pcMotorName(type));
}

void FI_vReadTirfConfig() {
  TirfMotorConfig& tirf = g_FiMotorConfigs.tirf;
  tirf.minTirfPosition = 0;
  tirf.maxTirfPosition = 0;
  if (!takeSection(FI_TIRF)) {
    UTL_vLogWrite(" - TIRF motors are not configured assuming PK path only.\n", 0);
    return;
  }
  ConfigSection section(iniPath(), FI_pcMotorName(FI_TIRF));
  tirf.minTirfPosition = section.getDouble("Minimum TIRF Position", 0);
  tirf.maxTirfPosition = section.getDouble("Maximum TIRF Position", 0);
}

void FI_vReadConcentratorConfig() {
  BeamConcentrator& c = g_BeamConcentrator;
  c = BeamConcentrator{};
  ConfigSection section(iniPath(), "Beam Concentrator");
  if (!section.exists()) {
    UTL_vLogInfo("Could not find config section [%s]. Setting not present.\n", "Beam Concentrator");
    return;
  }
  int channel = section.getInt("Motor Number", -1);
  if (channel == 0 || channel == 13 || channel == 14) c.channel = channel;
  else UTL_vLogError(" - invalid concentrator channel (%d), setting not present.\n", channel);
  int delay = section.getInt("Delay", -1);
  if (delay >= 0 && delay <= 9999) c.delayMs = delay;
  else UTL_vLogError(" - invalid concentrator delay time (%d), setting minimum (0).\n", delay);
}

// The motors each illuminator type homes at start-up.
bool homedAtStart(int type) {
  if (g_FiType == 2) return type <= FI_CVF;
  if (g_FiType == 3) return type <= FI_TIRF_Z;
  return true;
}

// Whether t lies inside the soft limits L..R, a rounding error outside counting as inside:
// 100 % of a field stop from 0.1 to 0.3 is 0.1 + 0.2 = 0.30000000000000004.
bool insideLimits(double t, double left, double right) {
  double tolerance = 1e-9 * std::max({1.0, std::fabs(left), std::fabs(right)});
  return t >= left - tolerance && t <= right + tolerance;
}

double clampInto(double t, double left, double right) {
  return std::clamp(t, std::min(left, right), std::max(left, right));
}

// waitForMove, false with the reply text when the controller refused the backlash return
// move; every other move error reaches the caller.
bool waitRefusable(FullStepMotor& m, bool tirf = false) {
  try {
    m.waitForMove();
  } catch (const MoveRefused& e) {
    if (tirf) COM_iRefuse(1, "Tirf motor exception: %s.\n", e.what());
    else COM_iRefuse(1, "%s Exception: %s\n", m.name.c_str(), e.what());
    return false;
  }
  return true;
}

}  // namespace

// ---- shared by the commands ----

void FI_vPostAndShutDown(int code, const char* text, bool reply) {
  if (TM_iMoveInterrupted()) {
    // A wait cut short (the client's "X", the client leaving, a silent stage controller)
    // answers the error; the controller serves on. A wait that said why it ended answers that
    // reason (the interrupted success becomes it as it goes out), never an encoder error.
    if (reply && COM_iInterrupted()) {
      g_Response.status = 0;
      g_Response.text[0] = '\0';
    } else if (reply) {
      g_Response.status = -1;
      snprintf(g_Response.text, sizeof g_Response.text, "%s", text);
    }
    UTL_vLogError("%s", text);
    return;
  }
  if (reply) {
    g_Response.status = code;
    g_Response.kind = 1;
    snprintf(g_Response.text, sizeof g_Response.text, "%s", text);
  }
  UTL_vLogError("%s", text);
  COM_iPostStatus(code, 1, text, 1);
  IN_vShutdownController(IN_SHUTDOWN_FAILURE, 1, nullptr);
}

// ---- records ----

FiMotorConfigs::FiMotorConfigs() {
  for (int type = 1; type <= FI_MOTOR_TYPES; ++type) setMissingSectionDefaults(*record(type));
}

FullStepMotorConfig* FiMotorConfigs::record(int type) {
  switch (type) {
    case FI_FIELD_STOP: return &fieldStop;
    case FI_KOHLER: return &kohler;
    case FI_CVF: return &cvf;
    case FI_TIRF: return &tirf;
    case FI_TIRF_Z: return &tirfZ;
    case FI_WAVE_1: return &wave1;
    case FI_WAVE_2: return &wave2;
    default: return nullptr;
  }
}

const char* FI_pcMotorName(int type) {
  static const char* const kNames[] = {"Field Stop Motor", "Kohler Critical Motor", "Broadband CVF Motor", "Tirf Motor",
                                       "Tirf Z Motor",     "Tirf Half Wave 1 Motor", "Tirf Half Wave 2 Motor"};
  return type >= 1 && type <= FI_MOTOR_TYPES ? kNames[type - 1] : "";
}

bool FI_bMotorConfigured(int type) { return type >= 1 && type <= FI_MOTOR_TYPES && s_configured[type]; }

void FI_vSetConfigured(int type) {
  if (type >= 1 && type <= FI_MOTOR_TYPES) s_configured[type] = true;
}

int FI_iReadConfig() {
  int changed = 0;
  const char* name = "Fluorescence Illuminator";
  if (CFG_iRenameSection(iniPath(), "Fluorescense Illuminator", &changed, name) != 0 &&
      !ConfigSection(iniPath(), name).exists()) {
    // A file that could not be rewritten keeps the old spelling: the section is read under it.
    UTL_vLogError("Unable to rename [Fluorescense Illuminator] in the configuration file.\n");
    name = "Fluorescense Illuminator";
  }
  ConfigSection fi(iniPath(), name);
  if (fi.exists()) {
    g_FiType = fi.getInt("Type", 0);
  } else {
    UTL_vLogInfo("Could not find config section [%s].\n", "Fluorescence Illuminator");
    g_FiType = 0;
  }
  if (g_FiType <= 0) return 0;
  for (int type : {FI_FIELD_STOP, FI_KOHLER, FI_CVF}) FI_vReadMotorConfig(type);
  if (g_FiType == 1 || g_FiType > 2) {
    FI_vReadTirfConfig();
    FI_vReadMotorConfig(FI_TIRF_Z);
    if (g_FiType == 1 || g_FiType == 4) {
      FI_vReadMotorConfig(FI_WAVE_1);
      FI_vReadMotorConfig(FI_WAVE_2);
    }
    FI_vReadConcentratorConfig();
  }
  for (double& stop : g_FiMotorConfigs.tirf.tirfStops) stop = 0;
  return 0;
}

// ---- the FI object ----

FI::FI(FiMotorConfigs& records) : tirf_(&records.tirf) {
  static const int kOrder[] = {FI_FIELD_STOP, FI_KOHLER, FI_CVF, FI_TIRF, FI_WAVE_1, FI_WAVE_2, FI_TIRF_Z};
  for (int type : kOrder) {
    try {
      motors.try_emplace(type, FI_pcMotorName(type), *records.record(type));
    } catch (const std::runtime_error& e) {
      // A refused record leaves the type without motor: homing it fails like any homing.
      UTL_vLogError("Unable to set up the FI motor \"%s\": %s\n", FI_pcMotorName(type), e.what());
    }
  }
  for (int type : kOrder) configs[type] = records.record(type);
}

FullStepMotor* FI::findMotor(int type) {
  auto it = motors.find(type);
  return it == motors.end() ? nullptr : &it->second;
}

FullStepMotorConfig* FI::findConfig(int type) {
  auto it = configs.find(type);
  return it == configs.end() ? nullptr : it->second;
}

void FI::limits(FullStepMotor& m, double* left, double* right) const {
  *left = m.stepsToUnits(m.leftLimit);
  *right = m.stepsToUnits(m.rightLimit);
}

int FI::homeMotor(int type) {
  FullStepMotor* m = findMotor(type);
  FullStepMotorConfig* c = findConfig(type);
  if (!m || !c) {
    UTL_vLogInfo("Invalid Motor \"%s\"...\n", FI_pcMotorName(type));
    return 1;
  }
  if (c->channel != 0) UTL_vLogInfo(" - motor \"%s\" is initializing...\n", m->name.c_str());
  // A command already cut short (the client's "X", its leaving, a close request) homes nothing.
  if (COM_iInterrupted()) {
    endHoming(type);
    return 1;
  }
  m->homingLost = false;
  try {
    m->setLmcOffset(0);
    int rc = 0;
    if (c->encoderCounts != 0) rc = type == FI_TIRF ? m->homeHardStop(*c) : m->homeHardStopChecked(*c);
    else rc = m->homeLimit(*c, kHomeLimitSet);
    double start = 0;
    switch (type) {
      case FI_FIELD_STOP:
      case FI_WAVE_1: start = 100; break;
      case FI_KOHLER: start = 1; break;
      case FI_TIRF: start = c->maxPosition; break;
      default: start = 0; break;
    }
    if (rc != 0 || moveMotor(type, start, true) != 0) {
      endHoming(type);
      return 1;
    }
  } catch (const std::runtime_error& e) {
    m->DumpStatus();
    UTL_vLogInfo("Exception thrown when homing \"%s\": %s\n", m->name.c_str(), e.what());
    endHoming(type);
    return 1;
  }
  m->setLmcOffset(c->lmcValue);
  return 0;
}

void FI::endHoming(int type) {
  FullStepMotor* m = findMotor(type);
  FullStepMotorConfig* c = findConfig(type);
  if (!m || !c) return;
  // The switches a homing without encoder counts as home stay armed once it is homed. A motor
  // without its section is not homed at start-up and moves as it did before: a homing it could
  // not complete (it has nothing to home against) must not leave it unmovable until a restart.
  m->endHomingEarly(*c, c->encoderCounts != 0 ? 0 : kHomeLimitSet, s_configured[type]);
}

int FI::moveMotor(int type, double x, bool wait) {
  FullStepMotor* m = findMotor(type);
  if (!m) {
    COM_iRefuse(1, "Unable to move invalid motor\n");
    return 1;
  }
  double left = 0, right = 0;
  limits(*m, &left, &right);
  double target = x;
  switch (type) {
    case FI_FIELD_STOP: target = left + (right - left) * x / 100; break;
    case FI_KOHLER:
    case FI_CVF: target = (std::fabs(right) - std::fabs(left)) * x; break;
    case FI_WAVE_1:
    case FI_WAVE_2: target = (std::fabs(right) - std::fabs(left)) * x / 100; break;
    default: break;
  }
  if (!insideLimits(target, left, right)) {
    COM_iRefuse(1, "Unable to move outside of motor boundaries.\n");
    return 2;
  }
  target = clampInto(target, left, right);
  try {
    m->moveAbsolute(target);
  } catch (const MoveRefused& e) {
    COM_iRefuse(1, "%s Exception: %s\n", m->name.c_str(), e.what());
    return kMoveRefused;
  } catch (const MoveError& e) {
    COM_iRefuse(1, "%s Exception: %s\n", m->name.c_str(), e.what());
    return 1;
  }
  // Any other move error while waiting is the caller's (it shuts the controller down).
  if (wait && !waitRefusable(*m)) return kMoveRefused;
  if (type == FI_KOHLER) UTL_vSleep(kKohlerSettleSeconds);
  return 0;
}

int FI::moveMotorRaw(int type, int x) {
  FullStepMotor* m = findMotor(type);
  if (!m) {
    COM_iRefuse(1, "Unable to move invalid motor\n");
    return 1;
  }
  try {
    m->moveAbsolute(x);
  } catch (const MoveError& e) {
    COM_iRefuse(1, "%s Exception: %s\n", m->name.c_str(), e.what());
    return 1;
  }
  return waitRefusable(*m) ? 0 : 1;
}

FullStepMotor* FI::reportingMotor(int type) {
  FullStepMotor* m = findMotor(type);
  // A position the controller could not report when a move ended is asked for again; what
  // is still owed keeps it unknown (the result is in positionKnown).
  if (m && !m->positionKnown) (void)m->catchUp();
  return m;
}

double FI::getPosition(int type) {
  FullStepMotor* m = reportingMotor(type);
  if (!m) return 0;
  // A refused move whose position could not be read back, or a homing that did not complete,
  // left the motor somewhere unknown.
  if (!m->positionKnown || m->homingLost) return -1;
  double p = m->getPosition();
  double left = 0, right = 0;
  limits(*m, &left, &right);
  double value = p;
  switch (type) {
    case FI_KOHLER: value = p > -25 ? 0 : 1; break;
    case FI_FIELD_STOP: value = right == left ? 0 : (p - left) / (right - left) * 100; break;
    case FI_WAVE_1:
    case FI_WAVE_2: {
      double range = std::fabs(right) - std::fabs(left);
      value = range == 0 ? 0 : p * 100 / range;
      break;
    }
    case FI_CVF: value = p < 12 ? 0 : 1; break;
    default: break;
  }
  return value + 0.0;  // no "-0" in the replies
}

int FI::getRawPosition(int type) {
  FullStepMotor* m = reportingMotor(type);
  if (!m) return 0;
  double p = std::trunc(m->getPosition());
  return p >= INT32_MAX ? INT32_MAX : p <= INT32_MIN ? INT32_MIN : static_cast<int>(p);
}

double FI::getMinPosition(int type) {
  if (type == FI_TIRF) return tirf_->minPosition;
  if (type == FI_TIRF_Z) {
    FullStepMotor* m = findMotor(type);
    return m ? m->stepsToUnits(m->leftLimit) : 0;
  }
  return 0;
}

double FI::getMaxPosition(int type) {
  if (type == FI_TIRF) return tirf_->maxPosition;
  if (type == FI_TIRF_Z) {
    FullStepMotor* m = findMotor(type);
    return m ? m->stepsToUnits(m->rightLimit) : 0;
  }
  return type == FI_FIELD_STOP ? 100 : 1;
}

int FI::setSoftLimits(int type, bool configured) {
  FullStepMotor* m = findMotor(type);
  FullStepMotorConfig* c = findConfig(type);
  if (!m || !c) return 0;
  int rc = m->setLeftLimit(configured ? c->minPosition : -kCalibrationLimit);
  return m->setRightLimit(configured ? c->maxPosition : kCalibrationLimit) | rc;
}

bool FI::checkMotorStatus(int type) {
  FullStepMotor* m = findMotor(type);
  return !m || m->readStatus() != 0;
}

int FI::waitForAllMotors() {
  for (auto& [type, motor] : motors) motor.waitForMove();
  return 1;
}

int FI::moveTirf(double x, bool wait) {
  FullStepMotor* m = findMotor(FI_TIRF);
  if (!m) {
    COM_iRefuse(1, "Unable to move invalid motor\n");
    return 1;
  }
  double left = 0, right = 0;
  limits(*m, &left, &right);
  if (!insideLimits(x, left, right)) {
    COM_iRefuse(1, "Unable to move outside of tirf boundaries (%.1f,%.1f).\n", left, right);
    return 1;
  }
  try {
    m->moveAbsolute(clampInto(x, left, right));
  } catch (const MoveError& e) {
    COM_iRefuse(1, "Tirf motor exception: %s.\n", e.what());
    return 1;
  }
  if (wait && !waitRefusable(*m, true)) return 1;
  return 0;
}

int FI::moveTirfToStop(unsigned id, bool wait) {
  if (id >= FI_TIRF_STOPS) {
    UTL_vLogError("moveTirfToStop: requested stop ID %d is invalid (%d).\n", static_cast<int>(id), FI_TIRF_STOPS);
    return -1;
  }
  return moveTirf(tirf_->tirfStops[id], wait);
}

int FI::setTirfStop(unsigned id, double x) {
  if (id >= FI_TIRF_STOPS) {
    UTL_vLogError("setTirfStop: requested stop ID %d is invalid (%d).\n", static_cast<int>(id), FI_TIRF_STOPS);
    return -1;
  }
  if (x < tirf_->minTirfPosition || x > tirf_->maxPosition) {
    UTL_vLogError("setTirfStop: requested position %.2f is invalid (%.2f,%.2f).\n", x, tirf_->minTirfPosition,
                  tirf_->maxPosition);
    return -1;
  }
  tirf_->tirfStops[id] = x;
  return 0;
}

double FI::getTirfPosition(double* out) {
  FullStepMotor* m = reportingMotor(FI_TIRF);
  double p = m ? m->getPosition() : 0;
  if (out) *out = p;
  return p;
}

int FI::reloadMotorConfig(int type, const FullStepMotorConfig& record) {
  FullStepMotor* m = findMotor(type);
  if (!m) return 1;
  try {
    *m = FullStepMotor(FI_pcMotorName(type), record);
  } catch (const std::runtime_error& e) {
    UTL_vLogError("Unable to set up the FI motor \"%s\": %s\n", FI_pcMotorName(type), e.what());
    motors.erase(type);
    return 1;
  }
  return 0;
}

// ---- start-up and the module's functions ----

namespace {

// A homing at start-up that the client's "X" or leaving, a close request or a silent controller
// cut short at motor type: that motor and those still to be homed after it are not homed (they
// are not moved until "REHOME" homes them), and the error waits in the queue for the client, as
// a wheel's does; nothing is shut down.
void abandonHoming(int type, const char* text) {
  for (int later = type + 1; later <= FI_MOTOR_TYPES; ++later)
    if (homedAtStart(later) && s_configured[later]) g_FI->endHoming(later);
  COM_iPostStatus(1403, 3, text, 0);
}

}  // namespace

int FI_iInitialize() {
  if (g_FiType <= 0) return 0;
  const char* current = "";
  try {
    g_FI = std::make_shared<FI>(g_FiMotorConfigs);
    UTL_vLogInfo("Initializing Fluorescence Illumination motors...\n");
    for (int type = 1; type <= FI_MOTOR_TYPES; ++type) {
      // A motor without its section has nothing to home against: it stays simulated.
      if (!homedAtStart(type) || !s_configured[type]) continue;
      current = FI_pcMotorName(type);
      if (g_FI->homeMotor(type) != 0) {
        char text[256];
        snprintf(text, sizeof text, "Unable to initialize FI Motor(%s)...Unable to home motor.\n", current);
        if (TM_iMoveInterrupted()) abandonHoming(type, text);
        FI_vPostAndShutDown(1403, text, true);
        return 1;
      }
    }
    current = "";
    if (g_FiType > 2) {
      double position = g_FI->getTirfPosition(nullptr);
      for (unsigned id = 0; id < FI_TIRF_STOPS; ++id) g_FI->setTirfStop(id, position);
    }
    if (g_BeamConcentrator.channel >= 0 && FI_iSetConcentrator(&g_BeamConcentrator, 0) != 0)
      UTL_vLogError("Unable to take the beam concentrator out.\n");
  } catch (...) {
    char text[256];
    snprintf(text, sizeof text, "Unable to initialize FI motor \"%s\" due to encoder error.\n", current);
    FI_vPostAndShutDown(502, text, true);
    return 1;
  }
  return 0;
}

int FI_getCapability(unsigned id) {
  if (g_FiType <= 0) return 0;
  const FiMotorConfigs& r = g_FiMotorConfigs;
  switch (id) {
    case 0:
    case 6:
    case 7: return 1;
    case 1: return r.fieldStop.channel > 0;
    case 2: return r.cvf.channel > 0;
    case 3: return r.tirf.channel > 0;
    case 4: return r.tirfZ.channel > 0;
    case 5: return r.wave1.channel > 0;
    case 8: return r.kohler.channel > 0;
    case 9: return g_BeamConcentrator.channel >= 0;
    default:
      UTL_vLogInfo("FI_getCapability: received unknown capability ID (%d).\n", static_cast<int>(id));
      return 0;
  }
}

int FI_iGetTirfDepth() {
  if (g_FiType <= 0 || !g_FI) return -1;
  try {
    g_FI->waitForAllMotors();
  } catch (const std::runtime_error& e) {
    char text[256];
    snprintf(text, sizeof text, "Shutting down due to fatal move error: %s.\n", e.what());
    FI_vPostAndShutDown(502, text, false);
    return -1;
  }
  return 1;
}

int FI_iMoveTirfToStop(int id, int wait) {
  if (g_FiType <= 0 || !g_FI) return 1;
  try {
    return g_FI->moveTirfToStop(static_cast<unsigned>(id), wait != 0);
  } catch (const std::runtime_error&) {
    FI_vPostAndShutDown(502, "Unable to position FI (TIRF) due to encoder error.\n", true);
    return 1;
  }
}

int FI_iSetConcentrator(BeamConcentrator* c, int in) {
  // Under stage emulation the library is closed: a real output acts as an emulated one.
  if (c->channel == 0 || (c->channel > 0 && g_EmulateStage)) {
    UTL_vLogInfo(" - Concentrator is being emulated!\n");
  } else if (c->channel < 0) {
    UTL_vLogInfo(" - Concentrator not present!\n");
  } else {
    const int moved = tm_write_power(c->channel, in ? 1 : -1);
    UTL_vSleep(c->delayMs / 1000.0);
    // The output is switched off even after a refused start; either failure leaves the
    // concentrator where it was.
    if ((moved | tm_write_power(c->channel, 0)) != 0) {
      UTL_vLogError("Unable to move the concentrator.\n");
      return 1;
    }
  }
  c->isIn = in ? 1 : 0;
  return 0;
}
