#pragma once
// The PCI-DIO trigger card: a pulse on its output port starts a triggered camera exposure,
// and its interrupt sets a flag that the camera code polls. The card's driver library is
// loaded from RK200_DIO_LIB (pcidio_driver.h); without it the card is absent: every driver
// call fails with status 1 and closing does nothing. Messages go to the console output.
#include <cstdint>

// Initialises the driver, the output and input ports and the two event callbacks: 0, or the
// driver's nonzero status after its message.
[[nodiscard]] int PCIDIO_Initialize();
// Releases the board and closes the driver: the status of the close.
[[nodiscard]] int PCIDIO_iClose();
// Installs the card's interrupt: source 1 when sourceOne is nonzero, else source 2.
[[nodiscard]] int PCIDIO_InstallIRQ(int sourceOne);
[[nodiscard]] int PCIDIO_iRemoveIRQ();
// The interrupt flag (1 once an interrupt arrived).
int PCIDIO_iGetIrqFlag();
// Sets the flag to 1 when value is nonzero, else 0; returns the new flag.
int PCIDIO_iSetIrqFlag(int value);
// One pulse of the given length on the trigger output; 0, or 1 when a write failed.
[[nodiscard]] int PCIDIO_Trigger(int milliseconds);

// The event callbacks handed to the driver; they run on the driver's thread and only set
// the flag.
extern "C" void PCIDIO_vIrqCallbackA(uint32_t argument);
extern "C" void PCIDIO_vIrqCallbackB(uint32_t argument);
