/*
 * Drives a microEnable IV Camera Link frame grabber through the function table that PCO_pFgLib
 * returns, keeping one grabber handle, its frame memory and the image geometry in the object. The
 * usual call order is Open_Grabber_edge42 or Open_Grabber_edge55, optionally Set_DataFormat and
 * Set_Grabber_Size, then Allocate_Framebuffer, Start_Aquire, Wait_For_Image with
 * Get_Framebuffer_adr and Reorder_Frame for each image, then Stop_Aquire, Free_Framebuffer and
 * Close_Grabber. Every library call passes the same m_grabber, m_port and m_memory, so memory
 * allocated here is only valid for the grabber that is currently open. Results are PCO error
 * codes, and each failure is printed and logged where it happens.
 */
#include "qvcam/pco.edge/cpco_me4.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

#include "common/utl_log.h"
#include "qvcam/pco.edge/pco_err.h"
#include "qvcam/pco.edge/pco_reorder.h"
#include "qvcam/pco.edge/pco_vendor.h"

namespace {

// Set by SetLogLevel; being file-scope, it is shared by every CPco_me4 object.
int s_logLevel = 0;

// Each message goes to UTL_vLogDebug under the module name "cpco_me4", with the line of the call
// and the function name that the caller passes.
#define ME4_LOG(function, ...) UTL_vLogDebug(-1, "cpco_me4", __LINE__, function, __VA_ARGS__)

// Used only for log text; VD1-CL gets a name here even though iFindMEBoard does not accept it.
const char* boardName(int32_t type) {
  switch (type) {
    case FG_BOARD_VD4_CL:
      return "VD4-CL";
    case FG_BOARD_AD4_CL:
      return "AD4-CL";
    case FG_BOARD_VD1_CL:
      return "VD1-CL";
    default:
      return "Unknown";
  }
}

// Each caller loads through PCO_pFgLib; on failure the reason is printed to stderr and logged
// under the caller's name, and null is returned.
const PcoFgLib* loadLibrary(const char* function) {
  std::string error;
  const PcoFgLib* lib = PCO_pFgLib(&error);
  if (!lib) {
    fprintf(stderr, "%s: %s\n", function, error.c_str());
    ME4_LOG(function, "%s", error.c_str());
  }
  return lib;
}

}  // namespace

// Counts only AD4-CL and VD4-CL boards, in index order, and returns the index of the n-th one.
// Example: types VD1-CL, AD4-CL and VD4-CL at indexes 0 to 2 give index 2 for n = 1 and index 1
// for n = 0. Error results and other board types are logged and are not counted.
int iFindMEBoard(int n) {
  const PcoFgLib* lib = loadLibrary("iFindMEBoard");
  if (!lib) return -1;
  int found = -1;
  int accepted = 0;
  // The found < 0 test ends the scan at the board that is found, so the boards after it are not
  // queried.
  for (int i = 0; i < PCO_ME4_BOARDS && found < 0; ++i) {
    const int32_t type = lib->Fg_getBoardType(i);
    if (type == FG_BOARD_AD4_CL || type == FG_BOARD_VD4_CL) {
      if (accepted == n) {
        ME4_LOG("iFindMEBoard", "SISO CamLink board %d has type 0x%x (\"%s\")", i, type, boardName(type));
        found = i;
      }
      ++accepted;
    } else if (type == -1) {
      ME4_LOG("iFindMEBoard", "iFindMEBoard: Fg_getBoardType returned FG_ERROR at index %d", i);
    } else {
      ME4_LOG("iFindMEBoard",
              "iFindMEBoard: siso board type 0x%x (\"%s\") at index %d not supported.\n"
              "Looking for micro-enable AD4-CL or VD4-CL...",
              type, boardName(type), i);
    }
  }
  return found;
}

CPco_me4::CPco_me4() = default;

// Nothing is left to answer to when the object goes; Close_Grabber prints its own failure.
CPco_me4::~CPco_me4() { (void)Close_Grabber(); }

void CPco_me4::SetLogLevel(int level) { s_logLevel = level; }

// Prints the library's last error number and its text; with no library loaded it prints nothing.
void CPco_me4::PrintFgError() const {
  if (!m_lib) return;
  const char* description = m_lib->Fg_getLastErrorDescription(m_grabber);
  fprintf(stderr, "Fg error %d: \"%s\"\n", m_lib->Fg_getLastErrorNumber(m_grabber), description ? description : "");
}

// Returns false when there is no grabber; otherwise a negative library result means failure. The
// value is passed by address, and every parameter goes to port m_port.
bool CPco_me4::SetParameter(int32_t parameter, int32_t value) {
  return m_grabber && m_lib->Fg_setParameter(m_grabber, parameter, &value, static_cast<uint32_t>(m_port)) >= 0;
}

uint32_t CPco_me4::Open_Grabber_edge42(int board) { return Open(board, false); }

uint32_t CPco_me4::Open_Grabber_edge55(int board) { return Open(board, true); }

// The steps run in this order: load the library, find the board, Fg_Init the applet, check that a
// camera is present (edge55 only), write the settings, and set the image size. A failure after
// Fg_Init frees the grabber and resets the board and tag, so a later open starts from a closed
// state.
uint32_t CPco_me4::Open(int board, bool edge55) {
  const char* name = edge55 ? "Open_Grabber_edge55" : "Open_Grabber_edge42";
  const char* qualified = edge55 ? "CPco_me4::Open_Grabber_edge55" : "CPco_me4::Open_Grabber_edge42";
  // A second open counts as success without checking whether the board or the camera type matches
  // the first open.
  if (m_grabber) {
    ME4_LOG(qualified, "%s: grabber was already opened.", name);
    return PCO_NOERROR;
  }
  m_lib = loadLibrary(qualified);
  if (!m_lib) return PCO_ERR_NO_DRIVER;

  const char* version = m_lib->Fg_getSWVersion();
  ME4_LOG(qualified, "SISO CamLink SDK %s", version ? version : "");
  m_port = 0;
  m_board = iFindMEBoard(board);
  if (m_board < 0) {
    ME4_LOG(qualified, "%s: unable to find an ME4 grabber for board %d", name, board);
    return PCO_ERR_NO_DRIVER;
  }

  // m_openTag is non-zero only while a grabber is open; every path that drops the grabber sets it
  // back to 0.
  m_openTag = board + 0x1000;
  ME4_LOG(qualified, "SISO CamLink frame grabber applet \"%s\" (board %d)", PCO_ME4_APPLET, m_board);
  m_grabber = m_lib->Fg_Init(PCO_ME4_APPLET, static_cast<uint32_t>(m_board));
  if (!m_grabber) {
    ME4_LOG(qualified, "%s: Fg_Init(%s,%d) failed with err %d", name, PCO_ME4_APPLET, m_board,
            m_lib->Fg_getLastErrorNumber(nullptr));
    PrintFgError();
    m_openTag = 0;
    m_board = -1;
    return PCO_ERR_NO_DRIVER;
  }
  const uint32_t serial = m_lib->Fg_getSerialNumber(m_grabber);
  ME4_LOG(qualified, "SISO CamLink board serial number %x (%u)", serial, serial);

  uint32_t result = PCO_NOERROR;
  // Only the edge55 path asks the grabber whether a camera is connected. A status of 0 means none
  // is connected and gives PCO_ERR_NO_CAMERA.
  if (edge55) {
    m_dataFormat = 0x105;
    int32_t status = 0;
    if (m_lib->Fg_getParameter(m_grabber, FG_CAMSTATUS, &status, static_cast<uint32_t>(m_port)) < 0) {
      PrintFgError();
      ME4_LOG(qualified, "%s: Fg_getParameter(,FG_CAMSTATUS,...) failed", name);
      result = PCO_ERR_DATA;
    } else if (status == 0) {
      ME4_LOG(qualified, "%s: Fg_getParameter(,FG_CAMSTATUS,...) no camera connected", name);
      result = PCO_ERR_NO_CAMERA;
    }
  }

  if (result == PCO_NOERROR) {
    struct Setting {
      int32_t parameter;
      int32_t value;
      const char* failure;
    };
    // The settings are written in this order. The first failure stops the list, logs its own
    // message and makes the open fail with PCO_ERR_DATA.
    const Setting settings[] = {
        {FG_CAMERA_LINK_CAMTYP, FG_CL_CAMTYP_VALUE, edge55 ? "Open_Grabber_edge55: FG_CAMERA_LINK_CAMTYP failed"
                                                            : "Open_Grabber_edge42: FG_CAMERA_LINK_CAMTYP failed"},
        {FG_FORMAT, FG_FORMAT_VALUE,
         edge55 ? "Open_Grabber_edge55: FG_FORMAT failed" : "Open_Grabber_edge42: FG_FORMAT failed"},
        {FG_TRIGGERMODE, 0, "init_grabber: set FG_TRIGGERMODE failed"},
        {FG_TIMEOUT, edge55 ? 0xFFFFFFF : 0x7FFFFFF, "init_grabber: set FG_TIMEOUT failed"},
    };
    for (const Setting& s : settings) {
      if (!SetParameter(s.parameter, s.value)) {
        PrintFgError();
        ME4_LOG(qualified, "%s", s.failure);
        result = PCO_ERR_DATA;
        break;
      }
    }
  }
  // The format must be in place before Set_Grabber_Size, which derives the line length in bytes
  // from its packing bits. The edge55 path already set it before the camera check.
  if (!edge55) m_dataFormat = 0x105;
  // For edge42, Set_Grabber_Size rounds the width 2060 up to 2064.
  if (result == PCO_NOERROR) result = edge55 ? Set_Grabber_Size(2560, 2160) : Set_Grabber_Size(2060, 2048);

  if (result != PCO_NOERROR) {
    // The open fails with its own error; the handle is given back whatever this answers.
    (void)m_lib->Fg_FreeGrabber(m_grabber);
    m_grabber = nullptr;
    m_board = -1;
    m_openTag = 0;
  }
  return result;
}

// Closing an object that is not open succeeds. The handle, memory, buffer count, board and tag are
// cleared; size, format, port and the library pointer are kept.
uint32_t CPco_me4::Close_Grabber() {
  if (!m_grabber) return PCO_NOERROR;
  // Frame memory belongs to the grabber; its handle must not outlive it.
  // A failure is printed and logged there; the grabber is freed with its memory all the same.
  if (m_buffers) (void)Free_Framebuffer();
  // The handle is dropped either way: the library has no other way to give it back.
  const bool freed = m_lib->Fg_FreeGrabber(m_grabber) == 0;
  if (!freed) PrintFgError();
  m_grabber = nullptr;
  m_memory = nullptr;
  m_buffers = 0;
  m_board = -1;
  m_openTag = 0;
  // PCO_ERR_DATA only reports that Fg_FreeGrabber answered non-zero; the object counts as closed
  // either way.
  return freed ? PCO_NOERROR : PCO_ERR_DATA;
}

uint32_t CPco_me4::Set_Grabber_Size(int width, int height) {
  // Rounds the width up to a multiple of 8, clamping first so that the + 7 cannot overflow int.
  // For example, 2060 becomes 2064, and 0 or a negative width becomes 0.
  const int w = width <= 0 ? 0 : (width > INT_MAX - 7 ? INT_MAX & ~7 : (width + 7) & ~7);
  int bytes;
  // Worked for width 2064: 10x8 packing gives 2064 bytes, 5x12 gives 2064 * 12 / 16 * 2 = 3096
  // bytes, and any other packing gives 4128.
  switch (m_dataFormat & PCO_PACKING_MASK) {
    case PCO_PACKING_10X8:
      bytes = w;
      break;
    case PCO_PACKING_5X12:
      bytes = static_cast<int>(static_cast<int64_t>(w) * 12 / 16 * 2);
      break;
    default:  // 16-bit pixels, also for packings the camera is never set to
      bytes = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(w) * 2, INT_MAX));
      break;
  }
  // FG_WIDTH takes the line length in bytes. m_width and m_height change only when both writes
  // succeed.
  if (!SetParameter(FG_WIDTH, bytes)) {
    PrintFgError();
    ME4_LOG("CPco_me4::Set_Grabber_Size", "Set_Grabber_Size: set FG_WIDTH failed (width=%d pixels/%d bytes port=%d)", w,
            bytes, m_port);
    return PCO_ERR_DATA;
  }
  if (!SetParameter(FG_HEIGHT, height)) {
    PrintFgError();
    ME4_LOG("CPco_me4::Set_Grabber_Size", "Set_Grabber_Size: set FG_HEIGHT failed (height=%d bytes, port=%d", height,
            m_port);
    return PCO_ERR_DATA;
  }
  m_width = w;
  m_height = height;
  return PCO_NOERROR;
}

// The format is only stored here. The grabber sees it at the next Set_Grabber_Size, and
// Reorder_Frame uses it for every frame.
uint32_t CPco_me4::Set_DataFormat(int format) {
  m_dataFormat = format;
  return PCO_NOERROR;
}

// Only one allocation may exist at a time, so Free_Framebuffer must come before the next one. A
// size must be set first, and the grabber must be open for Fg_AllocMemEx to be tried.
uint32_t CPco_me4::Allocate_Framebuffer(int n) {
  constexpr const char* kName = "CPco_me4::Allocate_Framebuffer";
  if (m_buffers) {
    ME4_LOG(kName, "Allocate_Framebuffer: buffers already allocated");
    return PCO_ERR_BUFFERS;
  }
  if (m_width <= 0 || m_height <= 0) {
    ME4_LOG(kName, "Allocate_Framebuffer: invalid image dimensions (%d %d)", m_width, m_height);
    return PCO_ERR_BUFFERS;
  }
  if (n < 1) {
    ME4_LOG(kName, "Allocate_Framebuffer: invalid buffer number (%d)", n);
    return PCO_ERR_BUFFERS;
  }
  // One image more than the buffers need; the library takes no more than 2^31 - 1 bytes.
  const size_t imageSize = static_cast<size_t>(m_width) * static_cast<size_t>(m_height) * 2;
  const size_t slots = static_cast<size_t>(n) + 1;
  // The limit is tested by division so that the product cannot overflow. Example: 2560 x 2160 x 2
  // = 11,059,200 bytes, and 2^31 - 1 divided by that is 194 slots, so n may be at most 193.
  if (imageSize > static_cast<size_t>(INT32_MAX) / slots) {
    ME4_LOG(kName, "Allocate_Framebuffer: %d buffers of %zu bytes exceed %d bytes of frame memory", n, imageSize,
            INT32_MAX);
    return PCO_ERR_NO_MEMORY;
  }
  const size_t total = slots * imageSize;
  void* memory = m_grabber ? m_lib->Fg_AllocMemEx(m_grabber, total, n) : nullptr;
  if (!memory) {
    PrintFgError();
    ME4_LOG(kName,
            "Allocate_Framebuffer: Fg_AllocMemEx failed (width=%d, height=%d, image size=%zu bytes, num buffers=%d, "
            "total buffer size=%zu bytes)",
            m_width, m_height, imageSize, n, total);
    return PCO_ERR_NO_MEMORY;
  }
  m_memory = memory;
  m_buffers = n;
  return PCO_NOERROR;
}

// With no buffers this succeeds at once. On failure the count and the memory handle are kept, so
// the memory is still recorded as allocated.
uint32_t CPco_me4::Free_Framebuffer() {
  if (!m_buffers) return PCO_NOERROR;
  if (!m_grabber || m_lib->Fg_FreeMemEx(m_grabber, m_memory) != 0) {
    PrintFgError();
    ME4_LOG("CPco_me4::Free_Framebuffer", "Free_Framebuffer: Fg_FreeMemEx failed");
    return PCO_ERR_NO_MEMORY;
  }
  m_buffers = 0;
  m_memory = nullptr;
  return PCO_NOERROR;
}

// Always answers PCO_NOERROR. *address is null when there is no grabber; otherwise it is what the
// library gives for buffer n of m_memory.
uint32_t CPco_me4::Get_Framebuffer_adr(int n, void** address) {
  if (address)
    *address = m_grabber ? m_lib->Fg_getImagePtrEx(m_grabber, n, static_cast<uint32_t>(m_port), m_memory) : nullptr;
  return PCO_NOERROR;
}

// A count of 0 or less is passed as -1. m_acquiring, which Wait_For_Image requires, is set before
// the library call is tried.
uint32_t CPco_me4::Start_Aquire(int count) {
  m_acquiring = 1;
  if (!m_grabber ||
      m_lib->Fg_AcquireEx(m_grabber, static_cast<uint32_t>(m_port), count > 0 ? count : -1, 1, m_memory) != 0) {
    PrintFgError();
    ME4_LOG("CPco_me4::Start_Aquire", "Start_Aquire: Fg_AcquireEx failed");
    return PCO_ERR_ACQUIRE;
  }
  return PCO_NOERROR;
}

uint32_t CPco_me4::Stop_Aquire() {
  constexpr const char* kName = "CPco_me4::Stop_Aquire";
  if (!m_grabber) {
    ME4_LOG(kName, "Stop_Acquire: Fg_stopAcquireEx failed");
    return PCO_ERR_ACQUIRE;
  }
  uint32_t result = PCO_NOERROR;
  const int32_t status = m_lib->Fg_stopAcquireEx(m_grabber, static_cast<uint32_t>(m_port), m_memory, 0);
  // FG_TRANSFER_NOT_ACTIVE is taken as success, so stopping a grabber that is not acquiring does
  // not fail.
  if (status != 0 && status != FG_TRANSFER_NOT_ACTIVE) {
    PrintFgError();
    ME4_LOG(kName, "Stop_Acquire: Fg_stopAcquireEx failed");
    result = PCO_ERR_ACQUIRE;
  }
  // Buffers are unblocked even when the stop failed. A failure here is printed and logged but does
  // not change the result.
  if (m_lib->Fg_setStatusEx(m_grabber, FG_UNBLOCK_ALL, m_buffers, static_cast<uint32_t>(m_port), m_memory) < 0) {
    PrintFgError();
    ME4_LOG(kName, "Stop_Aquire: setEx FG_UNBLOCK_ALL failed");
  }
  return result;
}

// Blocks up to timeout waiting for image *number; on success *number becomes the picture number
// the library reports. Every failure, including no acquisition, no grabber or a null pointer, sets
// *number to 0 when it is given and returns PCO_ERR_WAIT_IMAGE.
uint32_t CPco_me4::Wait_For_Image(int* number, int timeout) {
  if (m_acquiring == 1 && m_grabber && number) {
    const int64_t last = m_lib->Fg_getLastPicNumberBlockingEx(m_grabber, *number, static_cast<uint32_t>(m_port),
                                                              timeout, m_memory);
    if (last >= 0) {
      *number = static_cast<int>(last);
      return PCO_NOERROR;
    }
  }
  PrintFgError();
  ME4_LOG("CPco_me4::Wait_For_Image", "Wait_for_image: Fg_getLastPicNumberBlockingEx timeout");
  if (number) *number = 0;
  return PCO_ERR_WAIT_IMAGE;
}

// The stored data format is passed, so packing and line order follow what the grabber was set to;
// flag matters only for 16-bit top-down frames.
void CPco_me4::Reorder_Frame(uint16_t* destination, const void* source, int width, int lines, int flag) {
  reorder_image(destination, source, width, lines, m_dataFormat, flag);
}
