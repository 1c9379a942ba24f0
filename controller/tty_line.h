#pragma once
// Serial line settings in the kernel's termios2 form, which holds any rate (BOTHER) and is
// set without the C library's read-back. A file that includes this must not include
// <termios.h>.
#include <asm/termbits.h>

// Raw bytes both ways (no echo, line editing, signals or CR/LF translation; reads return at
// once), parity checking, the data bits, the parity code, the stop bits and XON/XOFF both
// ways when bit 0 of flow is set, on top of tio; the modem-control handshake stays as it was.
// 0, or TTY_ERR_PARITY, TTY_ERR_STOP_BITS, TTY_ERR_SET_STATE (data bits outside 5..8).
int TTY_iMakeLineSettings(struct termios2& tio, int dataBits, int parity, int stopBits, int flow);
// A standard rate as its code, any other through BOTHER.
void TTY_vSetLineRate(struct termios2& tio, long baudRate);
