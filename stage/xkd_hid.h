#pragma once
#include <cstdint>

// The keypad library's calls, on Linux: the X-keys devices through hidapi, or the instrument
// simulator's keypads when $RK200_USB_SIM_DIR is set (then alone): the SOCK_SEQPACKET sockets
// $RK200_USB_SIM_DIR/hid/05F3-<product>-<index>, one 20-byte input report per datagram from
// the device and one 80-byte output report per datagram to it.
//
// Reports are kept per device as the library kept them: ReadData takes the next unread one,
// ReadLast the newest the device has sent (also when ClearBuffer dropped it). Handles are the
// fourth value of an enumerated entry.

constexpr int XKD_HID_OK = 0;
// ReadData: no unread report.
constexpr int XKD_HID_NO_DATA = 304;
// ReadData: the device has gone.
constexpr int XKD_HID_READ_LOST = 307;
// WriteData: the device has gone; device control not available; the write failed.
constexpr int XKD_HID_WRITE_LOST = 401;
constexpr int XKD_HID_WRITE_UNAVAILABLE = 402;
constexpr int XKD_HID_WRITE_ERROR = 404;
// ReadLast: no report since the open; the device has gone.
constexpr int XKD_HID_NO_REPORT_YET = 504;
constexpr int XKD_HID_LAST_LOST = 507;
// Enumeration failed, a handle that names no device, a device that could not be opened.
constexpr int XKD_HID_ENUMERATE_ERROR = 101;
constexpr int XKD_HID_BAD_HANDLE = 102;
constexpr int XKD_HID_OPEN_ERROR = 103;

// The usage page of the interface that carries the keypad's reports. X-keys devices offer
// more than one interface (keyboard, mouse, data); the library took the one it reported as
// 12. To be confirmed on hardware.
constexpr int XKD_HID_DATA_USAGE_PAGE = 0x000C;
// Room of the library's entry array.
constexpr int XKD_HID_MAX_ENTRIES = 25;

// One enumerated interface: product id, a value not used, its usage page, handle.
struct XkdHidEntry {
  uint32_t productId;
  uint32_t unused;
  uint32_t usagePage;
  uint32_t handle;
};

[[nodiscard]] int XKD_HID_Enumerate(int vendorId, XkdHidEntry entries[XKD_HID_MAX_ENTRIES], int* count);
[[nodiscard]] int XKD_HID_SetupInterface(int handle);
[[nodiscard]] int XKD_HID_ClearBuffer(int handle);
[[nodiscard]] int XKD_HID_ReadData(int handle, uint8_t report[20]);
[[nodiscard]] int XKD_HID_ReadLast(int handle, uint8_t report[20]);
[[nodiscard]] int XKD_HID_WriteData(int handle, const uint8_t report[80]);
[[nodiscard]] int XKD_HID_CloseInterface(int handle);
[[nodiscard]] int XKD_HID_CleanupInterface(int handle);
