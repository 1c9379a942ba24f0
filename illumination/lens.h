#pragma once
// The lens changer: one stepper motor of the stage controller, configured in [Lens Motor],
// whose resting positions are its lenses (g_MotorTable.lens).

// Configuration-phase reader: 1 when the INI file is not available, else 0 (also when there
// is no lens changer).
[[nodiscard]] int LENS_iReadConfig();
// "LENS,number": puts lens number (0-based) into the light path.
int LENS_iLensCommand();
// After a motion that moved the lens changer without the lens command (a test motion), once
// its position was read back: the lens it stands at, or -1 for none.
void LENS_vRecordStandingStop();
// Shut-down: frees the stop data.
void LENS_vClose();
