#pragma once
// Our own declarations of the DIO card's driver library, which the controller loads at run
// time from the path in RK200_DIO_LIB and resolves by name. Every entry answers a 16-bit
// status, 0 for success, unless its list entry says otherwise.
#include <cstdint>

#include "qvcam/qvcam_vendor_fn.h"

// The board information the driver fills: a 64-byte record, a 52-byte configuration record
// and a model name. Of the configuration record only the little-endian 16-bit field at
// byte 20 is read: nonzero when the board's DIO ports are to be configured.
constexpr int PCIDIO_INFO_LEN = 64;
constexpr int PCIDIO_CONFIG_LEN = 52;
constexpr int PCIDIO_CONFIG_PORT_FIELD = 20;
constexpr int PCIDIO_NAME_LEN = 20;

extern "C" {
// Called on a thread of the driver when the event it was registered for happens.
typedef void (*PcidioEventCallback)(uint32_t argument);
}

// X(name, result, arguments), one entry per function the module calls.
#define PCIDIO_DRIVER_FUNCTIONS(X)                                                                          \
  X(dio_driver_init, uint16_t, (uint16_t * boardCount))                                                     \
  X(dio_get_card_info, uint16_t, (uint16_t board, uint8_t * info, uint8_t * config, char* modelName))       \
  X(dio_config_port, uint16_t, (uint16_t board, uint16_t port, uint16_t output))                            \
  X(dio_set_event_callback, uint16_t,                                                                       \
    (uint16_t board, uint16_t eventType, uint16_t source, void** eventHandle, PcidioEventCallback callback, \
     uint32_t argument))                                                                                    \
  X(dio_install_irq, uint16_t, (uint16_t board, uint32_t source))                                           \
  X(dio_remove_irq, uint16_t, (uint16_t board))                                                             \
  X(dio_write_port, uint16_t, (uint16_t board, uint16_t port, uint32_t value))                              \
  X(dio_release_board, uint16_t, (uint16_t board, uint16_t mode))                                           \
  X(dio_driver_close, uint16_t, (void))

struct PcidioDriver {
  PCIDIO_DRIVER_FUNCTIONS(QVCAM_VENDOR_MEMBER)
};
