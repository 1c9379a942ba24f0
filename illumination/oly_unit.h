#pragma once
// The Olympus stand's control unit, which turns the mirror unit in the unit's remote mode
// over a serial line (19200 baud, 8 data bits, even parity, 2 stop bits, lines ended by
// CR LF). Positions here are the unit's own, 1..6.

// [Olympus Control Unit]: 0, or 1 when the INI file is missing or the unit is configured
// without a channel.
[[nodiscard]] int OLY_iReadConfig();
// "Motorized Mirror Unit" as read (0: no unit).
int OLY_iIsConfigured();
void OLY_vClearConfig();
// Opens the port and enters remote mode: 0 (also without a unit), 1.
[[nodiscard]] int OLY_iOpen();
// Leaves remote mode and closes the port: 0 (also without a unit), 1 (the port stays open
// after a failed log-out).
[[nodiscard]] int OLY_iClose();
// The mirror unit's position 1..6, or -1.
int OLY_iGetCurrentMirrorPosition();
// 0 when the unit acknowledged the move to position 1..6, 1 otherwise.
[[nodiscard]] int OLY_iMoveMirrorToPosition(int position);
// "MIRROR,position": moves the unit (1..6) without touching the status report.
void OLY_iMirrorCommand();
