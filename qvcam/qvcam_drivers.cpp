#include "qvcam/qvcam_driver.h"
#include "qvcam/qvcam_emulator.h"
#include "qvcam/qvcam_pco_edge.h"
#include "qvcam/qvcam_pvcam.h"

// The drivers this build carries, by driver type. A driver module joins by adding its
// factory here; the camera interface itself needs no change.
namespace {
QVCamDriverFactory g_factories[QVCAM_NUM_DRIVER_TYPES] = {
    nullptr,                  // QVCAM_DRIVER_NONE
    &PVCamDriver::Create,     // QVCAM_DRIVER_PVCAM
    &PCOEdgeDriver::Create,   // QVCAM_DRIVER_PCO_EDGE
    &EmulatorDriver::Create,  // QVCAM_DRIVER_EMULATOR
};
}  // namespace

QVCamDriverFactory QVCamGetDriverFactory(int type) {
  if (type <= QVCAM_DRIVER_NONE || type >= QVCAM_NUM_DRIVER_TYPES) return nullptr;
  return g_factories[type];
}

QVCamDriverFactory QVCamSetDriverFactory(int type, QVCamDriverFactory factory) {
  if (type <= QVCAM_DRIVER_NONE || type >= QVCAM_NUM_DRIVER_TYPES) return nullptr;
  QVCamDriverFactory previous = g_factories[type];
  g_factories[type] = factory;
  return previous;
}
