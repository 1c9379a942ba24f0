#pragma once
#include <cstdint>

// The X-keys keypad with its built-in joystick: the Pro SE (product 0x0251: 9 key bytes of 7
// keys, a backlight and two LEDs) or the XK-12 (0x0429: 4 key bytes of 3 keys, two LEDs). The
// main loop polls its input report; a newly pressed key is translated into the console's key
// codes, the stick bytes go to the joystick code, and the LEDs show the controller's state.

constexpr int XKD_VENDOR_ID = 0x05F3;
constexpr int XKD_PRODUCT_PRO_SE = 0x0251;
constexpr int XKD_PRODUCT_XK12 = 0x0429;
constexpr int XKD_INPUT_REPORT_LEN = 20;
constexpr int XKD_OUTPUT_REPORT_LEN = 80;

// Pro SE light byte bits.
constexpr uint8_t XKD_LIGHT_BACKLIGHT = 0x20;
constexpr uint8_t XKD_LIGHT_LED1 = 0x40;
constexpr uint8_t XKD_LIGHT_LED2 = 0x80;
// The Pro SE's backlight key: handled by the keypad, never passed on.
constexpr int XKD_BACKLIGHT_KEY = 61;

[[nodiscard]] int XKD_iOpen();
// Sets the closing (closing nonzero) or busy pattern and closes: 0, or 1 when the keypad did
// not take the pattern (its handle is dropped all the same).
[[nodiscard]] int XKD_iClose(int closing);
int XKD_iIsOpen();
// Reads one report and translates a newly pressed key: the key-pressed flag. While the keypad
// is open it asks the main loop to come back within 20 ms.
int XKD_iPollKeypad();
int XKD_iKeyPressed();
// The waiting key's code (0 when none), clearing the flag.
int XKD_iTakeKeyPress();
// 1 when the key is down in the newest report, 0 up, -1 not on the keypad, 504 or -2 when
// the report could not be read.
[[nodiscard]] int XKD_iGetCurrentKeyState(int code);
// The stick bytes, centred at 0x80: 1 deflected, 0 centred, -2 unreadable.
[[nodiscard]] int XKD_iJoyGetPos(uint8_t xyz[3]);
int XKD_iJoystickActive();
[[nodiscard]] int XKD_iDrainBuffer(int resetLastKey);
[[nodiscard]] int XKD_iEnableBacklight(int on);
[[nodiscard]] int XKD_iToggleBacklight();
[[nodiscard]] int XKD_iSetLed1(int on);
[[nodiscard]] int XKD_iSetLed2(int on);
[[nodiscard]] int XKD_iFlashLed1(int on);
[[nodiscard]] int XKD_iFlashLed2(int on);
[[nodiscard]] int XKD_iBlinkLed(int count);
[[nodiscard]] int XKD_iSetBusyLeds();
[[nodiscard]] int XKD_iSetReadyLeds();
[[nodiscard]] int XKD_iSetStartupLeds();
[[nodiscard]] int XKD_iSetClosingLeds();
int XKD_iSetVerbose(int level);

// The key code at a key-state byte and bit of a product's map (0 for none); for tests and the
// simulator's documentation.
int XKD_iMappedKey(int product, int keyByte, int bit);
// The light byte last sent to a Pro SE.
uint8_t XKD_uLightByte();
