#pragma once
// What the two photo-activation scans share ("CAM_SCANDSSI" and "CAM_SCANSAMR"): reading
// their arguments with the refusal text of each, the excitation channels (a filter of the
// excitation wheel or a laser), the focus point kept through the sequences, and the end that
// puts triggers, camera and shutters back.
#include <cstdarg>

#include "imaging/cam_scan.h"

struct MotorRecord;

namespace activation {

// The argument at index as an int or a double; false, with the text (a printf format with one
// optional int) as the error reply, when it is missing or unreadable.
bool readInt(int index, int* out, const char* text, int value = 0);
bool readDouble(int index, double* out, const char* text, int value = 0);
// The error reply, formatted and logged; false, for the checks to return.
bool refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An exposure of the camera's range: one below its shortest is raised to it (as "CAM_SETUP"
// raises it); one above its longest is refused with tooLong (a printf format with one optional
// int), since every wait for it would last that long. word begins the refusal of a camera
// that does not give its range.
bool exposureInRange(int camera, double* exposure, const char* word, const char* tooLong, int value = 0);

// The illuminator's capability of a TIRF motor.
constexpr unsigned kTirfCapability = 3;
// The camera type whose rolling-shutter sweep does not delay the light.
constexpr int kNoSweepCameraType = 200;

// A camera the scans can take: within the opened cameras and available.
bool cameraUsable(int camera);
bool laserReady(int laser);

// An excitation channel: below the excitation wheel's stop count a filter of the wheel, from
// there on a laser (channel - stops), which must be below the number of lasers.
struct Source {
  int filter = -1;
  int laser = -1;
  bool isLaser() const { return laser >= 0; }
};
int excitationStops();
// False for a channel that selects neither an existing filter nor an existing laser.
bool decodeSource(int channel, Source* out);
// True when filter is one of the wheel's named stops.
bool filterOnWheel(const MotorRecord* wheel, int filter);
// Selects the source: the laser active (with the TIRF motor to stop 0 when the illuminator has
// one), or the excitation wheel moving to the filter. Does not wait.
// False, with the failure set, when the laser, the TIRF motor or the wheel refused.
bool selectSource(const Source& s, ScanFailure* failure);
// The ND wheel (when there is one) to filter: false, with the failure set, when it refused.
bool moveNd(int filter, ScanFailure* failure);
// The active shutters of mask set and opened (what: the failure's name for them): false, with
// the failure set, when the shutters refused.
bool setAndOpenShutters(int mask, const char* what, ScanFailure* failure);
// Waits for the illuminator's motors and the filter wheels.
// False, with the failure set, when the TIRF motor or a wheel did not arrive.
bool waitForOptics(ScanFailure* failure);

// Focus point 0 at the start and its maintenance every frequency sequences; the texts carry
// the scan's word ("SCANDSSI" or "SCANSAMR").
struct FocusPlan {
  int frequency = 0;
  double dof = 0, threshold = 0;
  int maxIterations = 0;
  bool active() const { return frequency >= 1; }
};
// Sets focus point 0 at depth of field dz: false with the error reply when the board failed.
[[nodiscard]] bool setFocusPoint(const char* word, const FocusPlan& plan);
// Maintains focus before sequence s (s > 0) when s is a multiple of the frequency: false with
// the text (success status kept) when the board failed.
[[nodiscard]] bool maintainFocus(const char* word, const FocusPlan& plan, int s);

// The state a scan hands back on every way out, once: shutters closed (one that does not
// close is the scan's failure), camera triggers re-enabled, a triggered sequence stopped (trigger state back to 1), the readout mode
// configured, the driver's exposure the one the camera's settings hold, photosensor sampling
// stopped and the active-shutter mask the scan found.
class ScanEnd {
 public:
  // camera 0: none yet (a refused request leaves the cameras alone); word: the scan's word,
  // which begins the failure texts.
  ScanEnd(int camera, const char* word) : camera_(camera), failure_(word) {}
  void setCamera(int camera) { camera_ = camera; }
  ~ScanEnd() { finish(); }
  ScanEnd(const ScanEnd&) = delete;
  ScanEnd& operator=(const ScanEnd&) = delete;

  ScanRestore& restore() { return restore_; }
  // A camera that gave no image or a shutter that would not close.
  ScanFailure& failure() { return failure_; }
  // Trigger state 3: the sequence is stopped and the trigger input unlinked at the end.
  void triggered() { triggered_ = true; }
  void finish();

 private:
  int camera_;
  bool triggered_ = false;
  bool done_ = false;
  ScanFailure failure_;
  ScanRestore restore_;
};

// One image of a scan: the exposure start noted, the photosensor reset, the exposure taken and
// awaited, then the image sent from the next slot, marked when it closes its slot set or
// markLast is set. False when the camera gave no image (nothing is streamed for it), with the
// scan's failure set: exposeText or timeoutText, formatted with a, b and c, or the read's text.
[[nodiscard]] bool takeImage(int camera, double exposure, ImageSlots& slots, bool markLast, const char* exposeText,
               const char* timeoutText, int a, int b, int c, ScanFailure* failure);

// Trigger state 3 for the camera: the camera's sequence of images, the trigger input linked
// and the IO board's program for the events started. errorWord begins the texts ("SCANSAMR",
// "SCANDSSI ERROR"). False with the text as the error reply (trigger state 1 again after a
// memory failure).
struct TriggeredSequence {
  int camera = 0;
  int images = 0;
  int events = 0;
  const double* exposures = nullptr;
  int repeatCount = 1;
  int triggerMode = 0;
  int pattern = 1;
  const int* repeatsPerEvent = nullptr;
  const int* lightCodes = nullptr;
  bool noSweep = false;  // the sweep time counts as 0 for a camera of type 200
};
[[nodiscard]] bool startTriggeredSequence(const char* errorWord, const TriggeredSequence& t);

}  // namespace activation
