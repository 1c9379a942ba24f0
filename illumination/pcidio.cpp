#include "illumination/pcidio.h"

#include <atomic>
#include <cstdio>

// Until the card's driver library is reached, the card is absent: nothing can be pulsed
// or installed, and no interrupt ever sets the flag.
namespace {
std::atomic<int> g_PciDioIrqFlag{0};
}

int PCIDIO_Initialize() {
  printf("Driver Initialization Error !!! PIO Card Error: %d\n", 1);
  fflush(stdout);
  return 1;
}

int PCIDIO_iClose() { return 0; }

int PCIDIO_InstallIRQ(int) {
  printf("PCIDIO_InstallIRQ: Failed to install irq (status=%d)!\n", 1);
  return 1;
}

int PCIDIO_iRemoveIRQ() {
  printf("PCIDIO_InstallIRQ: Failed remove irq (status=%d)!\n", 1);
  return 1;
}

int PCIDIO_iGetIrqFlag() { return g_PciDioIrqFlag.load(); }

int PCIDIO_iSetIrqFlag(int value) {
  const int flag = value ? 1 : 0;
  g_PciDioIrqFlag.store(flag);
  return flag;
}

int PCIDIO_Trigger(int) {
  printf("PCIDIO_Trigger: Failed to set output high.\n");
  return 1;
}
