#pragma once

// Two stage-position memories: numbered stored points (marked, changed, deleted, visited,
// saved to and loaded from <root>/data/<name>.lst) and the trail of where the stage has been,
// which the operator retraces. Each point operation has a command form (isCommand 1: the
// reply goes to the client) and a console form (isCommand 0: it asks at the console and
// tells the client through the status channels).

constexpr int PT_DESCRIPTION_LEN = 16;  // 15 characters and the terminator
constexpr int PT_MAX_TRAIL_NODES = 8000;
// Point-list names: letters, digits, "_" and "-", at most this many characters.
constexpr int PT_MAX_LIST_NAME = 64;

struct PointRecord {
  int number = 0;
  // Reported after Z: 1.0 for marked points, the file's fifth column for loaded ones.
  double value = 1.0;
  double motorX = 0, motorY = 0, motorZ = 0;  // motor positions, user units
  double stageX = 0, stageY = 0, stageZ = 0;  // stage (converted) coordinates
  char description[PT_DESCRIPTION_LEN] = "-";
};

// ---- points ----
// "MP" (optional X, Y, Z and description); F12 and joystick button 2 in console form.
int PT_iMarkPoint(int isCommand);
// "CP" (point number, optional X, Y, Z); F11.
int PT_iChangePoint(int isCommand);
// "XP" (point number).
int PT_iDeleteSinglePoint(int isCommand);
// "DP" (1, 0); "n" and F10 (0, 1, after a confirmation).
int PT_iDeletePoints(int isCommand, int ask);
// "NP".
int PT_iGetNumPoints();
// "GP" by number (0), "GP2" by position in the list (1).
int PT_iGetPoint(int byPosition);
// "VP" and "VISIT" (point number, optional LMC flag); F9.
[[nodiscard]] int PT_iVisitPoint(int isCommand);
// "<" (-1) and ">" (+1): the previous or next point, with the shutters closed meanwhile.
[[nodiscard]] int PT_iStepPoint(int direction);
// "SP" and F8; "LP" and F7. An empty name asks at the console.
[[nodiscard]] int PT_iSavePoints(const char* name);
[[nodiscard]] int PT_iLoadPoints(int isCommand, const char* name);
// 0 with *out set when the number is in the list, else 1 (after the lookup's log lines).
[[nodiscard]] int PT_iFindPointStructure(PointRecord** out, int number);
int PT_iShowPoints();
int PT_iGetPointCount();
// 1 for a name a point list may have.
int PT_iValidListName(const char* name);

// ---- the trail ----
int PT_iInitTrail();
int PT_iResetTrail();
// From the display refresh when the stage has moved: 1 when a node was recorded.
int PT_iRecordTrail();
// "y" and F5.
int PT_iToggleTrail();
// "CLRTRAIL" (1); F6 (0) only asks the client to clear its trail.
int PT_iClearTrail(int isCommand);
// "FOR" (+1) and "BAK" (-1) with optional steps and delay (1); Ctrl+Right and Ctrl+Left (0).
[[nodiscard]] int PT_iRetrackTrail(int direction, int isCommand);
// 0 off, 1 recording, 2 retracing.
int PT_iGetTrailState();
int PT_iGetTrailNodeCount();
