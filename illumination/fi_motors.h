#pragma once
// The fluorescence illuminator: up to seven whole-step motors on the stage motor controller
// (field stop, Kohler/critical and CVF switches, TIRF, TIRF Z, two half-wave plates) and a
// beam concentrator pulsed through a chassis power output.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "stage/full_step_motor.h"

// Motor types: the key of every map and the argument of every FI operation.
enum : int {
  FI_FIELD_STOP = 1,  // percent of the soft-limit range
  FI_KOHLER = 2,      // state 0/1
  FI_CVF = 3,         // state 0/1
  FI_TIRF = 4,        // motor position
  FI_TIRF_Z = 5,      // motor position
  FI_WAVE_1 = 6,      // percent of the range
  FI_WAVE_2 = 7,      // percent of the range
};
constexpr int FI_MOTOR_TYPES = 7;
constexpr int FI_TIRF_STOPS = 10;

// The TIRF motor's record: its motor keys, the depth range the client sees and the stored
// positions the camera scans select per laser (0-based here, 1..10 for the client).
struct TirfMotorConfig : FullStepMotorConfig {
  double minTirfPosition = 0;
  double maxTirfPosition = 0;
  double tirfStops[FI_TIRF_STOPS] = {};
};

// One record per motor type. A record whose section was never read holds the defaults of
// a missing section on channel 0 (a simulated motor).
struct FiMotorConfigs {
  FiMotorConfigs();
  // The record of a type 1..7, null for any other.
  FullStepMotorConfig* record(int type);

  FullStepMotorConfig fieldStop, kohler, cvf;
  TirfMotorConfig tirf;
  FullStepMotorConfig tirfZ, wave1, wave2;
};

struct BeamConcentrator {
  int32_t isIn = 0;
  int32_t channel = -1;  // power output 13 or 14; 0 emulated; -1 not present
  int32_t delayMs = 0;   // length of the power pulse
};

class FIError : public std::runtime_error {
 public:
  explicit FIError(const std::string& text) : std::runtime_error(text) {}
};

// The motors of the illuminator. Positions are user units of the motor's section unless
// an operation says otherwise; moves report their refusals in the current reply's text.
class FI {
 public:
  // Builds the motors in the order 1, 2, 3, 4, 6, 7, 5 (the order of their first controller
  // access). A record the motor layer refuses is logged and leaves that type without motor.
  explicit FI(FiMotorConfigs& records);

  FullStepMotor* findMotor(int type);
  FullStepMotorConfig* findConfig(int type);

  // Homing and the start position: 0, or 1 on failure (never throws a runtime error). A homing
  // that fails, or that a command already cut short does not start, ends as endHoming says.
  [[nodiscard]] int homeMotor(int type);
  // A motor whose homing did not complete: stopped, with its switches and encoder as it works
  // with them, read back, and not homed (its moves are refused) until a homing completes.
  void endHoming(int type);
  // x in the caller's unit: 0 moved, 1 failed, 2 outside the soft limits, 3 refused or
  // unanswered by the controller (the position is then the one read back, or unknown). A
  // move error raised while waiting reaches the caller.
  static constexpr int kMoveRefused = 3;
  [[nodiscard]] int moveMotor(int type, double x, bool wait);
  // Absolute move in user units without conversion, then a wait: 0 or 1.
  [[nodiscard]] int moveMotorRaw(int type, int x);
  double getPosition(int type);
  int getRawPosition(int type);
  double getMinPosition(int type);
  double getMaxPosition(int type);
  // The record's limits, or +-32768 user units for the console calibration: 0, or nonzero
  // when the controller refused one (that limit stays as it was).
  [[nodiscard]] int setSoftLimits(int type, bool configured);
  // True when the motor is missing or its status shows anything (a limit, an error).
  bool checkMotorStatus(int type);
  // Waits for every motor in type order; a move error reaches the caller. Returns 1.
  int waitForAllMotors();

  [[nodiscard]] int moveTirf(double x, bool wait);
  // 0, 1 (refused), or -1 for an id outside 0..9.
  [[nodiscard]] int moveTirfToStop(unsigned id, bool wait);
  int setTirfStop(unsigned id, double x);
  double getTirfPosition(double* out);
  double getMinTirfPosition() const { return tirf_->minTirfPosition; }
  double getMaxTirfPosition() const { return tirf_->maxTirfPosition; }
  double getTirfMotorMin() const { return tirf_->minPosition; }
  double getTirfMotorMax() const { return tirf_->maxPosition; }

  // Rebuilds the motor from a record: 0, or 1 when it is missing or the record is refused
  // (the motor is then missing).
  [[nodiscard]] int reloadMotorConfig(int type, const FullStepMotorConfig& record);

  std::map<int, FullStepMotor> motors;
  std::map<int, FullStepMotorConfig*> configs;

 private:
  // The soft limits in user units.
  void limits(FullStepMotor& m, double* left, double* right) const;
  // findMotor for a position to report: one the controller could not report is read first.
  FullStepMotor* reportingMotor(int type);
  TirfMotorConfig* tirf_;
};

extern int g_FiType;  // [Fluorescence Illuminator] "Type"; 0 or below: no illuminator
extern FiMotorConfigs g_FiMotorConfigs;
extern BeamConcentrator g_BeamConcentrator;
extern std::shared_ptr<FI> g_FI;

// Configuration phase: the type and the sections it names. Returns 0.
int FI_iReadConfig();
// Device start-up: builds the motors and homes them. 0, or 1 after a homing failure (the
// controller is then shutting down).
[[nodiscard]] int FI_iInitialize();
// Whether the illuminator offers a capability: 1 field stop, 2 CVF, 3 TIRF, 4 TIRF Z,
// 5 half-wave plate 1, 8 Kohler, 9 beam concentrator; 0, 6 and 7 any illuminator.
int FI_getCapability(unsigned id);
// Waits until the motors stop: 1, or -1 without an illuminator or after a move error
// (which shuts the controller down). It gives no depth.
[[nodiscard]] int FI_iGetTirfDepth();
// Moves the TIRF motor to stop id (0..9): 0 moved, 1 refused or no illuminator, -1 a bad
// id. A move error while waiting shuts the controller down.
[[nodiscard]] int FI_iMoveTirfToStop(int id, int wait);
[[nodiscard]] int FI_iSetConcentrator(BeamConcentrator* c, int in);
// "Field Stop Motor" ... "Tirf Half Wave 2 Motor" for 1..7 (also the INI section), else "".
const char* FI_pcMotorName(int type);
// Whether the record of a type came from its INI section (only those are homed).
bool FI_bMotorConfigured(int type);

// Client commands (fixed arguments of the command table).
void FI_vMoveMotor(int fixed);
void FI_vMotorInfo(int fixed);
void FI_vHomeMotor();
void FI_vSetTirfDepth();
void FI_vMoveTirfDepthRel();
void FI_vSetTirfStop();
void FI_vGetTirfInfo();
void FI_vGetVxaFiInfo();
void FI_vSetLbcPos();
void FI_vGetLbcPos();
void FI_vTestLbc();
void FI_vSetWavePos();
void FI_vGetWaveInfo();
void FI_vSetTirfZPos();
void FI_vGetTirfZInfo();
void FI_vSetMotorInfo();
void FI_vCalibrateTirfZ();

// Console dialogues: one motor (0 ended with ENTER, 1 with ESC or declined, -1 when a move or
// the motor's limits failed: the motor then stands where the operator did not put it) and the
// two half-wave plates (a keypad key).
[[nodiscard]] int FI_vCalibrateMotor(int type);
void FI_vCalibrateWavePlates();
