#pragma once
// The serial channel of the camera's Camera Link connection, behind one interface with two
// back-ends: the Camera Link serial library of the grabber, and termios on terminals
// (a serial adapter, or a pseudo-terminal with a camera peer behind it).
//
// Statuses are 0 for success; anything else is a failure whose text GetErrorText gives.
// A write or read that returns 0 moved the whole count; a read returns in *count what
// arrived before its time-out.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct PcoClSerLib;

class CPcoSerialTransport {
 public:
  virtual ~CPcoSerialTransport() = default;
  [[nodiscard]] virtual int32_t GetNumPorts(uint32_t* count) = 0;
  [[nodiscard]] virtual int32_t GetManufacturerInfo(char* text, uint32_t* size, uint32_t* version) = 0;
  [[nodiscard]] virtual int32_t GetPortIdentifier(uint32_t index, char* text, uint32_t* size) = 0;
  [[nodiscard]] virtual int32_t Open(uint32_t index, void** port) = 0;
  virtual void Close(void* port) = 0;
  [[nodiscard]] virtual int32_t Flush(void* port) = 0;
  [[nodiscard]] virtual int32_t Write(void* port, const uint8_t* data, uint32_t* count, uint32_t timeoutMs) = 0;
  [[nodiscard]] virtual int32_t Read(void* port, uint8_t* data, uint32_t* count, uint32_t timeoutMs) = 0;
  // Bit i of the mask stands for PCO_BAUD_RATES[i].
  [[nodiscard]] virtual int32_t GetSupportedBaudRates(void* port, uint32_t* codes) = 0;
  [[nodiscard]] virtual int32_t SetBaudRate(void* port, uint32_t code) = 0;
  // Writes the text of a status (at most size characters with the terminating zero).
  virtual void GetErrorText(int32_t status, char* text, uint32_t size) = 0;
};

// Serial rates in bit/s; the code of rate i is 1 << i.
constexpr uint32_t PCO_BAUD_RATES[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
constexpr int PCO_BAUD_RATE_COUNT = 8;

// When set, the camera's serial channel runs on these terminals (comma-separated; port n is
// the n-th path) instead of the Camera Link serial library.
constexpr const char* PCO_TTY_ENV = "RK200_PCO_TTY";

// The transport the environment selects; null and a message when the library is missing.
std::shared_ptr<CPcoSerialTransport> PCO_pOpenSerialTransport(std::string* error);
std::shared_ptr<CPcoSerialTransport> PCO_pMakeTtyTransport(std::vector<std::string> paths);
std::shared_ptr<CPcoSerialTransport> PCO_pMakeLibraryTransport(const PcoClSerLib* lib);
