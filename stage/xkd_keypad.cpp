// The X-keys keypad: open, the input-report poll and its key translation, key state and
// stick bytes for the joystick code, and the LEDs and backlight as status lights.
#include "stage/xkd_keypad.h"

#include <cstdio>
#include <cstring>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/in_core.h"
#include "stage/xkd_hid.h"

namespace {

// Key maps: key-state byte down, bit across; one more entry of 0 at the end.
constexpr int kProSeMap[9 * 7 + 1] = {
    315, 95,  38, 105, 42,  46,  111,  // byte 0
    317, 112, 9,  47,  45,  59,  91,   // byte 1
    316, 0,   0,  0,   0,   393, 331,  // byte 2
    0,   35,  0,  0,   0,   328, 336,  // byte 3
    320, 36,  0,  0,   0,   394, 333,  // byte 4
    0,   37,  0,  0,   0,   13,  43,   // byte 5
    61,  33,  60, 371, 123, 40,  41,   // byte 6
    0,   122, 62, 372, 125, 0,   390,  // byte 7
    0,   120, 0,  0,   0,   0,   0,    // byte 8
    0};
// Both maps are indexed as byte times keys-per-byte plus bit. On the Pro SE, key byte 6 bit 0 is
// entry 42, which holds code 61, the backlight key.
constexpr int kXk12Map[4 * 3 + 1] = {
    42,  46,  111,  // byte 0
    45,  95,  91,   // byte 1
    105, 13,  43,   // byte 2
    47,  409, 390,  // byte 3
    0};

// XK-12 output commands and LED numbers.
constexpr uint8_t kSetLed = 0xB3;
constexpr uint8_t kToggleBacklight = 0xB8;
constexpr int kXk12Led1 = 6;
constexpr int kXk12Led2 = 7;
// For the XK-12 this value goes out as the third byte of a set-LED command. On the Pro SE every
// state except kOff sets the LED's bit.
enum LedState : uint8_t { kOff = 0, kOn = 1, kFlashing = 2 };
// The Pro SE's light byte in the output report.
constexpr int kLightByte = 8;
constexpr double kLedPause = 0.05;
constexpr double kBlinkPause = 0.075;
constexpr double kClosePause = 0.11;
// While open the keypad is read this often: it has no descriptor to wait on.
constexpr double kPollPeriod = 0.02;

// -1 means no keypad is taken. readData, writeReport and XKD_iClose set it back to -1 when the
// device is lost or closed, and readLast does so through XKD_iClose.
int s_handle = -1;
int s_product = 0;
uint8_t s_report[XKD_INPUT_REPORT_LEN] = {};
// These start with the Pro SE layout until XKD_iOpen sets them for the product found. The Pro SE
// has stick bytes at 1 to 3 and key bytes at 4 to 12 of s_report. The XK-12 has key bytes at 3 to
// 6 and stick bytes from 7.
int s_joystickOffset = 1;
int s_keyOffset = 4;
int s_keyBytes = 9;
int s_keysPerByte = 7;
const int* s_map = kProSeMap;
// Every Pro SE light write resends the whole byte, so keeping it here preserves the other lights'
// bits. It starts with the backlight and LED1 on.
uint8_t s_light = XKD_LIGHT_BACKLIGHT | XKD_LIGHT_LED1;
int s_backlight = 1;
// s_keyPressed latches a press until XKD_iTakeKeyPress, and a later press overwrites s_keyCode
// before then. s_lastKey holds the code last acted on, so a held key counts once. It clears when
// all keys are up, when an unmapped key is seen, or when a drain asks for it.
int s_keyPressed = 0;
int s_keyCode = 0;
int s_lastKey = 0;
// Any stick deflection seen while polling sets this. Only XKD_iJoyGetPos clears it, when it finds
// the stick centred.
int s_joystickActive = 0;
int s_logLevel = 0;

bool isProSe() { return s_product == XKD_PRODUCT_PRO_SE; }
bool isXk12() { return s_product == XKD_PRODUCT_XK12; }
// The size counts the trailing 0: 64 for the Pro SE and 13 for the XK-12.
int mapSize() { return s_keyBytes * s_keysPerByte + 1; }

// On READ_LOST the handle is dropped without a close, and the HID layer keeps the gone entry until
// the next enumerate. Other nonzero codes, such as 304 for no unread report, are passed back
// unchanged.
uint32_t readData() {
  if (s_handle < 0) {
    UTL_vLogError("XKD_dwReadData: no device connected.\n");
    return 1;
  }
  uint32_t rc = static_cast<uint32_t>(XKD_HID_ReadData(s_handle, s_report));
  if (rc == XKD_HID_READ_LOST) {
    UTL_vLogWrite("Unable to communicate with keypad, is it connected?\n", 0);
    s_handle = -1;
  }
  return rc;
}

uint32_t readLast() {
  if (s_handle < 0) {
    UTL_vLogError("XKD_dwReadData: no device connected.\n");
    return 1;
  }
  uint32_t rc = static_cast<uint32_t>(XKD_HID_ReadLast(s_handle, s_report));
  if (rc == XKD_HID_LAST_LOST) {
    UTL_vLogError("Unable to communicate with keypad, is it connected?\n");
    // The keypad is gone: its closing pattern cannot arrive, and its handle is dropped anyway.
    (void)XKD_iClose(1);
  }
  return rc;
}

// After WRITE_UNAVAILABLE or WRITE_ERROR the handle is kept, so later writes are tried again.
uint32_t writeReport(const uint8_t report[XKD_OUTPUT_REPORT_LEN]) {
  if (s_handle < 0) {
    UTL_vLogError("XKD_iWriteBufferToDevice: no device connected.\n");
    return 1;
  }
  uint32_t rc = static_cast<uint32_t>(XKD_HID_WriteData(s_handle, report));
  if (rc == XKD_HID_WRITE_LOST) {
    // The device has gone: its handle is let go whatever the library answers.
    (void)XKD_HID_CleanupInterface(s_handle);
    s_handle = -1;
  } else if (rc == XKD_HID_WRITE_UNAVAILABLE) {
    UTL_vLogError(
        "XKD_dwWriteBufferToDevice: X-keys keypad/joystick device reports device control is not available.\n");
  } else if (rc == XKD_HID_WRITE_ERROR) {
    UTL_vLogError("XKD_dwWriteBufferToDevice:  Error encountered while writing control buffer to device.\n");
  }
  return rc;
}

// Only byte 8 is set. Through hidapi the Pro SE write sends bytes 0 to 8, with byte 0 left as the
// zero report id.
uint32_t writeLight() {
  uint8_t report[XKD_OUTPUT_REPORT_LEN] = {};
  report[kLightByte] = s_light;
  return writeReport(report);
}

// The command goes in byte 1 and its arguments in bytes 2 and 3. Through hidapi the XK-12 write
// sends the first 36 bytes.
uint32_t writeCommand(uint8_t command, uint8_t a = 0, uint8_t b = 0) {
  uint8_t report[XKD_OUTPUT_REPORT_LEN] = {};
  report[1] = command;
  report[2] = a;
  report[3] = b;
  return writeReport(report);
}

// One LED (1 or 2) in a state; 0, or 1 when the write failed.
int setLed(int led, LedState state) {
  // On the Pro SE the LED's bit changes in s_light and the whole byte is resent. For example, 0x60
  // with LED2 turned on becomes 0xE0. The XK-12 gets a set-LED command for LED 6 or 7. Other
  // products write nothing and return 0. The pause follows even a failed write.
  uint32_t rc = 0;
  if (isProSe()) {
    uint8_t bit = led == 1 ? XKD_LIGHT_LED1 : XKD_LIGHT_LED2;
    s_light = state == kOff ? static_cast<uint8_t>(s_light & ~bit) : static_cast<uint8_t>(s_light | bit);
    rc = writeLight();
  } else if (isXk12()) {
    rc = writeCommand(kSetLed, static_cast<uint8_t>(led == 1 ? kXk12Led1 : kXk12Led2), state);
  }
  UTL_vSleep(kLedPause);
  return rc == 0 ? 0 : 1;
}

// Only the XK-12 has a flash command; other products succeed without a write. Turning flashing off
// turns the LED off.
int flashLed(int led, int on) {
  if (!isXk12()) return 0;
  uint32_t rc = writeCommand(kSetLed, static_cast<uint8_t>(led == 1 ? kXk12Led1 : kXk12Led2), on ? kFlashing : kOff);
  UTL_vSleep(kLedPause);
  return rc == 0 ? 0 : 1;
}

// Two LED settings in order: 1 after the first that failed, else 0; 0 without a device.
template <typename First, typename Second>
int pattern(First first, Second second) {
  // The second setting is skipped once the first has failed.
  if (s_handle < 0) return 0;
  if (first() != 0) return 1;
  return second() != 0 ? 1 : 0;
}

void logReport() {
  // 68 bytes hold the 5-byte prefix, twenty 3-character hex groups and the terminator.
  char line[XKD_INPUT_REPORT_LEN * 3 + 8] = "XKD: ";
  size_t n = strlen(line);
  for (uint8_t b : s_report) n += static_cast<size_t>(snprintf(line + n, sizeof line - n, "%02x ", b));
  UTL_vLogInfo("%s\n", line);
}

}  // namespace

// The lookup is bounds-checked and does not depend on the open keypad. For example, XK-12 byte 2
// bit 1 is entry 7, which holds code 13.
int XKD_iMappedKey(int product, int keyByte, int bit) {
  if (product == XKD_PRODUCT_PRO_SE && keyByte >= 0 && keyByte < 9 && bit >= 0 && bit < 7)
    return kProSeMap[keyByte * 7 + bit];
  if (product == XKD_PRODUCT_XK12 && keyByte >= 0 && keyByte < 4 && bit >= 0 && bit < 3)
    return kXk12Map[keyByte * 3 + bit];
  return 0;
}

uint8_t XKD_uLightByte() { return s_light; }

int XKD_iOpen() {
  // Key state is reset before the already-open check, so calling this while open still clears a
  // pending key before refusing.
  s_keyCode = s_lastKey = s_keyPressed = s_joystickActive = 0;
  s_backlight = 1;
  s_logLevel = g_LogLevel;
  if (s_handle >= 0) {
    UTL_vLogError("XKD_iOpen: An Xkeys device is already activated.\n");
    return 1;
  }
  XkdHidEntry entries[XKD_HID_MAX_ENTRIES];
  int count = 0;
  // Enumerating also drops HID entries for keypads lost earlier, so their handles can be given out
  // again.
  if (XKD_HID_Enumerate(XKD_VENDOR_ID, entries, &count) != XKD_HID_OK) {
    UTL_vLogError("Error while enumerating X-Keys USB devices.\n");
    return 1;
  }
  if (count == 0) {
    UTL_vLogError("X-Keys USB Keypad/Joystick is configured but not found, is it connected?\n");
    return 1;
  }
  bool taken = false;
  bool opened = false;
  // Entries with another usage page or product are skipped. A setup failure ends the search and
  // keeps any keypad already taken. An LED failure moves on to the next entry. opened stays true
  // once any taken keypad has shown its ready LEDs.
  for (int i = 0; i < count; ++i) {
    const XkdHidEntry& e = entries[i];
    const int product = static_cast<int>(e.productId);
    if (e.usagePage != XKD_HID_DATA_USAGE_PAGE || (product != XKD_PRODUCT_PRO_SE && product != XKD_PRODUCT_XK12))
      continue;
    if (XKD_HID_SetupInterface(static_cast<int>(e.handle)) != XKD_HID_OK) {
      UTL_vLogError("Error configuring X-keys USB Keypad/Joystick.\n");
      break;
    }
    // The last matching entry wins: one taken before it is let go.
    // A handle the library no longer knows is as closed as one it closes.
    if (s_handle >= 0 && s_handle != static_cast<int>(e.handle)) (void)XKD_HID_CloseInterface(s_handle);
    s_handle = static_cast<int>(e.handle);
    s_product = product;
    taken = true;
    if (isProSe()) {
      s_keyOffset = 4;
      s_keyBytes = 9;
      s_keysPerByte = 7;
      s_joystickOffset = 1;
      s_map = kProSeMap;
      // The LED writes just below tell whether the keypad takes its light byte.
      (void)XKD_iEnableBacklight(1);
      UTL_vLogInfo("Opened Device: X-Keys Pro SE keypad...\n");
    } else {
      // The XK-12 has no light byte, so no backlight write is made here.
      s_keyOffset = 3;
      s_keyBytes = 4;
      s_keysPerByte = 3;
      s_joystickOffset = 7;
      s_map = kXk12Map;
      UTL_vLogInfo("Opened Device: X-Keys XK-12 keypad...\n");
    }
    if (s_logLevel > 2) UTL_vLogInfo("Configuring keypad LEDs\n");
    // The ready pattern is LED1 off and LED2 on.
    if (XKD_iSetReadyLeds() != 0) {
      UTL_vLogError("XKD_iOpen: Unable to set LED states.\n");
      continue;
    }
    // Keys pressed before the open count for nothing, read or not.
    (void)XKD_iDrainBuffer(1);
    opened = true;
  }
  if (!taken) {
    UTL_vLogError("X-keys USB Keypad/Joystick is configured but not found, is it connected?\n");
    return 1;
  }
  return opened ? 0 : 1;
}

int XKD_iClose(int closing) {
  int result = 0;
  if (s_handle >= 0) {
    // A nonzero closing shows the closing pattern, and zero shows the busy one. On failure no
    // close is made here. A write that found the device gone has already let it go in writeReport.
    int failed = closing ? XKD_iSetClosingLeds() : XKD_iSetBusyLeds();
    if (failed) {
      UTL_vLogError("XKD_iClose: Unable to write final device control buffer.\n");
      result = 1;
    } else {
      // The keypad is let go either way.
      (void)XKD_HID_CloseInterface(s_handle);
      UTL_vSleep(kClosePause);
    }
  }
  // The handle is dropped in every case, so XKD_iIsOpen reads 0 afterwards.
  s_handle = -1;
  return result;
}

int XKD_iIsOpen() { return s_handle != -1 ? 1 : 0; }

int XKD_iPollKeypad() {
  if (s_handle < 0) {
    UTL_vLogError("XKD_dwReadData: no device connected.\n");
    return s_keyPressed;
  }
  // The wake request comes before the read, so the main loop returns even when this poll finds
  // nothing.
  MAIN_vWakeBy(kPollPeriod);
  uint32_t rc = readData();
  if (s_logLevel > 4) logReport();
  // No report (304), a lost device or a missing handle leaves every key state as it was.
  if (rc != 0) return s_keyPressed;
  const uint8_t* stick = s_report + s_joystickOffset;
  // The XK-12 reports a centred stick as 0 and the Pro SE as 0x80. Only the first two stick bytes
  // are checked.
  const uint8_t centre = isXk12() ? 0 : 0x80;
  if (stick[0] != centre || stick[1] != centre) s_joystickActive = 1;
  // Only the first nonzero key byte and its lowest set bit are taken, so with two keys down the
  // one earlier in the map wins. For example, Pro SE key byte 1 equal to 0x04 gives column 2,
  // entry 9 and code 9.
  int byte = 0;
  while (byte < s_keyBytes && s_report[s_keyOffset + byte] == 0) ++byte;
  if (byte == s_keyBytes) {
    s_lastKey = 0;
    return s_keyPressed;
  }
  const uint8_t bits = s_report[s_keyOffset + byte];
  int column = 0;
  while (column < s_keysPerByte && !(bits & (1u << column))) ++column;
  const int code = s_map[byte * s_keysPerByte + column];
  if (code == 0) {
    s_lastKey = 0;
    return s_keyPressed;
  }
  // A key still held since the last poll is not reported again.
  if (code == s_lastKey) return s_keyPressed;
  // The backlight key toggles the light and never sets the key-pressed flag. It still becomes
  // s_lastKey, so holding it down toggles only once.
  if (code == XKD_BACKLIGHT_KEY) {
    // The backlight is the operator's own light; a keypad that does not take it changes nothing.
    (void)XKD_iToggleBacklight();
  } else {
    s_keyPressed = 1;
    s_keyCode = code;
  }
  s_lastKey = code;
  if (s_logLevel > 2) UTL_vLogInfo("Key press found (%d)\n", code);
  return s_keyPressed;
}

int XKD_iKeyPressed() { return s_keyPressed; }

int XKD_iTakeKeyPress() {
  if (!s_keyPressed) return 0;
  s_keyPressed = 0;
  return s_keyCode;
}

int XKD_iGetCurrentKeyState(int code) {
  // The code's position in the map gives the byte and bit to test in the newest report. For
  // example, XK-12 code 13 is entry 7, so its state is bit 1 of key byte 2, which is s_report[5].
  int index = 0;
  while (index < mapSize() && s_map[index] != code) ++index;
  if (index == mapSize()) return -1;
  uint32_t rc = readLast();
  // 504 is passed through as it is. Every other read failure, including having no device, becomes
  // -2.
  if (rc == XKD_HID_NO_REPORT_YET) return XKD_HID_NO_REPORT_YET;
  if (rc != 0) return -2;
  const uint8_t byte = s_report[s_keyOffset + index / s_keysPerByte];
  if (s_logLevel > 2) {
    UTL_vLogInfo("XKD_iGetCurrentKeyState: Requested key found at map index(%d).\n", index);
    UTL_vLogInfo(" - key state byte is %0x\n", byte);
  }
  return (byte >> (index % s_keysPerByte)) & 1;
}

int XKD_iJoyGetPos(uint8_t xyz[3]) {
  if (readLast() != 0) return -2;
  const uint8_t* stick = s_report + s_joystickOffset;
  if (isXk12()) {
    // The wrapping subtraction turns the XK-12's centred 0 into 0x80. For example, 0x05 becomes
    // 0x85 and 0xFB becomes 0x7B. The third byte passes through unchanged.
    xyz[0] = static_cast<uint8_t>(stick[0] - 0x80);
    xyz[1] = static_cast<uint8_t>(stick[1] - 0x80);
    xyz[2] = stick[2];
  } else if (isProSe()) {
    xyz[0] = stick[0];
    xyz[1] = stick[1];
    xyz[2] = stick[2];
  } else {
    UTL_vLogError("XKD_iJoyGetPos: unknown device connected, unable to process joystick data.\n");
    xyz[0] = xyz[1] = xyz[2] = 0x80;
  }
  if (s_logLevel > 2) UTL_vLogInfo("XKD_iJoyGetPos: Data: %02x %02x %02x.\n", xyz[0], xyz[1], xyz[2]);
  // Only x and y decide whether the stick is deflected. When it is centred, the drain below also
  // clears s_lastKey, so a key still held counts again on the next poll.
  if (xyz[0] != 0x80 || xyz[1] != 0x80) return 1;
  // The stick is centred; reports left unread count for nothing.
  (void)XKD_iDrainBuffer(1);
  s_joystickActive = 0;
  return 0;
}

int XKD_iJoystickActive() { return s_joystickActive; }

// Unread reports are dropped, but the newest report is kept and readLast still sees it. Only a
// resetLastKey of exactly 1 clears s_lastKey.
int XKD_iDrainBuffer(int resetLastKey) {
  if (s_handle < 0) {
    UTL_vLogError("XKD_iDrainBuffer: no device connected.\n");
    return 1;
  }
  if (XKD_HID_ClearBuffer(s_handle) != XKD_HID_OK) return 1;
  if (resetLastKey == 1) s_lastKey = 0;
  return 0;
}

int XKD_iEnableBacklight(int on) {
  if (s_handle < 0) {
    UTL_vLogError("XKD_iEnableBacklight: No device connected!\n");
    return -1;
  }
  // Only the Pro SE has a backlight bit; other products succeed without a write. s_backlight
  // changes only after a successful write.
  if (!isProSe()) return 0;
  s_light =
      on ? static_cast<uint8_t>(s_light | XKD_LIGHT_BACKLIGHT) : static_cast<uint8_t>(s_light & ~XKD_LIGHT_BACKLIGHT);
  if (writeLight() != 0) return -1;
  s_backlight = on ? 1 : 0;
  return 0;
}

int XKD_iToggleBacklight() {
  if (s_handle < 0) {
    UTL_vLogError("XKD_iToggleBacklight: No device connected!\n");
    return -1;
  }
  int result = 0;
  // The Pro SE flips the state tracked in s_backlight. The XK-12 is sent a toggle command and its
  // state is not tracked here. The pause follows either way.
  if (isProSe()) {
    if (s_backlight == 1) result = XKD_iEnableBacklight(0);
    else if (s_backlight == 0) result = XKD_iEnableBacklight(1);
    else result = -1;
  } else if (isXk12() && writeCommand(kToggleBacklight) != 0) {
    UTL_vLogError("XKD_iToggleBacklight: error toggling backlight state.\n");
    result = -1;
  }
  UTL_vSleep(kLedPause);
  return result;
}

int XKD_iSetLed1(int on) { return setLed(1, on ? kOn : kOff); }
int XKD_iSetLed2(int on) { return setLed(2, on ? kOn : kOff); }
int XKD_iFlashLed1(int on) { return flashLed(1, on); }
int XKD_iFlashLed2(int on) { return flashLed(2, on); }

// This works on the XK-12 only. Each blink is on, pause, off, pause: with setLed's own pauses that
// is 2 × (0.05 + 0.075) = 0.25 of sleep. It stops at the first failed write, and a count of 0 or
// less does nothing.
int XKD_iBlinkLed(int count) {
  if (!isXk12()) return 0;
  for (int i = 0; i < count; ++i) {
    if (XKD_iSetLed1(1) != 0) return 1;
    UTL_vSleep(kBlinkPause);
    if (XKD_iSetLed1(0) != 0) return 1;
    UTL_vSleep(kBlinkPause);
  }
  return 0;
}

// Busy is LED1 on and LED2 off, which is also the Pro SE's closing pattern.
int XKD_iSetBusyLeds() {
  return pattern([] { return XKD_iSetLed1(1); }, [] { return XKD_iSetLed2(0); });
}

int XKD_iSetReadyLeds() {
  return pattern([] { return XKD_iSetLed1(0); }, [] { return XKD_iSetLed2(1); });
}

// The Pro SE cannot flash, so its startup pattern is the ready one. The XK-12 flashes LED1 and
// turns LED2 on.
int XKD_iSetStartupLeds() {
  if (isProSe()) return XKD_iSetReadyLeds();
  return pattern([] { return XKD_iFlashLed1(1); }, [] { return XKD_iSetLed2(1); });
}

// The XK-12 closing pattern is LED1 off and LED2 flashing.
int XKD_iSetClosingLeds() {
  if (isProSe()) return XKD_iSetBusyLeds();
  return pattern([] { return XKD_iSetLed1(0); }, [] { return XKD_iFlashLed2(1); });
}

// The level holds until the next XKD_iOpen reloads the global log level.
int XKD_iSetVerbose(int level) {
  s_logLevel = level;
  return 0;
}
