/*
 * Drives a camera over a serial port. Each command is a telegram: a 16-bit code at byte 0, a
 * 16-bit total length at byte 2, a payload, and a trailing byte-sum checksum. Telegram builds it
 * on the caller's stack and Control_Command sends it through m_transport, then checks that the
 * answer echoes the code with its flag bits and carries a valid checksum. Open_Cam_Ext loads the
 * transport, opens the board's port, finds a working rate with scan_baud_rates and raises it to
 * kMaxCameraBaud, then reads description, configuration and firmware. ClosePort undoes an open and
 * clears the board's bit in s_connectedBoards, which Open_Cam_Ext checks first. Most PCO_ methods
 * are thin wrappers whose request and answer sizes are fixed at compile time through Send, SetWord
 * and GetWord.
 */
#include "qvcam/pco.edge/cpco_cl_com.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/utl.h"
#include "common/utl_log.h"
#include "qvcam/pco.edge/pco_err.h"
#include "qvcam/pco.edge/pco_serial.h"
#include "qvcam/qvcam.h"

namespace {

// State shared by every camera object; only the main thread uses it.
uint32_t s_connectedBoards = 0;
// Set by SetLogLevel; when non-zero, the informational printf blocks run.
int s_verbose = 0;
// One bit per index of PCO_BAUD_RATES, as baudCode builds it. It is shared by every object, so a
// failed query in scan_baud_rates keeps whatever mask an earlier open stored.
uint32_t s_supportedBaudCodes = 0;
// Returned by SerialErrorText and overwritten by each call, so the text is only good until the
// next call.
char s_errorText[256];

// The rate Open_Cam_Ext switches to after the scan, and the highest rate set_baudrate accepts.
constexpr uint32_t kMaxCameraBaud = 115200;
// Boards 0 to 10 map to bits 0 to 10 of s_connectedBoards.
constexpr int kMaxBoard = 10;

// The buffer is per thread and is reused, so the result holds until the next call on the same
// thread. snprintf cuts names that would not fit in 95 characters.
const char* qualified(const char* function) {
  thread_local char name[96];
  snprintf(name, sizeof name, "CPco_cl_com::%s", function);
  return name;
}

// Tags each message with this file's line and the class-qualified function name.
#define CL_LOG(...) UTL_vLogDebug(-1, "cpco_cl_com", __LINE__, qualified(__func__), __VA_ARGS__)

// The code is bit i for the rate at PCO_BAUD_RATES[i], so a rate at index 3 gives 8. A rate not in
// the table gives 0, which every caller treats as not supported.
uint32_t baudCode(uint32_t rate) {
  for (int i = 0; i < PCO_BAUD_RATE_COUNT; ++i)
    if (PCO_BAUD_RATES[i] == rate) return 1u << i;
  return 0;
}

// Adds the bytes and keeps the low 8 bits, so bytes 200 and 100 give 300, stored as 44.
uint8_t checksum(const uint8_t* t, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) sum += t[i];
  return static_cast<uint8_t>(sum);
}

// A null output is skipped, so callers can ask for only some of the fields.
void out16(uint16_t* p, const uint8_t* a, size_t offset) {
  if (p) *p = PCO_wGetU16(a, offset);
}

// Telegram codes used only inside this module.
constexpr uint16_t kGetClBaudrate = 0x3216;
constexpr uint16_t kSetClBaudrate = 0x3316;
constexpr uint16_t kGetCameraDescription = 0x0111;
constexpr uint16_t kGetClConfiguration = 0x3416;
constexpr uint16_t kSetClConfiguration = 0x3516;
constexpr uint16_t kGetInterfaceOutputFormat = 0x1116;
constexpr uint16_t kSetInterfaceOutputFormat = 0x1016;
constexpr uint16_t kGetCameraType = 0x0110;
constexpr uint16_t kGetFirmwareVersions = 0x0810;
constexpr uint16_t kGetWavetableState = 0x1212;
constexpr uint16_t kGetHWSignalCount = 0x2511;
constexpr uint16_t kGetHWSignalDescription = 0x2611;
constexpr uint16_t kGetHealthStatus = 0x0210;
constexpr uint16_t kGetRecordingState = 0x0514;
constexpr uint16_t kSetRecordingState = 0x0614;
constexpr uint16_t kGetDelayExposure = 0x1012;
constexpr uint16_t kGetBadPixels = 0x2111;
constexpr uint16_t kSetBadPixels = 0x2011;
constexpr uint16_t kClearBadPixels = 0x2211;
constexpr uint16_t kSccmosInterface = 2;

constexpr int kBadPixelBlock = 64;
// A camera that does not reach the state is waited for at most this long (the client waits
// meanwhile); a start, not at all once the client aborts, leaves or a close request comes.
constexpr double kRecordingWaitCap = 10.0;

}  // namespace

// A request telegram on the caller's stack: code and length set, payload zero.
template <size_t N>
struct CPco_cl_com::Telegram {
  // The last byte is the checksum slot, which Control_Command fills. Zero initialisation sends any
  // unset payload field as 0.
  uint8_t b[N] = {};
  // The length field is set to N, so it always matches the buffer Exchange passes as the request
  // size.
  explicit Telegram(uint16_t code) {
    PCO_vPutU16(b, 0, code);
    PCO_vPutU16(b, 2, static_cast<uint16_t>(N));
  }
  // Setters return the telegram so they can be chained. The caller keeps each field before the
  // last byte, because that byte is overwritten by the checksum.
  Telegram& u16(size_t offset, uint16_t v) {
    PCO_vPutU16(b, offset, v);
    return *this;
  }
  Telegram& u32(size_t offset, uint32_t v) {
    PCO_vPutU32(b, offset, v);
    return *this;
  }
  // Only the low byte of v is stored.
  Telegram& u8(size_t offset, uint32_t v) {
    b[offset] = static_cast<uint8_t>(v);
    return *this;
  }
};

// Raises the telegram time-out for one call.
class CPco_cl_com::TimeoutScope {
 public:
  // The raised time-out lasts for the scope's lifetime. The destructor restores
  // PCO_TELEGRAM_TIMEOUT_MS, not the value it replaced.
  TimeoutScope(CPco_cl_com* cam, int ms) : cam_(cam) { cam_->m_telegramTimeout = ms; }
  ~TimeoutScope() { cam_->m_telegramTimeout = PCO_TELEGRAM_TIMEOUT_MS; }
  TimeoutScope(const TimeoutScope&) = delete;
  TimeoutScope& operator=(const TimeoutScope&) = delete;

 private:
  CPco_cl_com* cam_;
};

// Both sizes come from the array types, so they cannot disagree with the buffers Control_Command
// receives.
template <size_t R, size_t A>
uint32_t CPco_cl_com::Exchange(Telegram<R>& request, uint8_t (&answer)[A]) {
  return Control_Command(request.b, static_cast<int>(R), answer, static_cast<int>(A));
}

// A is the answer size the command expects. Control_Command checks the answer's checksum against
// it, and the answer itself is then dropped.
template <size_t A, size_t R>
uint32_t CPco_cl_com::Send(Telegram<R>& request) {
  uint8_t answer[A] = {};
  return Exchange(request, answer);
}

// The word goes at offset 4, and the answer is expected to be as long as the request.
template <size_t R>
uint32_t CPco_cl_com::SetWord(uint16_t code, uint16_t value) {
  Telegram<R> request(code);
  request.u16(4, value);
  return Send<R>(request);
}

// The request is only the header and checksum. *value is written from offset 4 only on success and
// is left untouched otherwise.
template <size_t A>
uint32_t CPco_cl_com::GetWord(uint16_t code, uint16_t* value) {
  Telegram<5> request(code);
  uint8_t a[A] = {};
  uint32_t err = Exchange(request, a);
  if (err == PCO_NOERROR) out16(value, a, 4);
  return err;
}

// Seconds on the monotonic clock since the first call, minus offset. Passing an earlier reading
// gives the time since that reading.
double dPcoElapsedTime(double offset) {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - offset;
}

CPco_cl_com::CPco_cl_com() { s_connectedBoards = 0; }

// Closes when an open is in progress (tag set) or a port is held.
CPco_cl_com::~CPco_cl_com() {
  if (m_openTag || m_port) ClosePort();
}

void CPco_cl_com::SetLogLevel(int level) { s_verbose = level; }

// Gives an empty string when no transport is loaded.
const char* CPco_cl_com::SerialErrorText(int32_t status) {
  s_errorText[0] = '\0';
  if (m_transport) m_transport->GetErrorText(status, s_errorText, sizeof s_errorText);
  return s_errorText;
}

// Every path that gives up the port ends here, so the board's bit goes with it.
void CPco_cl_com::ClosePort() {
  if (m_port && m_transport) m_transport->Close(m_port);
  // After a successful open the board comes from m_board. During an open it comes from the tag,
  // which is board + 0x100, so tag 0x103 clears bit 3. With neither set, no bit is touched.
  const int64_t board = m_board >= 0 ? m_board : (m_openTag ? m_openTag - 0x100 : -1);
  if (board >= 0 && board <= kMaxBoard) s_connectedBoards &= ~(1u << board);
  // These resets are what the destructor and Close_Cam test, so a second close does nothing. The
  // transport is released only after its Close has used it.
  m_port = nullptr;
  m_transport.reset();
  m_board = -1;
  m_openTag = 0;
}

uint32_t CPco_cl_com::Open_Cam(int board) { return Open_Cam_Ext(board); }

uint32_t CPco_cl_com::Close_Cam() {
  // A close without an open only logs and succeeds.
  if (!m_openTag && !m_port) {
    CL_LOG("Close_Cam: driver was already closed or was never opened.");
    return PCO_NOERROR;
  }
  ClosePort();
  return PCO_NOERROR;
}

uint32_t CPco_cl_com::Open_Cam_Ext(int boardArgument) {
  // Only the low byte selects the board, so 0x105 opens board 5, and a negative board cannot
  // occur.
  const int board = boardArgument & 0xFF;
  if (board > kMaxBoard) {
    CL_LOG("Open_Cam_Ext: No more entries left return NODRIVER");
    return PCO_ERR_NO_DRIVER;
  }
  if (s_connectedBoards & (1u << board)) {
    CL_LOG("Open_Cam_Ext: camera is already connected");
    return PCO_ERR_NO_DRIVER;
  }
  // The tag marks the open as in progress before m_board is known. The early failures below clear
  // it themselves, since no bit has been set yet.
  m_openTag = board + 0x100;
  m_processorMajor = m_processorMinor = m_fpgaMajor = m_fpgaMinor = 0;
  m_telegramTimeout = PCO_TELEGRAM_TIMEOUT_MS;
  // Placeholders until scan_baud_rates and ReadClConfiguration replace them.
  m_transfer.baudrate = 9600;
  m_transfer.DataFormat = 5;

  std::string loadError;
  m_transport = PCO_pOpenSerialTransport(&loadError);
  if (!m_transport) {
    fprintf(stderr, "Open_Cam_Ext: %s\n", loadError.c_str());
    CL_LOG("Open_Cam_Ext: %s", loadError.c_str());
    m_openTag = 0;
    return PCO_ERR_NO_DRIVER;
  }

  uint32_t ports = 0;
  int32_t status = m_transport->GetNumPorts(&ports);
  if (status != 0) {
    CL_LOG("Open_Cam_Ext: failed to get number of serial ports, cl_status=%d,err=\"%s\". Continuing...\n", status,
           SerialErrorText(status));
    // A failed count leaves zero ports, so the check below then rejects every board.
    ports = 0;
  }
  if (static_cast<uint32_t>(board) >= ports) {
    CL_LOG("Open_Cam_Ext: board %d reqested, only %u ports found return NODRIVER", board, ports);
    m_openTag = 0;
    m_transport.reset();
    return PCO_ERR_NO_DRIVER;
  }

  char info[500];
  uint32_t size = sizeof info, version = 0;
  // Manufacturer info and port identifiers are only queried, and logged when the query fails;
  // their contents are not used.
  status = m_transport->GetManufacturerInfo(info, &size, &version);
  if (status != 0)
    CL_LOG("Open_Cam_Ext: failed to get manufacturer info, cl_status=%d,err=\"%s\". Continuing...\n", status,
           SerialErrorText(status));
  for (uint32_t i = 0; i < ports; ++i) {
    // The size is in and out, so it is reset before each query.
    size = sizeof info;
    status = m_transport->GetPortIdentifier(i, info, &size);
    if (status != 0)
      CL_LOG("Open_Cam_Ext: failed to get port identifier,cl_status=%d,err=\"%s\". Continuing...\n", status,
             SerialErrorText(status));
  }

  status = m_transport->Open(static_cast<uint32_t>(board), &m_port);
  if (status != 0) {
    CL_LOG("Open_Cam_Ext: Cannot open serial Cameralink Device %d %d \"%s\"", board, status, SerialErrorText(status));
    m_port = nullptr;
    m_openTag = 0;
    m_transport.reset();
    return PCO_ERR_NO_DRIVER;
  }

  // From here on ClosePort finds the board through m_board.
  m_board = board;
  uint32_t err = scan_baud_rates();
  if (err != PCO_NOERROR) {
    CL_LOG("Open_Cam_Ext: Control command failed with 0x%x, no camera connected", err);
    ClosePort();
    return PCO_ERR_NO_CAMERA;
  }

  // The driver's open resets the settings once more and reports a failure there.
  (void)PCO_ResetSettingsToDefault();

  // Skipped when the scan already settled on 115200.
  if (m_transfer.baudrate != kMaxCameraBaud) {
    err = set_baudrate(kMaxCameraBaud);
    if (err != PCO_NOERROR) CL_LOG("Open_Cam_Ext: error %d while setting baud rate to 115200", static_cast<int>(err));
    // A switch that could not reconnect has closed the port: the camera is gone.
    if (!m_port) return err;
  }

  {
    Telegram<5> request(kGetCameraDescription);
    err = Exchange(request, m_descriptor.raw);
    if (err != PCO_NOERROR) CL_LOG("Open_Cam_Ext: GET_CAMERA_DESCRIPTION failed with 0x%x", err);
  }

  ReadClConfiguration();
  // Logs its own failure; the versions then stay 0, read as unknown.
  (void)get_firmwarerev(1);

  err = PCO_SetTimestampMode(0);
  if (err != PCO_NOERROR) CL_LOG("Open_Cam_Ext: error %d while disabling time-stamp mode", static_cast<int>(err));
  {
    Telegram<5> request(kGetWavetableState);
    err = Send<9>(request);
    if (err != PCO_NOERROR) CL_LOG("Open_Cam_Ext: error %d while getting the wavetable state", static_cast<int>(err));
  }

  PrintCameraState();

  // The bit is set only after every step; failures after the port opened have gone through
  // ClosePort.
  s_connectedBoards |= 1u << board;
  return PCO_NOERROR;
}

// Reads the link setup into m_transfer. The configuration answer holds the clock at byte 4, then
// one byte each at 8, 9 and 10. On failure the fields keep their earlier values.
void CPco_cl_com::ReadClConfiguration() {
  Telegram<5> request(kGetClConfiguration);
  uint8_t answer[12] = {};
  uint32_t err = Exchange(request, answer);
  if (err == PCO_NOERROR) {
    m_transfer.ClockFrequency = PCO_dwGetU32(answer, 4);
    m_transfer.CCline = answer[8];
    m_transfer.DataFormat = answer[9];
    m_transfer.Transmit = answer[10];
  } else {
    CL_LOG("get_actual_cl_config: GET_CL_CONFIGURATION failed with 0x%x", err);
  }

  Telegram<7> formatRequest(kGetInterfaceOutputFormat);
  formatRequest.u16(4, kSccmosInterface);
  uint8_t formatAnswer[13] = {};
  err = Exchange(formatRequest, formatAnswer);
  // Read before the error test: after a failed exchange the buffer is still zero, so the log shows
  // format 0.
  const uint16_t format = PCO_wGetU16(formatAnswer, 6);
  // OR-ing the format into DataFormat keeps the low byte, which PCO_SetTransferParameter sends as
  // the link format, apart from the 0xFF00 bits it sends as the output format.
  if (err == PCO_NOERROR)
    m_transfer.DataFormat |= format;
  else
    CL_LOG("get_actual_cl_config: GET_INTERFACE_OUTPUT_FORMAT err 0x%x format 0x%x", err, format);
}

// The camera's identity, hardware signals and health, printed at open.
void CPco_cl_com::PrintCameraState() {
  {
    Telegram<5> request(kGetCameraType);
    uint8_t a[23] = {};
    // The type query runs in every case, but its answer is printed only when verbose.
    if (Exchange(request, a) == PCO_NOERROR && s_verbose) {
      printf("PCO Camera Information\n");
      printf("  Type       %d\n", PCO_wGetU16(a, 4));
      printf("  Sub-type   %d\n", PCO_wGetU16(a, 6));
      printf("  Serial num %d\n", static_cast<int>(PCO_dwGetU32(a, 8)));
      printf("  HW version %d\n", static_cast<int>(PCO_dwGetU32(a, 12)));
      printf("  FW version %d\n", static_cast<int>(PCO_dwGetU32(a, 16)));
      printf("  IFC type   %d\n", PCO_wGetU16(a, 20));
    }
    if (s_verbose) {
      char processor[16], fpga[16];
      // Written from the stored versions also when the query failed: a verbose print only.
      (void)GetFirmwareText(processor, fpga, sizeof processor);
      printf("Firmware Versions: processor %s, fpga %s\n", processor, fpga);
    }
  }

  {
    Telegram<5> request(kGetHWSignalCount);
    uint8_t a[7] = {};
    // A failed count gives 0 signals, so the loop below does not run.
    const uint16_t signals = Exchange(request, a) == PCO_NOERROR ? PCO_wGetU16(a, 4) : 0;
    for (uint16_t n = 0; n < signals; ++n) {
      Telegram<7> description(kGetHWSignalDescription);
      description.u16(4, n);
      // Printed for the operator only: the signals are set by the driver whatever they were,
      // so a description or setting that cannot be read changes nothing that follows.
      (void)Send<109>(description);
      (void)PCO_GetHWSignal(n, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  Telegram<5> request(kGetHealthStatus);
  uint8_t a[17] = {};
  uint32_t warnings = 0, errors = 0, status = 0;
  // The words stay 0 when the query fails, so no line below is printed.
  if (Exchange(request, a) == PCO_NOERROR) {
    warnings = PCO_dwGetU32(a, 4);
    errors = PCO_dwGetU32(a, 8);
    status = PCO_dwGetU32(a, 12);
  }
  if (s_verbose) printf("Camera status codes: w=0x%08x,e=0x%08x,s=0x%08x\n", warnings, errors, status);
  struct Line {
    const uint32_t* word;
    uint32_t bit;
    const char* text;
  };
  const Line lines[] = {
      {&warnings, 0x1, "Warning: power supply voltage range.\n"},
      {&warnings, 0x2, "Warning: power supply temperature.\n"},
      {&warnings, 0x4, "Warning: camera temperature (board & FPGA).\n"},
      {&warnings, 0x8, "Warning: image sensor temperature.\n"},
      {&errors, 0x1, "Error: power supply voltage range.\n"},
      {&errors, 0x2, "Error: power supply temperature.\n"},
      {&errors, 0x4, "Error: camera temperature (board & FPGA).\n"},
      {&errors, 0x8, "Error: image sensor temperature.\n"},
      {&errors, 0x10000, "Error: camera interface failure.\n"},
      {&errors, 0x20000, "Error: camera RAM module failure.\n"},
      {&errors, 0x40000, "Error: camera main board failure.\n"},
      {&errors, 0x80000, "Error: camera head board failure.\n"},
      {&status, 0x1, "Status: settings were changed since powerup or reset.\n"},
      {&status, 0x4, "Status: recording state is on.\n"},
  };
  // Any set bit is printed whatever s_verbose is.
  for (const Line& l : lines)
    if (*l.word & l.bit) fputs(l.text, stdout);
  fflush(stdout);
}

// The single round trip under every command. It flushes the port, stamps the checksum into the
// caller's request buffer, and writes the request. It then reads the 4-byte header and, after
// checking the length and code, reads the rest. An answer with both flag bits set carries a camera
// error code. On success up to answerSize bytes are copied out, without the checksum byte.
uint32_t CPco_cl_com::Control_Command(void* requestBuffer, int requestSize, void* answerBuffer, int answerSize) {
  auto* request = static_cast<uint8_t*>(requestBuffer);
  // Fewer than 4 bytes cannot hold the code and length fields.
  if (!request || requestSize < 4) return PCO_ERR_CHECKSUM;
  const uint16_t code = PCO_wGetU16(request, 0);
  const int length = PCO_wGetU16(request, 2);
  // A telegram that does not fit its buffer would go out with a checksum from beyond it.
  if (length < 5 || length - 1 > requestSize) {
    CL_LOG("Control_Command: com 0x%04x length %d exceeds its buffer of %d bytes", code, length, requestSize);
    return PCO_ERR_CHECKSUM;
  }
  if (!m_port || !m_transport) {
    CL_LOG("Control_Command: com 0x%04x without an open port", code);
    return PCO_ERR_IO;
  }

  // Clears the port before the write so the answer read below belongs to this request. A failed
  // flush is only logged.
  int32_t status = m_transport->Flush(m_port);
  if (status != 0) CL_LOG("Control_Command: clFlushPort error %d, \"%s\"", status, SerialErrorText(status));

  // The checksum covers every byte before it and goes into the caller's buffer.
  request[length - 1] = checksum(request, static_cast<size_t>(length) - 1);
  uint32_t count = static_cast<uint32_t>(length);
  status = m_transport->Write(m_port, request, &count, static_cast<uint32_t>(m_telegramTimeout));
  if (status != 0) {
    CL_LOG("Control_Command: pclSerialWrite error %d, \"%s\"", status, SerialErrorText(status));
    return PCO_ERR_IO;
  }

  uint8_t answer[PCO_MAX_ANSWER] = {};
  // Each read waits twice the write time-out.
  const uint32_t readTimeout = 2 * static_cast<uint32_t>(m_telegramTimeout);
  // The header alone first: its length field says how much more to read.
  count = 4;
  status = m_transport->Read(m_port, answer, &count, readTimeout);
  if (status != 0) {
    CL_LOG("Control_Command: pclSerialRead size rtn %u, error %d, \"%s\"", count, status, SerialErrorText(status));
    return PCO_ERR_IO;
  }

  const uint16_t answerCode = PCO_wGetU16(answer, 0);
  int answerLength = PCO_wGetU16(answer, 2);
  if (answerLength > PCO_MAX_ANSWER) {
    fprintf(stderr, "Control_Command: return block size too large %d/%d\n", answerLength, PCO_MAX_ANSWER);
    // The bytes beyond the local buffer are not read here.
    answerLength = PCO_MAX_ANSWER;
  }
  // A length below 4 cannot even cover the header.
  if (answerLength < 4) {
    CL_LOG("Control_Command: clSerialRead remaining size<0 %d err %d com:0x%04x", answerLength - 4, 0, answerCode);
    return PCO_ERR_IO;
  }
  // The answer carries the request's code with bits 6 and 7 of its low byte as flags.
  if ((answerCode & 0xFF3F) != (code & 0xFF3F)) {
    CL_LOG("Control_Command: SerialRead comin  0x%04x != comout&0xFF3F 0x%04x", code, answerCode & 0xFF3F);
    return PCO_ERR_IO;
  }

  // The remaining bytes include the checksum byte.
  count = static_cast<uint32_t>(answerLength - 4);
  if (count > 0) {
    status = m_transport->Read(m_port, answer + 4, &count, readTimeout);
    if (status != 0) {
      CL_LOG("Control_Command: pclSerialRead size:%d rtn %u, error %d, \"%s\"", answerLength, count, 0,
             SerialErrorText(status));
      return PCO_ERR_IO;
    }
  }

  uint32_t result = PCO_NOERROR;
  int checkSize = answerSize;
  // An error answer holds a 32-bit code at byte 4 and its checksum at byte 8, so only 9 bytes are
  // checked.
  if ((answerCode & 0x00C0) == 0x00C0) {
    result = PCO_dwGetU32(answer, 4);
    checkSize = 9;
    if ((result & 0xC000FFFF) == PCO_ERR_FW_NOT_SUPPORTED)
      CL_LOG("Control_Command: com 0x%x FIRMWARE_NOT_SUPPORTED", code);
    else
      CL_LOG("Control_Command: com 0x%x RESPONSE_ERROR_CODE error 0x%x", code, result);
  }
  // A normal answer is the code with bit 7 set, so 0x0A14 expects 0x0A94. An answer with only bit
  // 6 set gives PCO_ERR_DATA.
  if (result == PCO_NOERROR && answerCode != (code | 0x0080)) {
    CL_LOG("Control_Command: Data error com_out 0x%04x should be 0x%04x", answerCode, code | 0x0080);
    result = PCO_ERR_DATA;
  }

  // A length field beyond what was read (a clipped answer) fails like one beyond the room.
  checkSize = std::min(checkSize, answerLength - 1);
  uint32_t err = test_checksum(answer, &checkSize);
  if (err != PCO_NOERROR) return err;
  // The camera's error code is returned even though the answer was copied.
  if (answerBuffer && answerSize > 0)
    memcpy(answerBuffer, answer, static_cast<size_t>(std::min(answerLength - 1, answerSize)));
  return result;
}

// The length field must be at least 1, the answer must fit the given size, and the last byte must
// equal the sum of the others. On success *size becomes that length; for example, length 9 with
// size 9 passes.
uint32_t CPco_cl_com::test_checksum(const void* telegram, int* size) {
  const auto* t = static_cast<const uint8_t*>(telegram);
  const int length = PCO_wGetU16(t, 2);
  if (length < 1 || length - 1 > *size || t[length - 1] != checksum(t, static_cast<size_t>(length) - 1)) {
    CL_LOG("test_checksum size error");
    return PCO_ERR_CHECKSUM;
  }
  *size = length;
  return PCO_NOERROR;
}

// Used as a probe: the rate in the answer is dropped, and success only shows that the link works
// at the current rate.
uint32_t CPco_cl_com::GetClBaudrate() {
  Telegram<5> request(kGetClBaudrate);
  return Send<9>(request);
}

uint32_t CPco_cl_com::scan_baud_rates() {
  // Gives the port 0.15 s to settle before any query.
  UTL_vSleep(0.15);
  uint32_t codes = 0;
  int32_t status = m_transport->GetSupportedBaudRates(m_port, &codes);
  // A failed query keeps the previous mask. If no mask was ever stored, no rate is tried and
  // PCO_ERR_NO_RATE_TRIED comes back.
  if (status == 0)
    s_supportedBaudCodes = codes;
  else
    CL_LOG("scan_baud_rates: error %d getting supported baudrates with clGetSupportedBaudRates(), \"%s\"", status,
           SerialErrorText(status));
  printf("supported baud rates: %d\n", static_cast<int>(s_supportedBaudCodes));
  fflush(stdout);

  // Fastest first; a rate missing from the supported mask is skipped.
  static const uint32_t kOrder[] = {115200, 19200, 38400, 9600, 57600};
  uint32_t err = PCO_ERR_NO_RATE_TRIED;
  for (int pass = 1; pass <= 2; ++pass) {
    for (uint32_t rate : kOrder) {
      const uint32_t code = baudCode(rate);
      if (!(s_supportedBaudCodes & code)) continue;
      // A failed switch is only logged; the probe after it decides.
      status = m_transport->SetBaudRate(m_port, code);
      if (status != 0)
        fprintf(stderr, "scan_baud_rates: error %d while using clSetBaudRate() to set baud rate to %u, \"%s\"\n",
                status, code, SerialErrorText(status));
      // Each rate gets 0.2 s to settle, then a probe and one retry after 0.05 s. The whole list is
      // tried twice before the last probe's error is returned.
      UTL_vSleep(0.2);
      err = GetClBaudrate();
      if (err != PCO_NOERROR) {
        CL_LOG("scan_baud_rates: retrying baudrate %u, baudcode %u, attempt %d", rate, code, pass);
        UTL_vSleep(0.05);
        err = GetClBaudrate();
      }
      if (err == PCO_NOERROR) {
        m_transfer.baudrate = rate;
        return PCO_NOERROR;
      }
    }
    if (pass == 1) CL_LOG("scan_baud_rates: failed to find an operational baud rate. Trying again...");
  }
  CL_LOG("scan_baud_rates: failed to find an operational baud rate (supported rates %u)", s_supportedBaudCodes);
  return err;
}

// Tells the camera the new rate at the current rate first, then after 0.3 s switches the host side
// and probes. If the probe fails, a full scan tries to reconnect, and if that fails the port is
// closed. Any earlier failure returns with the old rate still in use.
uint32_t CPco_cl_com::set_baudrate(uint32_t rate) {
  if (rate > kMaxCameraBaud) {
    CL_LOG("set_baudrate: baudrate %u not supported (max pco baud %u) ", rate, kMaxCameraBaud);
    return PCO_ERR_BAUDRATE;
  }
  // Probes first, so the change is only asked for over a working link.
  uint32_t err = GetClBaudrate();
  if (err != PCO_NOERROR) {
    CL_LOG("set_baudrate: GET_CL_BAUDRATE failed with 0x%x", err);
    return err;
  }
  const uint32_t code = baudCode(rate);
  if (!code) {
    CL_LOG("set_baudrate: requested baudrate (%u) not found.", rate);
    return PCO_ERR_BAUDRATE;
  }
  if (!(s_supportedBaudCodes & code)) {
    CL_LOG("set_baudrate: requested baudrate (%u) not supported by the CamLink adapter.", rate);
    return PCO_ERR_BAUDRATE;
  }
  Telegram<9> request(kSetClBaudrate);
  request.u32(4, rate);
  err = Send<9>(request);
  if (err != PCO_NOERROR) {
    CL_LOG("set_baudrate: SET_CL_BAUDRATE failed with 0x%x", err);
    return err;
  }

  UTL_vSleep(0.3);
  // The host-side switch is tried twice; the probe below decides in either case.
  int32_t status = m_transport->SetBaudRate(m_port, code);
  if (status != 0) {
    CL_LOG("set_baudrate: error %d setting baud rate to %u with clSetBaudRate(). Trying again...", status, code);
    status = m_transport->SetBaudRate(m_port, code);
    if (status != 0)
      CL_LOG("set_baudrate: error %d setting baud rate to %u with clSetBaudRate(). Continuing...", status, code);
  }

  if (GetClBaudrate() == PCO_NOERROR) {
    m_transfer.baudrate = rate;
    return PCO_NOERROR;
  }
  CL_LOG("set_baudrate: new speed failed. Attempting to reconnect...");
  // On success the scan has stored the rate it actually found.
  if (scan_baud_rates() == PCO_NOERROR) return PCO_NOERROR;
  CL_LOG("set_baudrate: failed to reestablish serial, camlink communication.");
  ClosePort();
  return PCO_ERR_NO_CAMERA;
}

// The answer holds a device count at byte 4 and up to 10 records of 20 bytes from byte 6, which
// fills 206 bytes plus the checksum. Each record has a 16-byte name, minor and major version bytes
// at 16 and 17, and a variant word at 18. Devices are matched by name prefix. A version whose
// device is not listed keeps its earlier value, and log only controls the CL_LOG lines.
uint32_t CPco_cl_com::get_firmwarerev(int log) {
  Telegram<5> request(kGetFirmwareVersions);
  uint8_t a[207] = {};
  uint32_t err = Exchange(request, a);
  if (err != PCO_NOERROR) {
    CL_LOG("get_firmwarerev: err 0x%x", err);
    return err;
  }
  const int devices = std::min<int>(PCO_wGetU16(a, 4), 10);
  for (int i = 0; i < devices; ++i) {
    const uint8_t* d = a + 6 + 20 * i;
    char name[17];
    memcpy(name, d, 16);
    name[16] = '\0';
    const uint16_t minor = d[16], major = d[17];
    printf("Camera device %d: %s %02d.%02d, variant %d\n", i, name, major, minor, PCO_wGetU16(d, 18));
    if (strncmp(name, "Main uP", 7) == 0) {
      m_processorMajor = major;
      m_processorMinor = minor;
      if (log) CL_LOG("camera mainproc= 0x%02x%02x", major, minor);
    } else if (strncmp(name, "Main FPGA", 9) == 0) {
      m_fpgaMajor = major;
      m_fpgaMinor = minor;
      if (log) CL_LOG("camera mainfpga= 0x%02x%02x", major, minor);
    }
  }
  fflush(stdout);
  return PCO_NOERROR;
}

uint32_t CPco_cl_com::GetFirmwareText(char* processorText, char* fpgaText, int size) {
  // The texts are formatted from the stored versions even when the query fails, so major 3 and
  // minor 7 give "03.07". size applies to each buffer.
  const uint32_t err = get_firmwarerev(0);
  if (size > 0) {
    if (processorText) snprintf(processorText, static_cast<size_t>(size), "%02d.%02d", m_processorMajor, m_processorMinor);
    if (fpgaText) snprintf(fpgaText, static_cast<size_t>(size), "%02d.%02d", m_fpgaMajor, m_fpgaMinor);
  }
  return err;
}

uint32_t CPco_cl_com::PCO_GetCameraDescriptor(PcoCameraDescriptor* destination) {
  if (destination) *destination = m_descriptor;
  return PCO_NOERROR;
}

uint32_t CPco_cl_com::PCO_GetTransferParameter(void* destination, int size) {
  // A smaller size copies only the start of the parameters.
  if (destination && size > 0)
    memcpy(destination, &m_transfer, std::min<size_t>(static_cast<size_t>(size), sizeof m_transfer));
  return PCO_NOERROR;
}

uint32_t CPco_cl_com::PCO_SetTransferParameter(const void* source, int size) {
  // A partial source overlays the start of the current parameters, so unnamed fields keep their
  // values.
  ClTransferParameters p = m_transfer;
  if (source && size > 0) memcpy(&p, source, std::min<size_t>(static_cast<size_t>(size), sizeof p));

  uint32_t err;
  // The rate changes first; a failure there leaves the configuration unsent.
  if (p.baudrate != m_transfer.baudrate) {
    err = set_baudrate(p.baudrate);
    if (err != PCO_NOERROR) return err;
  }

  Telegram<12> config(kSetClConfiguration);
  config.u32(4, p.ClockFrequency).u8(8, p.CCline).u8(9, p.DataFormat).u8(10, p.Transmit);
  err = Send<12>(config);
  if (err != PCO_NOERROR) {
    CL_LOG("set_cl_config: SET_CL_CONFIGURATION failed with 0x%x", err);
    return err;
  }

  Telegram<13> format(kSetInterfaceOutputFormat);
  format.u16(4, kSccmosInterface).u16(6, static_cast<uint16_t>(p.DataFormat & 0xFF00));
  err = Send<13>(format);
  // A camera without the sCMOS output format does not know the command; that is fine.
  if ((err & 0xF000FFFF) == PCO_ERR_FW_NOT_SUPPORTED) return PCO_NOERROR;
  if (err != PCO_NOERROR) CL_LOG("set_cl_config: SCCMOS SET_INTERFACE_OUTPUT_FORMAT failed with 0x%x", err);
  return err;
}

// ---- camera commands ----

uint32_t CPco_cl_com::PCO_ArmCamera() {
  // Arming gets 2 s instead of the default time-out.
  TimeoutScope timeout(this, 2000);
  Telegram<5> request(0x0A14);
  return Send<5>(request);
}

uint32_t CPco_cl_com::PCO_ResetSettingsToDefault() {
  Telegram<5> request(0x0310);
  return Send<5>(request);
}

uint32_t CPco_cl_com::GetRecordingState(uint16_t* state) { return GetWord<7>(kGetRecordingState, state); }

uint32_t CPco_cl_com::PCO_SetRecordingState(uint16_t state) {
  uint16_t current = 0;
  // Already in the state: nothing is sent and no wait happens.
  if (GetRecordingState(&current) == PCO_NOERROR && current == state) return PCO_NOERROR;

  Telegram<7> request(kSetRecordingState);
  request.u16(4, state);
  uint32_t err = Send<7>(request);
  if (err != PCO_NOERROR) return err;

  // Delay and exposure are in the microsecond time base the driver sets at open. Without
  // them the wait is bounded all the same.
  double limit = kRecordingWaitCap;
  Telegram<5> timing(kGetDelayExposure);
  uint8_t a[13] = {};
  // Delay plus exposure in microseconds gives the limit, so 100000 and 400000 give 0.5 s, capped
  // at 10 s. With both zero the state gets exactly one poll.
  if (Exchange(timing, a) == PCO_NOERROR)
    limit = std::min(kRecordingWaitCap,
                     (static_cast<double>(PCO_dwGetU32(a, 4)) + static_cast<double>(PCO_dwGetU32(a, 8))) * 1e-6);

  // The last poll falls after the limit, so a camera that never reports the state fails. The
  // time is taken before each poll: a busy machine may hold the thread up between a poll and
  // a look at the clock, and a state the camera reached meanwhile is no time-out.
  const double start = dPcoElapsedTime(0);
  for (;;) {
    const bool late = dPcoElapsedTime(start) >= limit;
    if (GetRecordingState(&current) == PCO_NOERROR && current == state) return PCO_NOERROR;
    // Only a start is given up on an abort: a stop is what the abort needs.
    if (late || (state != 0 && QVCamStopRequested())) break;
    // The state is polled every 5 ms.
    UTL_vSleep(0.005);
  }
  CL_LOG("PCO_SetRecordingState: camera did not reach state %d within %.3f s", state, limit);
  return PCO_ERR_TIMEOUT;
}

uint32_t CPco_cl_com::PCO_SetTriggerMode(uint16_t mode) { return SetWord<7>(0x0412, mode); }

uint32_t CPco_cl_com::PCO_ForceTrigger(uint16_t* triggered) {
  Telegram<5> request(0x0512);
  uint8_t a[7] = {};
  uint32_t err = Exchange(request, a);
  // On failure *triggered is set to 0.
  if (triggered) *triggered = err == PCO_NOERROR ? PCO_wGetU16(a, 4) : 0;
  return err;
}

uint32_t CPco_cl_com::PCO_SetDelayExposure(uint32_t delay, uint32_t exposure) {
  Telegram<13> request(0x0212);
  request.u32(4, delay).u32(8, exposure);
  return Send<13>(request);
}

uint32_t CPco_cl_com::PCO_SetTimebase(uint16_t delayBase, uint16_t exposureBase) {
  Telegram<9> request(0x0D12);
  request.u16(4, delayBase).u16(6, exposureBase);
  return Send<9>(request);
}

uint32_t CPco_cl_com::PCO_SetTimestampMode(uint16_t mode) { return SetWord<7>(0x0D14, mode); }

uint32_t CPco_cl_com::PCO_SetWavetableState(uint16_t a, uint16_t b) {
  Telegram<9> request(0x1112);
  request.u16(4, a).u16(6, b);
  return Send<9>(request);
}

uint32_t CPco_cl_com::PCO_SetRowTiming(int on, double seconds) {
  // Whole nanoseconds, held to what the field can carry.
  const double ns = seconds * 1e9;
  // NaN and values of zero or less give 0, and values beyond the 32-bit field give its maximum.
  // For example, 1.5e-6 s gives 1500 ns.
  const uint32_t rowTime = !(ns > 0) ? 0 : ns >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ns);
  Telegram<29> request(0x2312);
  request.u16(4, on ? 1 : 0).u32(8, rowTime);
  uint32_t err = Send<29>(request);
  if (err != PCO_NOERROR) CL_LOG("PCO_SetRowTiming: failed with 0x%x", err);
  return err;
}

uint32_t CPco_cl_com::PCO_SetNumRows(uint32_t a, uint32_t b) {
  Telegram<29> request(0x2512);
  request.u32(4, a).u32(8, b);
  uint32_t err = Send<29>(request);
  if (err != PCO_NOERROR) CL_LOG("PCO_SetNumRows: failed with 0x%x", err);
  return err;
}

uint32_t CPco_cl_com::PCO_SetCameraSetup(uint16_t type, const uint32_t* flags) {
  Telegram<23> request(0x1210);
  // Null flags send both words as 0.
  request.u16(4, type).u32(6, flags ? flags[0] : 0).u32(10, flags ? flags[1] : 0);
  return Send<23>(request);
}

uint32_t CPco_cl_com::PCO_GetCameraSetup(uint16_t type) {
  Telegram<23> request(0x1110);
  request.u16(4, type);
  uint8_t a[23] = {};
  uint32_t err = Exchange(request, a);
  if (err != PCO_NOERROR) return err;
  const uint16_t answerType = PCO_wGetU16(a, 4);
  printf("Camera setup type: %d\n", answerType);
  // Setup type 0 carries one word, read as the shutter mode; any other type carries two.
  if (answerType == 0) {
    printf("  - shutter mode: %d\n", static_cast<int>(PCO_dwGetU32(a, 6)));
  } else {
    printf("  - number of total additional lines: %d\n", static_cast<int>(PCO_dwGetU32(a, 6)));
    printf("  - number of dark lines: %d\n", static_cast<int>(PCO_dwGetU32(a, 10)));
  }
  fflush(stdout);
  return err;
}

uint32_t CPco_cl_com::PCO_SetROI(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1) {
  Telegram<13> request(0x0311);
  request.u16(4, x0).u16(6, y0).u16(8, x1).u16(10, y1);
  return Send<13>(request);
}

uint32_t CPco_cl_com::PCO_GetROI(uint16_t* x0, uint16_t* y0, uint16_t* x1, uint16_t* y1) {
  Telegram<5> request(0x0211);
  uint8_t a[13] = {};
  uint32_t err = Exchange(request, a);
  if (err == PCO_NOERROR) {
    // The outputs are filled only when the query succeeds.
    out16(x0, a, 4);
    out16(y0, a, 6);
    out16(x1, a, 8);
    out16(y1, a, 10);
  }
  return err;
}

uint32_t CPco_cl_com::PCO_SetPixelRate(uint32_t rate) {
  Telegram<9> request(0x0711);
  request.u32(4, rate);
  return Send<9>(request);
}

uint32_t CPco_cl_com::PCO_GetPixelRate(uint32_t* rate) {
  Telegram<5> request(0x0611);
  uint8_t a[9] = {};
  uint32_t err = Exchange(request, a);
  if (err == PCO_NOERROR && rate) *rate = PCO_dwGetU32(a, 4);
  return err;
}

uint32_t CPco_cl_com::PCO_GetTemperature(int16_t* sensor, int16_t* camera, int16_t* power) {
  Telegram<5> request(0x0610);
  uint8_t a[11] = {};
  uint32_t err = Exchange(request, a);
  if (err == PCO_NOERROR) {
    if (sensor) *sensor = PCO_sGetS16(a, 4);
    if (camera) *camera = PCO_sGetS16(a, 6);
    if (power) *power = PCO_sGetS16(a, 8);
  }
  return err;
}

uint32_t CPco_cl_com::PCO_SetCoolingSetpointTemperature(int16_t setpoint) {
  return SetWord<7>(0x1111, static_cast<uint16_t>(setpoint));
}

uint32_t CPco_cl_com::PCO_SetFan(uint16_t mode, uint16_t value) {
  Telegram<11> request(0x0C10);
  request.u16(4, mode).u16(6, value);
  return Send<11>(request);
}

uint32_t CPco_cl_com::PCO_GetFanStatus(uint16_t* mode, uint16_t* value) {
  Telegram<5> request(0x0B10);
  uint8_t a[19] = {};
  uint32_t err = Exchange(request, a);
  if (err == PCO_NOERROR) {
    out16(mode, a, 4);
    // The value field is at byte 14, not right after the mode.
    out16(value, a, 14);
  }
  return err;
}

uint32_t CPco_cl_com::PCO_SetPowerDownMode(uint16_t mode) { return SetWord<7>(0x0F12, mode); }
uint32_t CPco_cl_com::PCO_GetPowerDownMode(uint16_t* mode) { return GetWord<7>(0x0E12, mode); }
uint32_t CPco_cl_com::PCO_SetNoiseFilterMode(int on) { return SetWord<7>(0x1A11, on ? 1 : 0); }
uint32_t CPco_cl_com::PCO_GetNoiseFilterMode(uint16_t* mode) { return GetWord<7>(0x1911, mode); }
uint32_t CPco_cl_com::PCO_SetHotPixelMode(uint16_t mode) {
  // Only 1 and 0x100 pass; any other mode is sent as 0.
  return SetWord<7>(0x1F11, (mode == 1 || mode == 0x100) ? mode : 0);
}
uint32_t CPco_cl_com::PCO_GetHotPixelMode(uint16_t* mode) { return GetWord<7>(0x1E11, mode); }
uint32_t CPco_cl_com::PCO_SetCorrectionMode(uint16_t mode) { return SetWord<13>(0x2B11, mode); }
uint32_t CPco_cl_com::PCO_GetCorrectionMode(uint16_t* mode) { return GetWord<13>(0x2A11, mode); }

uint32_t CPco_cl_com::SetCompressionMode(uint16_t a, uint16_t b) {
  Telegram<9> request(0x3311);
  request.u16(4, a).u16(6, b);
  return Send<9>(request);
}

uint32_t CPco_cl_com::PCO_SetHWSignal(uint16_t signal, uint16_t enabled, uint16_t type, uint16_t polarity,
                                      uint16_t filter, int selected) {
  Telegram<17> request(0x1A12);
  // selected is reduced to 0 or 1.
  request.u16(4, signal).u16(6, enabled).u16(8, type).u16(10, polarity).u16(12, filter).u16(14, selected ? 1 : 0);
  return Send<17>(request);
}

uint32_t CPco_cl_com::PCO_GetHWSignal(uint16_t signal, uint16_t* enabled, uint16_t* type, uint16_t* polarity,
                                      uint16_t* filter, uint16_t* selected) {
  Telegram<7> request(0x1912);
  request.u16(4, signal);
  uint8_t a[15] = {};
  uint32_t err = Exchange(request, a);
  if (err != PCO_NOERROR) return err;
  out16(enabled, a, 4);
  out16(type, a, 6);
  out16(polarity, a, 8);
  out16(filter, a, 10);
  out16(selected, a, 12);
  if (s_verbose) {
    printf("  HW signal %d current state:\n", signal);
    printf("  Enabled  %d\n", PCO_wGetU16(a, 4));
    printf("  Type     %d\n", PCO_wGetU16(a, 6));
    printf("  Polarity %d\n", PCO_wGetU16(a, 8));
    printf("  Filter   %d\n", PCO_wGetU16(a, 10));
    printf("  Selected %d\n", PCO_wGetU16(a, 12));
    fflush(stdout);
  }
  return err;
}

uint32_t CPco_cl_com::PCO_SetHWSignalTiming(uint16_t signal, uint16_t select, uint32_t timing) {
  // A timing outside 1 to 4 is reported, but it is still sent.
  if (timing < 1 || timing > 4) {
    fprintf(stderr, "PCO_SetHWSignalTiming: %d is an unknown signal timing value.\n", static_cast<int>(timing));
    fprintf(stderr, "Known values:\n");
    fprintf(stderr, "  %d first line is exposing\n", 1);
    fprintf(stderr, "  %d all lines are exposing\n", 2);
    fprintf(stderr, "  %d last line is exposing\n", 3);
    fprintf(stderr, "  %d any line is exposing\n", 4);
    fprintf(stderr, "Continuing...\n");
  }
  Telegram<29> request(0x2792);
  request.u16(4, signal).u16(6, select).u32(8, timing);
  return Send<33>(request);
}

uint32_t CPco_cl_com::PCO_GetLut() {
  Telegram<5> request(0x3211);
  uint8_t a[9] = {};
  uint32_t err = Exchange(request, a);
  if (err == PCO_NOERROR && s_verbose) {
    printf("PCO_GetLut: Identifier (%d)  Parameter (%d)\n", PCO_wGetU16(a, 4), PCO_wGetU16(a, 6));
    fflush(stdout);
  }
  return err;
}

uint32_t CPco_cl_com::PrintLutList() {
  Telegram<5> request(0x3111);
  uint8_t a[267] = {};
  uint32_t err = Exchange(request, a);
  // Without verbose output the list is fetched and only its status returned.
  if (err != PCO_NOERROR || !s_verbose) return err;
  const int count = PCO_wGetU16(a, 4);
  printf("Camera has %d lookup tables\n", count);
  for (int k = 1; k <= std::min(count, 10); ++k) {
    // Entries are 26 bytes from byte 6, with at most 10 read, which fills 266 bytes plus the
    // checksum.
    const uint8_t* e = a + 6 + 26 * (k - 1);
    char description[21];
    memcpy(description, e, 20);
    description[20] = '\0';
    printf("  Lookup Table %d\n", k);
    printf("  Description %s\n", description);
    printf("  Identifier  %d\n", PCO_wGetU16(e, 20));
    printf("  InputWidth  %02d\n", e[22]);
    printf("  OutputWidth %02d\n", e[23]);
    printf("  Format      %d\n", PCO_wGetU16(e, 24));
  }
  fflush(stdout);
  return err;
}

uint32_t CPco_cl_com::PCO_GetInfo(uint32_t type, char* text, int size) {
  // Zeroed first so the text is empty after a failure.
  if (text && size > 0) memset(text, 0, static_cast<size_t>(size));
  Telegram<9> request(0x0A10);
  request.u32(4, type);
  uint8_t a[45] = {};
  uint32_t err = Exchange(request, a);
  if (err != PCO_NOERROR || !text || size <= 0) return err;
  size_t n = 0;
  // At most 40 characters from byte 4, and never more than size - 1, so size 16 keeps 15. Copying
  // stops at a zero byte, and the text is always terminated.
  const size_t limit = std::min<size_t>(40, static_cast<size_t>(size) - 1);
  while (n < limit && a[4 + n] != 0) {
    text[n] = static_cast<char>(a[4 + n]);
    ++n;
  }
  text[n] = '\0';
  return err;
}

uint32_t CPco_cl_com::PCO_GetBadPixelNum(uint16_t type, int* count, int* maximum) {
  TimeoutScope timeout(this, 1000);
  Telegram<9> request(kGetBadPixels);
  request.u16(4, type).u16(6, 0);
  uint8_t a[269] = {};
  uint32_t err = Exchange(request, a);
  if (err != PCO_NOERROR) CL_LOG("PCO_GetHotPixelNum: failed with 0x%x", err);
  // Block 0 carries the count at byte 8 and the maximum at byte 10; both outputs are 0 when the
  // query fails.
  if (count) *count = err == PCO_NOERROR ? PCO_wGetU16(a, 8) : 0;
  if (maximum) *maximum = err == PCO_NOERROR ? PCO_wGetU16(a, 10) : 0;
  return err;
}

uint32_t CPco_cl_com::PCO_ReadBadPixelList(uint16_t type, PcoBadPixel* pixels, int* count, int capacity) {
  TimeoutScope timeout(this, 1000);
  // The block 0 answer is read once for the total and then read again by the loop.
  Telegram<9> request(kGetBadPixels);
  request.u16(4, type).u16(6, 0);
  uint8_t a[269] = {};
  uint32_t err = Exchange(request, a);
  if (err != PCO_NOERROR) {
    CL_LOG("PCO_ReadHotPixelList: failed with 0x%x", err);
    if (count) *count = 0;
    return err;
  }
  const int total = PCO_wGetU16(a, 8);
  if (count) *count = total;
  // The total must fit the caller's capacity before any entry is written; *count already holds it
  // when this fails.
  if (total > capacity || (total > 0 && !pixels)) {
    fprintf(stderr, "PCO_ReadBadPixelList: list of %d entries exceeds %d.\n", total, capacity);
    CL_LOG("PCO_ReadBadPixelList: list of %d entries exceeds %d.\n", total, capacity);
    return PCO_ERR_CHECKSUM;
  }

  int remaining = total;
  // Each answer holds 64 entries of 4 bytes from byte 12, with x then y. A total of 70 fills
  // entries 0 to 63 from block 0 and 64 to 69 from block 1, and marks the remaining slots up to
  // capacity with 0xFFFF.
  for (int block = 0, first = 0; remaining > 0; ++block, first += kBadPixelBlock) {
    request.u16(6, static_cast<uint16_t>(block));
    err = Exchange(request, a);
    // A block that did not come cannot be filled in from a stale answer.
    if (err != PCO_NOERROR) {
      CL_LOG("PCO_ReadHotPixelList: failed with 0x%x", err);
      return err;
    }
    const int n = std::min(kBadPixelBlock, remaining);
    for (int i = 0; i < kBadPixelBlock && first + i < capacity; ++i) {
      const bool used = i < n;
      pixels[first + i].x = used ? PCO_wGetU16(a, 12 + 4 * static_cast<size_t>(i)) : 0xFFFF;
      pixels[first + i].y = used ? PCO_wGetU16(a, 14 + 4 * static_cast<size_t>(i)) : 0xFFFF;
    }
    remaining -= n;
  }
  return err;
}

uint32_t CPco_cl_com::PCO_WriteBadPixelList(uint16_t type, const PcoBadPixel* pixels, int count) {
  TimeoutScope timeout(this, 1000);
  uint32_t result = PCO_NOERROR;
  // A null list sends nothing and succeeds.
  int remaining = pixels ? count : 0;
  for (int block = 0, first = 0; remaining > 0; ++block, first += kBadPixelBlock) {
    Telegram<267> request(kSetBadPixels);
    // Every block carries the full count. The last block is padded with 0xFFFF entries, so a
    // telegram is 10 header and payload bytes, 256 entry bytes and the checksum.
    request.u16(4, type).u16(6, static_cast<uint16_t>(block)).u16(8, static_cast<uint16_t>(count));
    const int n = std::min(kBadPixelBlock, remaining);
    for (int i = 0; i < kBadPixelBlock; ++i) {
      const size_t offset = 10 + 4 * static_cast<size_t>(i);
      request.u16(offset, i < n ? pixels[first + i].x : 0xFFFF).u16(offset + 2, i < n ? pixels[first + i].y : 0xFFFF);
    }
    const uint32_t err = Send<9>(request);
    // The remaining blocks still go out, but a lost block must not read as success.
    if (err != PCO_NOERROR) {
      CL_LOG("PCO_WriteHotPixelList: failed with 0x%x", err);
      if (result == PCO_NOERROR) result = err;
    }
    remaining -= n;
  }
  // The first failing block's error is returned.
  return result;
}

uint32_t CPco_cl_com::PCO_ClearBadPixelList(uint16_t type) {
  // Clearing is given 10 s.
  TimeoutScope timeout(this, 10000);
  Telegram<15> request(kClearBadPixels);
  request.u16(4, type).u32(6, 0x1000AFFE).u32(10, 0x2000ABBA);
  uint32_t err = Send<7>(request);
  if (err != PCO_NOERROR) CL_LOG("PCO_ClearHotPixelList: failed with 0x%x", err);
  return err;
}
