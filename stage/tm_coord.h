#pragma once

// Coordinate conversions between motor and stage coordinates. n selects the conversion
// slot; a negative n applies only transform type -n of conversion 1. Placeholder: every
// slot is empty, so points pass through unchanged.
int TM_iStageToMotor(int n, double x, double y, double z, double* mx, double* my, double* mz, int useOffsets);
int TM_iMotorToStage(int n, double mx, double my, double mz, double* x, double* y, double* z, int useOffsets);
// Loads the conversions from the INI file: 0.
int TM_iLoadCoordTransforms();
