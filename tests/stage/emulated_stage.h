/*
 * A gtest fixture over ConsolePipe. SetUp runs the base SetUp first, then zeroes the controller
 * globals and rebuilds one motor record per axis into the stage and XY lists. TearDown clears the
 * conversions and motor counts before the base TearDown. The static accessors read the response
 * text and the table's x, y and z records.
 */
#pragma once
// The stage on emulated motors for in-process tests: X, Y and Z records in the motor table and
// lists (Z over -2000..2000, X and Y over -12500..12500), no conversions, keys from a pipe.
#include <cstdio>
#include <string>

#include "common/utl_log.h"
#include "controller/com_reply.h"
#include "controller/in_core.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"
#include "tests/controller/core_fixture.h"

namespace rktest {

class EmulatedStage : public ConsolePipe {
 protected:
  void SetUp() override {
    ConsolePipe::SetUp();
    g_LogLevel = 0;
    g_ChassisType = 0;
    g_StartupFlags = 0;
    g_KeypadBusy = 0;
    g_LmcReset = 1;
    g_PendingLmcGroup = 0;
    g_SyncMode = 0;
    for (CoordConversion*& c : g_CoordConversions) c = nullptr;
    MotorRecord** axes[3] = {g_MotorTable.xArray, g_MotorTable.yArray, g_MotorTable.zArray};
    const char* names[3] = {"X", "Y", "Z"};
    for (int a = 0; a < 3; ++a) {
      // Each axis uses element 0 of its array. Assigning a value-initialised record wipes whatever
      // an earlier test left in it before the source and name are set.
      MotorRecord* r = axes[a][0];
      *r = MotorRecord{};
      r->motionSource = 1;
      snprintf(r->name, sizeof r->name, "%s", names[a]);
      g_StageMotorList[a] = r;
    }
    g_MotorTable.z->minPosition = g_MotorTable.z->minBoundary = -2000;
    g_MotorTable.z->maxPosition = g_MotorTable.z->maxBoundary = 2000;
    // One motor per axis and three in all, matching the three records filled above; TearDown sets
    // these back to zero.
    g_XMotorCount = g_YMotorCount = g_ZMotorCount = 1;
    g_StageMotorCount = 3;
    g_XyMotorList[0] = g_MotorTable.x;
    g_XyMotorList[1] = g_MotorTable.y;
    g_XyMotorCount = 2;
  }
  void TearDown() override {
    for (CoordConversion*& c : g_CoordConversions) c = nullptr;
    g_StageMotorCount = g_XyMotorCount = 0;
    g_XMotorCount = g_YMotorCount = g_ZMotorCount = 0;
    ConsolePipe::TearDown();
  }
  static std::string reply() { return g_Response.text; }
  static MotorRecord* x() { return g_MotorTable.x; }
  static MotorRecord* y() { return g_MotorTable.y; }
  static MotorRecord* z() { return g_MotorTable.z; }
};

}  // namespace rktest
