#pragma once
// The photo-kinetic (PK) event lists: the points at which a PK scan fires its laser, kept for
// the whole run of the controller, and the planner of a PK scan's post-event image groups.
// List 0 is the single spot (fire where the stage is) and never holds points; the client
// fills lists 1..4 with "SET_PK_EVENT" and edits them with "SET_PK_POINT".

constexpr int PK_LIST_COUNT = 5;
// Points one list may hold: a larger count was allocated and then touched point by point.
constexpr int PK_MAX_POINTS = 10000;
// Groups of post-event images a scan plans at most.
constexpr int PK_MAX_GROUPS = 5;

struct PKEventPoint {
  double motorX, motorY, motorZ;  // motor coordinates (conversion 0, offsets included)
  double stageX, stageY, stageZ;  // as the client gave them, micrometres
  int relative;                   // nonzero: a relative move by the motor values
  int lmcWait;                    // 1: wait for X and Y, then Z with the LMC stroke; 0: all stage motors
  int action;                     // -1 not set, 0 none, 1 a pulse, 2 laser shutter open during the move here
  double timeDone;                // UTL_dGetSeconds time the scan last processed the point
};

struct PKEventList {
  int number;
  PKEventPoint* points;  // count points (calloc), or null
  int count;
  int sortType;  // 0 stored order, 1 raster, 2 serpentine
  int flagMode;  // how ordering sets lmcWait (PK_iSortEventList)
  double pkTime;  // of the last scan on the list, less 0.002 s; -1.0 when not set
};

extern PKEventList g_PKEventLists[PK_LIST_COUNT];

// Start-up and shut-down (their callers ignore the results).
void PK_vInitialize();
void PK_vFreeEventLists();

// Orders count points in place and sets their lmcWait from flagMode: 0 all 0, 1 all 1, 2 1
// except where the action is 2, 3 the first 1 and the others 0. 1 when count <= 0, else 0.
int PK_iSortEventList(PKEventPoint* points, int count, int sortType, int flagMode);
// 0 when list n is the single spot or usable by a scan (points present, every action set);
// 1 otherwise, also for n outside 0..4.
int PK_iCheckEventList(int n);
// Splits n post-event images into groups, each with its count and its interval (start to
// start of exposures). *groups: the largest number of groups on entry (limited to
// 1..PK_MAX_GROUPS), the number used on return; counts and intervals hold PK_MAX_GROUPS.
// Progressive groups hold six images each at growing intervals and *totalTime becomes their
// sum; otherwise one group spreads *totalTime over the gaps. 1 when n < 0, else 0.
int PK_iPlanSteps(int n, int* groups, int progressive, double baseInterval, double* totalTime, int counts[],
                  double intervals[]);

// Starts the stage towards the point (by it when relative, else to it); no wait. 0, or the
// first failing move's result.
[[nodiscard]] int PK_iMoveToPoint(const PKEventPoint& point);
// Waits for a move to the point as its lmcWait says: 0 once the stage stands there; 1 when the
// wait ended early (the stage then told to stop): nothing more is to be sent to the stage.
[[nodiscard]] int PK_iWaitForPoint(const PKEventPoint& point);

// "GET_PK_EVENT", "SET_PK_EVENT", "SET_PK_POINT": 0, or 1 after an error reply.
int PK_iGetEventCommand();
int PK_iSetEventCommand();
int PK_iSetPointCommand();
