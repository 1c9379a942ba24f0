#pragma once
// The Z, wavelength and time scan ("CAM_SCANZWT"): at each time point one image per Z plane
// and wave, streamed as it is taken, the stage stopping at each plane.
#include <cstddef>

// Wave orders: all planes of a wave before the next wave, or each plane's waves in turn.
constexpr int ZWT_ORDER_PLANE = 1;
constexpr int ZWT_ORDER_WAVE = 2;

// "CAM_SCANZWT": 0 after a completed, aborted or timed-out scan, 1 after a refusal or failure.
int CAM_iScanZWTCommand();

// The camera acquisition mode of a scan: with DIO-card triggering a grab sequence (2) for a
// fast one-plane one-wave time series with the shutters held open, else event-sequencer
// triggering (3); without it the mode as it is.
int CAM_iZWTAcquisitionMode(int numZ, int numW, int numT, double tLapse, int shType);
// Position within its time point of the image of wave w at plane p (the time point's slots
// hold numW x numZ images in the order they are taken).
size_t CAM_zZWTImageIndex(int order, int w, int p, int numW, int numZ);

// ---- shared with the PK scans ----

// The shutters' camera triggers of a scan: once a scan has unlinked them (unlink), they are
// linked again on every way out, also after a refusal before the start marker (without them
// later images get no light). relink links them now, whether or not this scan unlinked them.
class CameraTriggerLink {
 public:
  CameraTriggerLink() = default;
  ~CameraTriggerLink();
  CameraTriggerLink(const CameraTriggerLink&) = delete;
  CameraTriggerLink& operator=(const CameraTriggerLink&) = delete;
  // A refusal is logged (CAM_vLinkCameraTriggers).
  void unlink();
  void relink();

 private:
  bool unlinked_ = false;
};

// DIO-card triggering of a scan's camera: whatever a scan started of it (event sequence,
// trigger link, grab sequence) is stopped and the acquisition mode set back to 1 on every way
// out, also when nothing had been started yet.
class TriggeredAcquisition {
 public:
  explicit TriggeredAcquisition(int camera) : camera_(camera) {}
  ~TriggeredAcquisition() { end(); }
  TriggeredAcquisition(const TriggeredAcquisition&) = delete;
  TriggeredAcquisition& operator=(const TriggeredAcquisition&) = delete;
  void end();

 private:
  int camera_;
};

// The laser that lights a wave: an EX value past the EX wheel's filters with a laser shutter in
// shut names laser EX - filters (when there is such a laser); *ex then becomes the wheel's
// current stop. -1 for none.
int CAM_iImagingLaser(int* ex, int shut);
// The event sequencer's delay for the camera: its rolling-shutter sweep time, 0 for a camera
// of "Camera Type" 200 when zeroFor200 is set.
double CAM_dSequencerSweepTime(int camera, bool zeroFor200);
// The EX wheel's stop position of filter ex, truncated; 0 outside the wheel.
int CAM_iExStopPosition(int ex);
