// The stage on emulated motors, in-process: the initialisation and its question, the retract
// at shut-down, the functions the keys call, and move rules that the replies alone do not show.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "stage/st_stage.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"
#include "tests/controller/core_fixture.h"
#include "tests/stage/emulated_stage.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr double kRad = 3.141592654 / 180;

using StageFixture = rktest::EmulatedStage;

TEST_F(StageFixture, StageWithoutLimitSearchOnlyZeroesZ) {
  x()->position = 7;
  z()->position = 55;
  EXPECT_EQ(ST_iInitializeStage(), 0);
  EXPECT_EQ(x()->position, 7);
  EXPECT_EQ(z()->position, 0);
  EXPECT_EQ(z()->stagePosition, 0);
  EXPECT_EQ(x()->stagePosition, 7);
}

TEST_F(StageFixture, RefusedInitialisationFailsTheStart) {
  x()->motorType = TM_TYPE_LIMIT_SEARCH | 1;
  x()->position = 7;
  type("n");
  CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ST_iInitializeStage(), 1);
  std::string out = GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("OK to initialize the stage now (y/n)? "), std::string::npos) << out;
  EXPECT_NE(err.find("Unable to continue without stage initialization.\n"), std::string::npos) << err;
  EXPECT_EQ(x()->position, 7);  // nothing moved
}

TEST_F(StageFixture, InitialisationWithoutAKeyOnInputThatIsNoTerminalIsRefusedAtOnce) {
  x()->motorType = TM_TYPE_LIMIT_SEARCH | 1;
  x()->position = 7;
  CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ST_iInitializeStage(), 1);  // returns: nobody is there to answer
  std::string out = GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("OK to initialize the stage now (y/n)? "), std::string::npos) << out;
  EXPECT_NE(err.find("Unable to continue without stage initialization.\n"), std::string::npos) << err;
  EXPECT_EQ(x()->position, 7);
}

TEST_F(StageFixture, AcceptedInitialisationCentresTheSearchedAxes) {
  x()->motorType = TM_TYPE_LIMIT_SEARCH | 1;
  x()->minPosition = x()->minBoundary = 0;
  x()->maxPosition = x()->maxBoundary = 50000;
  y()->minPosition = y()->minBoundary = -10000;
  y()->maxPosition = y()->maxBoundary = 10000;
  z()->position = 55;
  // The question, the key after "Please lower the microscope objective" and the one after
  // "Retract XY stage motors" (neither axis has an encoder or a switch).
  type("ykk");
  CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ST_iInitializeStage(), 0);
  std::string out = GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Please lower the microscope objective and clear the stage surface."), std::string::npos);
  EXPECT_EQ(x()->position, 25000);  // the middle: 0 is no position of this travel
  EXPECT_EQ(y()->position, 0);
  EXPECT_EQ(z()->position, 0);
}

struct RetractCase {
  const char* name;
  int chassis;
  bool switches;  // both X and Y have a minimum switch
  std::string keys;
  bool asked;
  double x, y;  // positions afterwards (Y has a negative gain)
  int startupFlags = 0;
};

void PrintTo(const RetractCase& c, std::ostream* os) { *os << c.name; }

class Retract : public StageFixture, public ::testing::WithParamInterface<RetractCase> {};

TEST_P(Retract, OffersTheRetractOnlyWhereNoSwitchStopsTheStage) {
  const RetractCase& c = GetParam();
  g_ChassisType = c.chassis;
  const int savedFlags = g_StartupFlags;
  g_StartupFlags = c.startupFlags;
  x()->minLimitSwitch = y()->minLimitSwitch = c.switches ? 1 : 0;
  y()->gain = -1;
  y()->inverseGain = -1;
  x()->position = y()->position = 5;
  x()->stopNames = {"a", "NoDetent"};
  x()->stopPositions = {1, 0};
  type(c.keys);
  CaptureStdout();
  EXPECT_EQ(ST_iRetractOnExit(), 0);
  g_StartupFlags = savedFlags;
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out.find("Retract XY stage motors (y/n)? ") != std::string::npos, c.asked) << out;
  EXPECT_EQ(x()->position, c.x);
  EXPECT_EQ(y()->position, c.y);
  EXPECT_TRUE(x()->stopNames.empty());
  EXPECT_TRUE(x()->stopPositions.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Retract,
                         ::testing::Values(RetractCase{"Yes", 0, false, "y", true, -12500, 12500},
                                           RetractCase{"No", 0, false, "n", true, 5, 5},
                                           RetractCase{"SwitchesStopTheStage", 0, true, "y", false, 5, 5},
                                           RetractCase{"UsbChassis", 2, false, "y", false, 5, 5},
                                           // Console input that is no terminal and holds no key: the
                                           // safe answer at once, no wait.
                                           RetractCase{"NoKeyWithoutATerminal", 0, false, "", true, 5, 5},
                                           // "-nq": not asked, not retracted, a typed key left alone.
                                           RetractCase{"NoQuestionsOption", 0, false, "y", false, 5, 5,
                                                       IN_NO_QUESTIONS}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StageFixture, KeyFunctions) {
  MotorRecord** array = nullptr;
  int count = -1;
  EXPECT_EQ(ST_iGetAxisMotors('Y' | 0x100, &array, &count), 0);  // the low byte counts
  EXPECT_EQ(array, g_MotorTable.yArray);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ST_iGetAxisMotors('z', &array, &count), 1);
  EXPECT_EQ(array, nullptr);

  EXPECT_EQ(ST_iSetLmcMask(5), 5);
  EXPECT_EQ(g_LmcMask, 5);
  EXPECT_EQ(x()->lmcEnable, 1);
  EXPECT_EQ(y()->lmcEnable, 0);
  EXPECT_EQ(z()->lmcEnable, 1);
  EXPECT_EQ(ST_iGetLmcMask(), 5);
  // The client's LMC command leaves the keys' mask alone.
  EXPECT_EQ(rktest::runCommand("LMC,2;"), 0);
  EXPECT_EQ(ST_iGetLmcMask(), 2);
  EXPECT_EQ(g_LmcMask, 5);

  z()->position = 123.5;
  ST_vMarkZPosition2();
  for (StatusChannel* c : g_StatusChannels) {
    EXPECT_EQ(c->zMark2, 123.5);
    EXPECT_EQ(c->zMark2Set, 1);
  }
}

TEST_F(StageFixture, JogInProgressRefusesMoves) {
  g_KeypadBusy = 1;
  for (const char* word : {"AX", "RXYZT", "LMC"}) {
    rktest::runCommand(std::string(word) + ",1,2,3,4;");
    EXPECT_EQ(g_Response.status, -1);
    EXPECT_EQ(reply(), std::string("Stage is in motion (") + word + ").");
  }
  EXPECT_EQ(x()->position, 0);
}

struct LmcCase {
  const char* command;
  int lmcReset;
  int pending;
};

TEST_F(StageFixture, UseLmcSchedulesTheStrokeOfTheMovedGroup) {
  const LmcCase cases[] = {{"AXY,1,2,1;", 1, 7}, {"AZ,5,1;", 1, 4}, {"AZ,5;", 1, 0}, {"RZ,5,1;", 1, 4},
                           {"RXY,1,1,1;", 1, 7}, {"AX,5,1;", 0, 0}};
  for (const LmcCase& c : cases) {
    g_PendingLmcGroup = 0;
    g_LmcReset = c.lmcReset;
    rktest::runCommand(c.command);
    EXPECT_EQ(g_Response.status, 0) << c.command;
    EXPECT_EQ(g_PendingLmcGroup, c.pending) << c.command;
  }
}

TEST_F(StageFixture, RotatedConversionMovesBothAxesAndHoldsEachAgainstItsBoundaries) {
  CoordConversion c;
  c.type = TM_COORD_ROTATION;
  c.cameraAngle = 30 * kRad;
  CoordConversion* p = &c;
  ASSERT_EQ(TM_iGetSetCoordConversion(1, &p, TM_COORD_STORE), 0);
  y()->minBoundary = 0;  // the Y motor target below is outside

  // The Y motor the X move drives along would pass its boundary: nothing moves.
  testing::internal::CaptureStderr();
  rktest::runCommand("AX,1000;");
  EXPECT_EQ(reply(), "Unable to move outside of stage boundaries.\n");
  EXPECT_EQ(x()->position, 0);
  EXPECT_EQ(y()->position, 0);
  rktest::runCommand("AXY,1000,0;");
  EXPECT_EQ(reply(), "Unable to move outside of XY stage boundaries.\n");
  testing::internal::GetCapturedStderr();

  y()->minBoundary = -12500;
  rktest::runCommand("AX,1000;");
  EXPECT_EQ(g_Response.status, 0) << reply();
  EXPECT_NEAR(x()->position, 1000 * cos(30 * kRad), 1e-9);
  EXPECT_NEAR(y()->position, -1000 * sin(30 * kRad), 1e-9);

  // Turned by 90 degrees, a relative X move is a Y move: X is held against nothing, Y against
  // its boundaries.
  c.cameraAngle = 90 * kRad;
  ASSERT_EQ(TM_iGetSetCoordConversion(1, &p, TM_COORD_STORE), 0);
  const double xBefore = x()->position, yBefore = y()->position;
  y()->minBoundary = yBefore - 500;
  testing::internal::CaptureStderr();
  rktest::runCommand("RX,1000;");
  EXPECT_EQ(reply(), "Unable to move outside of Y axis boundary.\n");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(y()->position, yBefore);
  y()->minBoundary = -12500;
  rktest::runCommand("RX,1000;");
  EXPECT_EQ(g_Response.status, 0) << reply();
  EXPECT_EQ(x()->position, xBefore);
  EXPECT_NEAR(y()->position, yBefore - 1000, 1e-6);
}

TEST_F(StageFixture, RippleTargetOutsideItsRangeMovesNothing) {
  CoordConversion c;
  c.type = TM_COORD_RIPPLE;
  c.rippleAmp[0] = c.rippleAmp[1] = 100;
  c.rippleFreq[0] = c.rippleFreq[1] = 0.01;
  CoordConversion* p = &c;
  ASSERT_EQ(TM_iGetSetCoordConversion(1, &p, TM_COORD_STORE), 0);
  testing::internal::CaptureStderr();
  rktest::runCommand("AX,5000;");
  EXPECT_EQ(reply(), "Unable to move outside of stage boundaries.\n");
  rktest::runCommand("RX,5000;");
  EXPECT_EQ(reply(), "Unable to move outside of X axis boundary.\n");
  rktest::runCommand("RXY,5000,0;");
  EXPECT_EQ(reply(), "Invalid move beyond minimum X.\n.\n");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(x()->position, 0);
  EXPECT_EQ(y()->position, 0);
}

// The stage's boundaries may reach beyond a motor's travel (an emulated stage whose travel
// ends were never searched): the move the travel guard refuses sent nothing, so the command
// answers its error and the controller goes on serving instead of shutting down. Every axis's
// target is checked before the first starts: X does not move when Y's target is refused.
TEST_F(StageFixture, AMoveTheTravelGuardRefusesIsAnErrorNotAShutDown) {
  for (MotorRecord* r : {x(), y()}) {
    r->minBoundary = -20000;
    r->maxBoundary = 20000;
    r->minPosition = -12500;
    r->maxPosition = 5;
  }
  testing::internal::CaptureStderr();
  for (const char* command :
       {"RXY,100,100;", "RXYZ,100,0,0;", "RXY,-100,100;", "RXYZ,-100,100,0;", "RXYZT,-100,100,0,1000;", "AXY,-100,100;"}) {
    SCOPED_TRACE(command);
    rktest::runCommand(command);
    EXPECT_EQ(g_Response.status, -1);
    EXPECT_NE(reply().find("Unable to position stage"), std::string::npos) << reply();
    EXPECT_EQ(x()->position, 0);
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(StageFixture, SpeedCommandsChangeTheLastMotorOfTheName) {
  MotorRecord other;
  snprintf(other.name, sizeof other.name, "x");
  g_AllMotorList[0] = x();
  g_AllMotorList[1] = &other;
  g_AllMotorCount = 2;
  CaptureStdout();
  rktest::runCommand("SET_ACCELERATION,X,500;");
  EXPECT_EQ(g_Response.status, 0);
  EXPECT_EQ(g_Response.deferred, 1);
  EXPECT_EQ(other.accelRamp[0], 500);
  EXPECT_EQ(other.accelRamp[1], 0);  // the ramps not given are 0
  EXPECT_EQ(x()->accelRamp[0], 1);
  other.velocityRamp[2] = 8;
  other.baseVelocity = 3;
  rktest::runCommand("ADJUST_MOTOR_SPEED,x,0.5;");
  EXPECT_EQ(other.accelRamp[0], 250);
  EXPECT_EQ(other.velocityRamp[2], 4);
  EXPECT_EQ(other.baseVelocity, 3);
  GetCapturedStdout();
  g_AllMotorCount = 0;
}

}  // namespace
