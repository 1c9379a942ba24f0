#pragma once
// PCO error codes: 32 bits, 0 for success. Bit 31 error, bit 30 warning, bit 29 common
// error (the number indexes the common table), bits 16-23 device, 12-15 layer, 0-11 number.
#include <cstdint>

constexpr uint32_t PCO_NOERROR = 0;

constexpr uint32_t PCO_ERROR_MASK = 0x80000000;
constexpr uint32_t PCO_WARNING_MASK = 0x40000000;
constexpr uint32_t PCO_COMMON_MASK = 0x20000000;
constexpr uint32_t PCO_DEVICE_MASK = 0x00FF0000;
constexpr uint32_t PCO_LAYER_MASK = 0x0000F000;
constexpr uint32_t PCO_NUMBER_MASK = 0x00000FFF;

// Codes this program produces itself (Camera Link driver layer unless noted).
constexpr uint32_t PCO_ERR_NO_CAMERA = 0x80332001;    // no camera answers / grabber sees none
constexpr uint32_t PCO_ERR_NO_DRIVER = 0x80332006;    // no such board or port, library missing
constexpr uint32_t PCO_ERR_IO = 0x80332007;           // serial write or read failed, foreign answer
constexpr uint32_t PCO_ERR_CHECKSUM = 0x80332008;     // checksum or telegram size wrong
constexpr uint32_t PCO_ERR_DATA = 0x8033200C;         // unexpected answer, grabber parameter failed
constexpr uint32_t PCO_ERR_ACQUIRE = 0x80332020;      // grabber acquisition start or stop failed
constexpr uint32_t PCO_ERR_BUFFERS = 0x8033300B;      // frame buffers already there or invalid
constexpr uint32_t PCO_ERR_BAUDRATE = 0xA0332001;     // baud rate not possible
constexpr uint32_t PCO_ERR_NO_MEMORY = 0xA0332003;    // frame memory could not be had or freed
constexpr uint32_t PCO_ERR_WAIT_IMAGE = 0xA0332005;   // no image before the time-out
constexpr uint32_t PCO_ERR_NO_RATE_TRIED = 0xA0000001;
constexpr uint32_t PCO_ERR_TIMEOUT = 0xA0000005;      // camera did not reach a state in time
// The camera's own answer for a command it does not know (firmware layer).
constexpr uint32_t PCO_ERR_FW_NOT_SUPPORTED = 0x80001020;

// One line naming layer, device and error of `code`; nothing is written when size < 40.
void vGetPCOErrorText(uint32_t code, char* text, int size);
