#pragma once

// The PCI-DIO trigger card: a pulse on its output starts a triggered camera exposure, and
// its interrupt flag tells the camera code that a frame has arrived.

// Initialises the card's driver: 0, or the driver's nonzero status after its message.
int PCIDIO_Initialize();
int PCIDIO_iClose();
// Installs the card's interrupt: source 1 when sourceOne is nonzero, else source 2.
int PCIDIO_InstallIRQ(int sourceOne);
int PCIDIO_iRemoveIRQ();
// The interrupt flag (1 once an interrupt arrived).
int PCIDIO_iGetIrqFlag();
// Sets the flag to 1 when value is nonzero, else 0; returns the new flag.
int PCIDIO_iSetIrqFlag(int value);
// One pulse of the given length on the trigger output; 0, or 1 when a write failed.
int PCIDIO_Trigger(int milliseconds);
