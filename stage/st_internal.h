#pragma once
// What the stage command handlers share: the reply and the reading of their numbers.
#include "stage/tm_motor.h"

// Status 0 with the deferred flag given.
void ST_vSucceed(int deferred);
// The reply text of a refused command (status stays -1); logged as an error when log is set.
void ST_vRefuse(bool log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Reads the stage positions: true, with the refusal written, when the controller did not
// report them now. A target or travel check made from positions it did not report could send
// an axis where nobody asked, and a position it did not report is no answer.
bool ST_bPositionsUnread();
// A move that the motors did not take: 105 to the client at once, then the shut-down with exit.
void ST_vMotionFailure(const char* text);
// Argument index as a finite number: 0 when read, else 1 with *out unchanged.
[[nodiscard]] int ST_iGetNumber(int index, double* out, int reportMissing);
// The optional use_lmc (or virtual) flag at index: 0 when missing or no number at all; false
// when it is a number beyond int, which the move refuses with its syntax.
[[nodiscard]] bool ST_bOptionalFlag(int index, int* flag);
// The three axis records, X, Y, Z.
MotorRecord* ST_pAxis(int axis);
// lmcEnable of the X, Y and Z motors from bits 0, 1 and 2 of mask.
void ST_vSetLmcEnables(int mask);
