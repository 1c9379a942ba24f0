#include "controller/in_core.h"

// Termination and hang-up are blocked before anything can start a thread, so that every
// thread (also those of the camera and device libraries) leaves them to the signal thread.
int main(int argc, char** argv) {
  MAIN_vTakeCloseSignals();
  return MAIN_iRun(argc, argv);
}
