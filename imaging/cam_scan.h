#pragma once
// What the acquisition scans share: the process priority around a scan, the waves with their
// transition flags, the image slots streamed to the client, the time-lapse wait, the end
// marker, and what a scan changes and must give back (the active-shutter mask and the
// cameras' readout set-up). The OAI scans are built here too; the Z, wave and time scan, the
// photo-kinetic scans and the focus-tracking scans are built on the same pieces.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "controller/com_reply.h"
#include "imaging/cam.h"

struct MotorRecord;

constexpr int SCAN_MAX_WAVES = 8;
// Values per wave in a scan command: EX, EM, ND, EXP, CAM, readout kind, SHUT.
constexpr int SCAN_WAVE_ARGS = 7;

// One wave (wavelength) of a scan: filters, exposure, camera, readout and shutters, the Z
// plan of the OAI scans, and how the scan state changes around it.
struct WaveRecord {
  // A value the command leaves out stays invalid, so the validation refuses it.
  int ex = -1, em = -1, nd = -1;  // filter positions, 0-based
  double exp = -1;                // seconds
  int cam = -1;                   // camera number, 1-based
  int readoutKind = -1;           // iCamReadoutControl kind; negative leaves the readout alone
  int shut = 0;                   // active-shutter mask
  int laser = -1;                 // laser index, -1 for none (the Z, wave and time scan)
  // Z plan: steps, step (its sign the direction) and time per step.
  int n = 0;
  double dz = 0, dt = 0;
  // Transition flags (0 or 1): from the previous wave, and to the next one (the previous of
  // wave 0 is the last wave, the next of the last wave is wave 0).
  int cameraChanged = 0, exposureChanged = 0;
  int shutterChanges = 0, exChanges = 0, emChanges = 0, ndChanges = 0, laserChanges = 0;
};

// Reads the seven values of a wave starting at argument position first; a missing or
// unreadable value keeps its default (reported by the argument reader), which the wave check
// judges. False when one is a number beyond its type's range: the wave is no wave to scan.
[[nodiscard]] bool CAM_bReadWave(int first, WaveRecord* wave);
// True when the wave's EX, EM and ND lie within their wheels' filters, its camera within
// 1..g_CamCount and its exposure within 0.00099..10 s.
bool CAM_bWaveValid(const WaveRecord& wave);
// Brings each wave's exposure into its camera's exposure range.
void CAM_vClampWaveExposures(WaveRecord* waves, int count);
// Pixels of the largest set-up image among the waves' cameras: one slot holds any of them.
size_t CAM_zLargestWaveImage(const WaveRecord* waves, int count);
// Sets the transition flags of every wave (all 0 with one wave) and prints them on the
// console; lasers adds the laser flag and its line.
void CAM_vSetTransitionFlags(WaveRecord* waves, int count, bool lasers);

// Priority of an acquisition for the life of the object: level 100 and the 1 ms timer at
// construction, back to level 50 on every way out.
class ScanPriority {
 public:
  ScanPriority();
  ~ScanPriority();
  ScanPriority(const ScanPriority&) = delete;
  ScanPriority& operator=(const ScanPriority&) = delete;
};

// The scan state a scan changes and gives back: the active-shutter mask and the readout
// set-up of its cameras. What was saved and not yet restored is restored when the object
// goes, so every way out of a scan leaves the shutters and cameras as it found them.
class ScanRestore {
 public:
  // readoutAction: the iCamReadoutControl action that puts a camera back (0: its
  // configured readout mode, 3: the saved clear mode).
  explicit ScanRestore(int readoutAction = 0) : readoutAction_(readoutAction) {}
  ~ScanRestore();
  ScanRestore(const ScanRestore&) = delete;
  ScanRestore& operator=(const ScanRestore&) = delete;

  // Notes the active-shutter mask; the result of SH_iGetActiveMask.
  int saveShutterMask();
  // Makes the noted mask active again (once).
  void restoreShutterMask();
  // Saves the camera's readout set-up and selects kind for the scan: false when the camera
  // did not take kind (logged), its images would then come with another clear or readout mode
  // than the scan asked for. A clear set-up that could not be saved is only logged: the camera
  // goes back to its configured readout at the end either way.
  [[nodiscard]] bool selectReadout(int camera, int kind);
  // Puts every camera given to selectReadout back (once each).
  void restoreReadouts();

 private:
  int readoutAction_;
  bool maskSaved_ = false;
  int mask_ = 0;
  int cameras_[CAM_MAX_CAMERAS] = {};
};

// The image slots of a scan: one zeroed control block and one pixel buffer per image, the
// images grouped in sets (one time point each). The network sends straight from them, so
// they are released only after everything queued has gone out (also on every way out).
class ImageSlots {
 public:
  ImageSlots() = default;
  ~ImageSlots() { release(); }
  ImageSlots(const ImageSlots&) = delete;
  ImageSlots& operator=(const ImageSlots&) = delete;

  // sets x perSet slots of framePixels pixels; false when there is no memory for them.
  bool allocateSets(int sets, int perSet, size_t framePixels);
  // blocks control blocks and frames pixel buffers apart (a scan that keeps more headers
  // than frames); false when there is no memory for them.
  bool allocate(size_t blocks, size_t frames, size_t framePixels);
  // Waits for the network to send what it holds, then frees the slots (the pixel memory is
  // kept for the next scan's slots).
  void release();

  int sets() const { return sets_; }
  int perSet() const { return perSet_; }
  // Slot of image i of time point t: (t mod sets) x perSet + i.
  size_t slot(int t, int i) const;
  // True when image i of time point t is the last image of the last set.
  bool lastOfLastSet(int t, int i) const { return t % sets_ == sets_ - 1 && i == perSet_ - 1; }
  ImageControlBlock* block(size_t k) { return &blocks_[k]; }
  uint16_t* frame(size_t k) { return pixels_.get() + k * framePixels_; }
  // The slots in turn, set after set, for scans that fill them image by image: the next one.
  // When the turn comes back to the first slot, what the slots hold is sent out first.
  // *closesSet tells whether the slot is the last of its set (its chunk is to be marked).
  size_t nextSlot(bool* closesSet);
  // Everything queued has gone out: the turn starts again at the first slot.
  void restartCycle() { cursor_ = 0; }

 private:
  std::unique_ptr<ImageControlBlock[]> blocks_;
  std::unique_ptr<uint16_t[]> pixels_;
  size_t pixelCount_ = 0;
  size_t framePixels_ = 0;
  int sets_ = 0, perSet_ = 0;
  size_t cursor_ = 0;
};

// Slot sets a camera buffer of bufferMb MiB holds for time points of setBytes each, at most
// timePoints (integer division; 0 when not even one fits).
int CAM_iSlotSets(int bufferMb, uint64_t setBytes, int timePoints);
// Waits until seconds have passed since start (UTL_dGetSeconds time), polling for an abort
// with 1.01 ms sleeps in between: 0, or 1 on an abort (already acknowledged to the client).
[[nodiscard]] int CAM_iTimeLapseWait(double start, double seconds);
// Queues "E" as the marked last chunk and waits until the network has sent it.
void CAM_vSendScanEnd();

// ---- a scan that fails ----

// Why a scan ends through its error end: the first failure of its camera or of its shutters,
// logged when it happens (later ones are only logged). Once the scan's end path has run (the
// light off, the stage and cameras back) and its "E" has gone out, the reply is this text as
// an error; a scan without one answers success.
class ScanFailure {
 public:
  // word: the scan's command word, which begins the texts made here. Made when the scan starts
  // to drive its devices: the light engine's frames are counted from here.
  explicit ScanFailure(const char* word);
  const char* word() const { return word_; }
  // Whether the light engine's line missed a frame (an intensity, a switch) since the start.
  bool lightEngineMissedFrames() const;
  // With the light engine as the light source: whether it missed a frame or its line is gone,
  // so that the sample may no longer be lit as the scan set it.
  bool lightEngineLost() const;
  bool failed() const { return text_[0] != '\0'; }
  const char* text() const { return text_; }
  // A failure of the scan (logged).
  void set(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A camera that gave no image: also posted with 604, kind 3, for the client's status report,
  // as "CAM_EXP" and "CAM_READ" do.
  void setCamera(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The scan's reply, not deferred: the failure as an error, else success.
  void reply() const;

 private:
  bool keep(const char* format, va_list args);
  const char* word_;
  int engineFrames_ = 0;  // frames the light engine's line had missed at the start
  char text_[COM_REPLY_LEN] = "";
};

// The end of one exposure of a scan whose start gave started (QVCamExpose's result): true once
// the camera reports its image complete; false, with the failure set, when the start failed or
// the camera did not finish within the exposure plus 5 s (the image is then not to be read).
[[nodiscard]] bool CAM_bScanExposureEnded(int camera, double exposure, int started, ScanFailure* failure);
// Reads the camera's image into frame and streams it (CAM_iSendImage, mode 2, lastFlag and the
// light reading): false, with the failure set and nothing streamed, when the camera could not
// deliver it.
[[nodiscard]] bool CAM_bSendScanImage(int camera, ImageControlBlock* block, uint16_t* frame, int lastFlag, double lightReading,
                        ScanFailure* failure);
// Starts the move of a wheel that sets up a wave (the scan waits for it before the exposure):
// true, or false with the failure set, naming the wheel ("<word>: unable to move the <name>
// filter wheel.").
[[nodiscard]] bool CAM_bMoveScanWheel(MotorRecord* wheel, int filter, ScanFailure* failure);
// Waits for the wheels a wave moved: true once they stand; false when one did not arrive, the
// failure then set naming it (a wait the client's abort or a silent controller ended has
// made the reply its error already). No image is taken through a wheel that did not arrive.
[[nodiscard]] bool CAM_bWaitScanWheels(MotorRecord** wheels, int count, int encoderCheck, ScanFailure* failure);
// Waits for the Z motors of a scan (with encoder supervision): true once they stand; false when
// the wait ended early, every Z motor then told to stop and the failure set ("<word>: the Z
// stage did not arrive."), unless the client's abort, its leaving, a close request or a silent
// controller ended it (the reply is that reason already). After false the scan takes no image
// and sends Z nowhere: it ends where Z stopped.
[[nodiscard]] bool CAM_bWaitScanZ(ScanFailure* failure);
// Whether the scan's end may move the stage back: not once a wait of the command ended early
// (stageStopped: one of the scan's own, or any wait the command's reply already names), since
// a move sent then would be stopped at its first wait, wherever the motor stood.
[[nodiscard]] bool CAM_bStageMayReturn(bool stageStopped);
// The shutters follow the camera triggers (link) or the controller alone. A refusal is only
// logged: the controller opens and closes the shutters either way, and an instrument without
// the IO board or the laser module refuses by design.
void CAM_vLinkCameraTriggers(bool link);
// Whether a status of the shutter layer fails the scan: only with the IO board there. Without
// it the shutters have nothing to drive them, their refusals are logged, and the scans run.
bool CAM_bShutterFailed(int status);
// The active shutters closed in a scan: false, with the failure set naming a shutter that
// stays open, when they refused.
bool CAM_bCloseActiveShutters(ScanFailure* failure);
// The light off at a scan's end: every shutter closed; one that its record shows open and that
// does not close is tried once more, and one that still does not is the scan's failure, named
// (its record keeps it open). A refused close of a shutter never opened is only logged, except
// the light engine's output, which its channels and trigger line may light whatever its record
// says. A frame the light engine's line missed during the scan (an intensity or a switch) is
// the scan's failure too: the engine's all-off stays owed until its line takes frames again.
void CAM_vCloseScanShutters(ScanFailure* failure);

// ---- OAI scans: the Z sweeps during the exposure ----

// Z plan from a depth of field (0: from the lens value) for depth and exposure, no step
// shorter than minStepTime. Returns 0.
int iPlanOAISteps(double dof, double lensValue, double depth, double exposure, double minStepTime, int* n,
                  double* dz, double* dt);
// Z plan from the measured minimum step time of 0.2 um steps: always towards lower Z. 0, or 1
// when the step times could not be measured.
[[nodiscard]] int iOAIStepFromFit(int camera, double depth, double exposure, int* n, double* dz, double* dt);
// The paced Z train: n relative moves of dz, each sent once the one before has had its dt
// (busy-polling the clock: the steps are a few milliseconds apart). 0, or 1 when a step was
// refused or went unanswered: the train stops there, since every later step would count from
// wherever that one left Z.
// With aborted given, the client's abort (COM_iCheckAbort) is polled between the steps and
// ends the train early with *aborted set.
[[nodiscard]] int iRunOAIZSweep(int n, double dz, double dt, bool* aborted = nullptr);
