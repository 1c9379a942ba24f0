#pragma once
// The two vendor libraries the PCO camera layer loads at run time: the Camera Link serial
// library and the frame-grabber library. These are our own declarations; every exported
// name with its signature is in one of the two lists below, so a correction touches one
// place. Both libraries report success as 0.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qvcam/qvcam_vendor_fn.h"

#define PCO_CLSER_FUNCTIONS(X)                                                                    \
  X(clGetNumSerialPorts, int32_t, (uint32_t * count))                                             \
  X(clGetManufacturerInfo, int32_t, (char* text, uint32_t* size, uint32_t* version))              \
  X(clGetSerialPortIdentifier, int32_t, (uint32_t index, char* text, uint32_t* size))             \
  X(clSerialInit, int32_t, (uint32_t index, void** port))                                         \
  X(clSerialClose, void, (void* port))                                                            \
  X(clFlushPort, int32_t, (void* port))                                                           \
  X(clSerialWrite, int32_t, (void* port, const char* data, uint32_t* count, uint32_t timeoutMs))  \
  X(clSerialRead, int32_t, (void* port, char* data, uint32_t* count, uint32_t timeoutMs))         \
  X(clGetSupportedBaudRates, int32_t, (void* port, uint32_t* codes))                              \
  X(clSetBaudRate, int32_t, (void* port, uint32_t code))                                          \
  X(clGetErrorText, int32_t, (int32_t status, char* text, uint32_t* size))

#define PCO_FG_FUNCTIONS(X)                                                                        \
  X(Fg_Init, void*, (const char* applet, uint32_t board))                                          \
  X(Fg_FreeGrabber, int32_t, (void* fg))                                                           \
  X(Fg_getSerialNumber, uint32_t, (void* fg))                                                      \
  X(Fg_getSWVersion, const char*, (void))                                                          \
  X(Fg_getBoardType, int32_t, (int32_t board))                                                     \
  X(Fg_setParameter, int32_t, (void* fg, int32_t parameter, const void* value, uint32_t port))     \
  X(Fg_getParameter, int32_t, (void* fg, int32_t parameter, void* value, uint32_t port))           \
  X(Fg_AllocMemEx, void*, (void* fg, size_t bytes, int64_t buffers))                               \
  X(Fg_FreeMemEx, int32_t, (void* fg, void* memory))                                               \
  X(Fg_AcquireEx, int32_t, (void* fg, uint32_t port, int64_t count, int32_t mode, void* memory))   \
  X(Fg_stopAcquireEx, int32_t, (void* fg, uint32_t port, void* memory, int32_t flags))             \
  X(Fg_setStatusEx, int32_t, (void* fg, int32_t parameter, int64_t data, uint32_t port, void* memory)) \
  X(Fg_getLastPicNumberBlockingEx, int64_t,                                                        \
    (void* fg, int64_t number, uint32_t port, int32_t timeoutSeconds, void* memory))               \
  X(Fg_getImagePtrEx, void*, (void* fg, int64_t number, uint32_t port, void* memory))              \
  X(Fg_getLastErrorNumber, int32_t, (void* fg))                                                    \
  X(Fg_getLastErrorDescription, const char*, (void* fg))

struct PcoClSerLib {
  PCO_CLSER_FUNCTIONS(QVCAM_VENDOR_MEMBER)
};
struct PcoFgLib {
  PCO_FG_FUNCTIONS(QVCAM_VENDOR_MEMBER)
};

// Grabber parameter identifiers and values.
constexpr int32_t FG_WIDTH = 100;
constexpr int32_t FG_HEIGHT = 200;
constexpr int32_t FG_TIMEOUT = 600;
constexpr int32_t FG_FORMAT = 700;
constexpr int32_t FG_CAMSTATUS = 2000;
constexpr int32_t FG_TRIGGERMODE = 8100;
constexpr int32_t FG_CAMERA_LINK_CAMTYP = 11011;
constexpr int32_t FG_UNBLOCK_ALL = 544;
constexpr int32_t FG_CL_CAMTYP_VALUE = 310;
constexpr int32_t FG_FORMAT_VALUE = 3;
// Stopping an acquisition that is not running.
constexpr int32_t FG_TRANSFER_NOT_ACTIVE = -3010;
// Board types.
constexpr int32_t FG_BOARD_VD1_CL = 0xA41;
constexpr int32_t FG_BOARD_AD4_CL = 0xA42;
constexpr int32_t FG_BOARD_VD4_CL = 0xA44;

// Environment variables that name the libraries, and the names loaded when they are unset.
constexpr const char* PCO_CLSER_ENV = "RK200_CLSER_LIB";
constexpr const char* PCO_FG_ENV = "RK200_FGLIB_LIB";
constexpr const char* PCO_CLSER_DEFAULT = "libclsersis.so";
constexpr const char* PCO_FG_DEFAULT = "libfglib5.so";

// Loads a library with all of its symbols, once per path (libraries are never unloaded).
// Returns null and a message naming the library or the missing symbol when that fails.
const PcoClSerLib* PCO_pLoadClSerLib(const std::string& path, std::string* error);
const PcoFgLib* PCO_pLoadFgLib(const std::string& path, std::string* error);
// The same for the library the environment names.
const PcoClSerLib* PCO_pClSerLib(std::string* error);
const PcoFgLib* PCO_pFgLib(std::string* error);
