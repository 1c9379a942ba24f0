/*
 * Checks the text vGetPCOErrorText writes for PCO error codes: error or warning, layer, device
 * name and the error's own text, with the code in lowercase hex. Numbers past a table's end read
 * "Error code out of range", and common errors take the common table in any layer. A text that
 * does not fit the given size is replaced by a short message naming the code, or with a smaller
 * size nothing is written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "qvcam/pco.edge/pco_err.h"

namespace {

// The buffer is zeroed first, so a call that writes nothing returns an empty string. size may be
// set below 256 to test the limit while the real buffer stays large.
std::string text(uint32_t code, int size = 256) {
  char buffer[256];
  memset(buffer, 0, sizeof buffer);
  vGetPCOErrorText(code, buffer, size);
  return buffer;
}

struct Case {
  uint32_t code;
  const char* expected;
};

// Shows a failing case's code in hex in gtest's messages.
void PrintTo(const Case& c, std::ostream* os) { *os << std::hex << "0x" << c.code; }

class ErrorText : public ::testing::TestWithParam<Case> {};

TEST_P(ErrorText, NamesLayerDeviceAndError) { EXPECT_EQ(text(GetParam().code), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Tables, ErrorText,
    ::testing::Values(
        Case{0x00000000, "No error."},
        Case{0x80332007, "Driver error 80332007 at device 'CameraLink driver': I/O operation failed."},
        Case{0x80332008, "Driver error 80332008 at device 'CameraLink driver': Error in telegram checksum."},
        Case{0x80332001, "Driver error 80332001 at device 'CameraLink driver': Initialization failed; no camera connected."},
        Case{0x8033200C, "Driver error 8033200c at device 'CameraLink driver': Error in reading or writing data to board."},
        // Common errors take their text from the common table whatever the layer.
        Case{0xA0332005, "Driver error a0332005 at device 'CameraLink driver': Timeout in function."},
        Case{0xA0332003, "Driver error a0332003 at device 'CameraLink driver': No memory available."},
        Case{0xA0000001, "Undefined layer error a0000001 at device 'Unknown device': Function call with wrong parameter."},
        Case{0xA033200A, "Driver error a033200a at device 'CameraLink driver': Error code out of range."},
        Case{0x80001020, "Firmware error 80001020 at device 'Unknown device': Command/data not supported by this hardware."},
        Case{0x80031002, "Firmware error 80031002 at device 'SC2 Main uP': Wrong checksum in telegram."},
        Case{0x80101091, "Firmware error 80101091 at device 'BOOT FPGA': GiGE Data bandwidth conflict."},
        Case{0x80001092, "Firmware error 80001092 at device 'Unknown device': Error code out of range."},
        // A number inside the table without its own text has an empty one.
        Case{0x80001007, "Firmware error 80001007 at device 'Unknown device': "},
        Case{0xC0091004, "Firmware warning c0091004 at device 'SC2 Image sensor': Offset regulation is not locked."},
        Case{0xC0002001, "Driver warning c0002001 at device 'Unknown device': Error code out of range."},
        Case{0x800A3010, "SDK DLL error 800a3010 at device 'camera sdk dll': Recording must be active."},
        Case{0xC0133001, "SDK DLL warning c0133001 at device 'java native dll': Buffers are still allocated"},
        Case{0x80104006, "Application error 80104006 at device 'CamWare': The decive does not support this function."},
        Case{0xC0104001, "Application warning c0104001 at device 'CamWare': Memory recorder buffer is full."},
        Case{0x8000500A, "Undefined layer error 8000500a at device 'Unknown device': No error text available!"}));

TEST(ErrorTextBuffer, TooSmallBufferStaysUntouched) {
  char buffer[64];
  memset(buffer, 'x', sizeof buffer);
  // With 39 bytes, even the short replacement is not written; with 40 bytes, in the next test, it
  // is.
  vGetPCOErrorText(0x80332007, buffer, 39);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x'));
}

TEST(ErrorTextBuffer, TextLongerThanTheBufferIsReplacedByItsCode) {
  // 74 characters need 75 with the terminating zero: the text goes whole or not at all.
  const std::string whole = text(0x80332007);
  ASSERT_EQ(whole.size(), 74u);
  // The replacement is 37 characters, so it fits at 40 and at 74 while the full text does not.
  EXPECT_EQ(text(0x80332007, 40), "Error buffer too short. err: 80332007");
  EXPECT_EQ(text(0x80332007, 74), "Error buffer too short. err: 80332007");
  EXPECT_EQ(text(0x80332007, 75), whole);
}

}  // namespace
