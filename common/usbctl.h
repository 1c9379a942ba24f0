#pragma once
// USB device access: the system's own USB devices (IO board, laser module, focus-tracking
// board, stage motor controller), each one bulk pipe pair, one command and one reply per
// exchange.
//
// Linux has no device-interface GUIDs: [USB Devices] of the INI file maps each GUID to a
// vendor:product id ("{34CEF5BF-3F51-4E40-B6E6-A17D3524FF79} = 1234:5678") and the index
// counts the matching devices in bus order. With RK200_USB_SIM_DIR set, device (GUID,
// index) is instead the SOCK_SEQPACKET socket $RK200_USB_SIM_DIR/usb/<GUID>-<index> of the
// instrument simulator, one datagram per bulk transfer, and libusb is not touched.
//
// Every read and write is bounded by the device's time-out: [USB Devices] "<GUID> Timeout"
// in milliseconds, 5000 when absent. A transfer that times out has failed.
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "common/op_status.h"

// A device-interface GUID, compared by value.
struct UsbGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
  friend constexpr auto operator<=>(const UsbGuid&, const UsbGuid&) = default;
  friend constexpr bool operator==(const UsbGuid&, const UsbGuid&) = default;
};

// The interfaces of this system's devices.
inline constexpr UsbGuid USBCTL_GUID_QVIO{0x10E0AD08, 0x7F56, 0x4ED1, {0xB9, 0xE7, 0x37, 0x49, 0x87, 0x9F, 0xEC, 0xE5}};
inline constexpr UsbGuid USBCTL_GUID_PWX2{0xCEE4B1E6, 0xD6B6, 0x4BBC, {0xAD, 0xE9, 0xA1, 0x8A, 0x04, 0x05, 0x81, 0x78}};
inline constexpr UsbGuid USBCTL_GUID_SFIO{0x1A29A4C1, 0x43F4, 0x43E8, {0xAA, 0xF1, 0x5C, 0x5C, 0x4C, 0x89, 0xC6, 0xAB}};
inline constexpr UsbGuid USBCTL_GUID_TM32{0x34CEF5BF, 0x3F51, 0x4E40, {0xB6, 0xE6, 0xA1, 0x7D, 0x35, 0x24, 0xFF, 0x79}};

// "{34CEF5BF-3F51-4E40-B6E6-A17D3524FF79}": upper case, with braces.
std::string USBCTL_sGuidText(const UsbGuid& guid);
// Where device (guid text, index) lives below the simulation folder: "usb/<GUID>-<index>".
// The transport, the simulator and the test peers all name the socket through this.
std::string USBCTL_sSimSocketName(const std::string& guidText, int index);
// Reads that form (braces optional, either case); false for anything else.
[[nodiscard]] bool USBCTL_bParseGuid(const char* text, UsbGuid* out);

constexpr int USBCTL_PATH_LEN = 256;
constexpr int USBCTL_DEFAULT_TIMEOUT_MS = 5000;
// The most 16-bit words a "~{N}" reply may announce.
constexpr int USBCTL_MAX_BINARY_WORDS = 1048576;
// The text part of a binary exchange is one transfer of at most this many bytes.
constexpr int USBCTL_BINARY_REPLY_LEN = 512;

struct UsbDevice;

// The device path of the index-th present device of the interface into path (256 bytes):
// 0, or 1 after a message.
[[nodiscard]] int USBCTL_iGetDevicePath(const UsbGuid* guid, int index, char* path);
// Opens the index-th device of the interface: the device, or NULL after a message.
[[nodiscard]] UsbDevice* USBCTL_iOpenDevice(const UsbGuid* guid, int index);
void USBCTL_vCloseDevice(UsbDevice* device);
// The read and write time-out of an open device in milliseconds.
[[nodiscard]] int USBCTL_iGetTimeout(const UsbDevice* device);
// Changes it (above 0) until the device is closed or it is changed again.
void USBCTL_vSetTimeout(UsbDevice* device, int timeoutMs);
// True when the latest failed transfer found the device gone (unplugged, or the simulator's
// device lost): its connection carries nothing more, and only opening the device again can.
[[nodiscard]] bool USBCTL_bDeviceGone();
// The same seen without a transfer: true when the device of this handle has gone (unplugged,
// or the simulator's device lost or disconnected). Asks nothing of the device itself.
[[nodiscard]] bool USBCTL_bConnectionLost(UsbDevice* device);
// USBCTL_iOpenDevice without its failure messages: for a device that may still be away and is
// looked for again every few seconds.
[[nodiscard]] UsbDevice* USBCTL_iOpenDeviceQuietly(const UsbGuid* guid, int index);
// While a watch is set, a read that waits for its device asks it every 50 ms whether to give
// up; a read given up fails at once (error ECANCELED) and its late reply stays for the next
// USBCTL_vDiscardInput. NULL (the start) lets every read wait its whole time-out.
using USBCTL_WatchFn = bool (*)();
void USBCTL_vSetReadWatch(USBCTL_WatchFn watch);

// Throws away transfers the device has already sent and nobody read (late replies to an
// exchange that timed out), without waiting for more than a millisecond each.
void USBCTL_vDiscardInput(UsbDevice* device);

// Speaks again to a device that stopped answering and still has to be put in a safe state
// (its light switched off): attempt runs its exchanges on *device (0 once they went through),
// first on the kept handle
// with the time-out shortened to timeoutMs (so that a device still silent costs little),
// then, when that failed, on the device opened afresh, since a device that went away and
// came back answers only there. The transport stays quiet meanwhile: a device still silent
// or absent is tried again later without filling the log. true once attempt succeeded; *device is then the
// handle that answered, at its own time-out. On failure *device is the kept handle, or the
// new one when the device could be opened again.
[[nodiscard]] bool USBCTL_bRetryOnReturn(UsbDevice** device, const UsbGuid* guid, int index, int timeoutMs,
                                         OpStatus (*attempt)());

// One bulk-OUT transfer: the count written, or -1 minus the count written. A length of 0
// writes nothing (a simulated device could not tell a zero-length datagram from a hang-up).
[[nodiscard]] int writeData(UsbDevice* device, const void* bytes, int length);
// One bulk-IN transfer of at most size bytes, NUL written after them (the buffer holds
// size + 1 bytes): the count, or -1 with the buffer as it was.
[[nodiscard]] int readData(UsbDevice* device, void* buffer, int size);

// Writes the command (without its NUL) and reads one reply of at most replySize bytes into
// reply (replySize + 1 bytes), NUL-terminated. With echo the command and the reply are
// echoed. 0, or -1 on a failed transfer.
[[nodiscard]] int USBCTL_iSendCommand(UsbDevice* device, const char* command, char* reply, int replySize, int echo);
// Writes the command and reads a text reply of at most 512 bytes into replyText (sized to the
// bytes plus a NUL); a reply "~{N}" with N above 0 is followed by one transfer of 2N bytes,
// stored as N words in the order and byte order the device sent them. The number of words
// (0 for a text reply), or -1 after a message.
[[nodiscard]] int USBCTL_iSendBinaryCommand(UsbDevice* device, const char* command, std::vector<char>& replyText,
                              std::vector<uint16_t>& data);

// Where the transport's failure texts and echo lines go. function names the operation (NULL
// for the binary exchange's own texts); text is the rest of the message. By default both go
// to the log ("<function>: <text>" as an error, the echo as information); the stage
// controller library keeps them as its last-error text and prints echoes on standard output.
using USBCTL_ErrorFn = void (*)(const char* function, const char* text);
using USBCTL_EchoFn = void (*)(const char* line);
// NULL restores the default.
void USBCTL_vSetReporter(USBCTL_ErrorFn error, USBCTL_EchoFn echo);

// The operations a caller reaches a device through when it may be switched to a simulated
// device; handles are opaque. The exchanges' codes are those of USBCTL_iSendCommand and
// USBCTL_iSendBinaryCommand (the words received, negative for a failed transfer).
struct UsbDeviceOps {
  void* (*open)(const UsbGuid* guid, int index);
  void (*close)(void* device);
  OpStatus (*sendCommand)(void* device, const char* command, char* reply, int replySize, int echo);
  OpStatus (*sendBinaryCommand)(void* device, const char* command, std::vector<char>& replyText,
                                std::vector<uint16_t>& data);
};
// The USB set: USBCTL_iOpenDevice, USBCTL_vCloseDevice, USBCTL_iSendCommand,
// USBCTL_iSendBinaryCommand.
extern const UsbDeviceOps USBCTL_UsbDeviceOps;
