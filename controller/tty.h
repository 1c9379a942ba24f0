#pragma once
// Serial ports COM1..COM6 (ports 0..5): blocking access for the device modules.
//
// COMn is the device path of [Serial Ports] "COMn" in the INI file ("COM1 = /dev/ttyUSB0";
// a relative path lies under the root folder), else /dev/ttyS<n-1>. A port is opened exclusively (TIOCEXCL) and in raw mode; frames may
// hold any byte, so every length is explicit.
#include <string>

constexpr int TTY_PORT_COUNT = 6;

// Status codes.
enum : int {
  TTY_ERR_CLOSE = 1,  // also a refused terminator
  TTY_ERR_TIMEOUT = 102,
  TTY_ERR_WRITE = 104,
  TTY_ERR_NO_TERMINATOR = 107,
  TTY_ERR_OVERRUN = 111,
  TTY_ERR_INVALID_PORT = 200,
  TTY_ERR_OPEN = 201,
  TTY_ERR_SET_STATE = 202,
  TTY_ERR_GET_STATE = 203,
  TTY_ERR_PARITY = 206,
  TTY_ERR_STOP_BITS = 207,
  TTY_ERR_NO_COMMAND = 208,
};

// Parity codes of TTY_iOpenPort.
enum : int { TTY_PARITY_ODD = 4, TTY_PARITY_NONE = 5, TTY_PARITY_EVEN = 6, TTY_PARITY_MARK = 7, TTY_PARITY_SPACE = 8 };

// Marks the module initialised with every port closed (a port still open is closed); 0.
int TTY_iInit();
// Opens and configures a port: baud rate (0 or below keeps the port's rate), data bits
// (5..8), parity code, stop bits (1 or 2), flow flag (bit 0: XON/XOFF both ways). 0, or a
// status; after a failure in the settings the port stays open for TTY_iClosePort.
[[nodiscard]] int TTY_iOpenPort(int port, long baudRate, int dataBits, int parity, int stopBits, int flow);
// The bytes that end a reply on the port; 0, or 1.
[[nodiscard]] int TTY_iSetPortRXTerminator(int port, const char* terminator, int length);
// Writes length bytes. The echo flag is accepted for the callers' form; no device of this
// system echoes. 0, 200, 208 or 104.
[[nodiscard]] int TTY_iSend(int port, const char* command, int length, int echo);
// Reads until the terminator, the maximum length or the time-out (ms): 0, 102, 107, 111 or
// 200. The buffer receives the raw bytes with the terminator, NUL-terminated when there is
// room; received (when given) the count of bytes stored.
[[nodiscard]] int TTY_iRead(int port, char* buffer, int maxLength, int timeoutMs, int* received = nullptr);
// Clears the driver's buffers: which 1 receive, 2 transmit, other both; tcflush's result.
[[nodiscard]] int TTY_iPurgePort(int port, int which);
[[nodiscard]] int TTY_iClosePort(int port);
// 1 when the port is open (by anyone in this process), else 0; nothing is logged.
int TTY_iIsPortOpen(int port);

// The device path of a port (0 is COM1).
std::string TTY_sGetPortPath(int port);
// 1 when the device behind the port is gone (a USB serial line unplugged): lastOpened looks at
// the device the port was last opened on (0 before any open), otherwise at the configured one.
int TTY_iPortDeviceGone(int port, int lastOpened);
