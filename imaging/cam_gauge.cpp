// "CAM_SCANGAUGE": calibrates coordinate conversion 1 with a gauge slide. The stage visits a
// grid of spots; at each it finds the spot and its neighbours, then steps along X and along Y
// while following the spot across the image. The conversion is fitted to the stepping
// measurements, split into its motor and optical scales, stored and written to the INI file,
// and the coordinate file and the gauge log document the run.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "controller/kp_console.h"
#include "imaging/cam.h"
#include "imaging/cam_internal.h"
#include "imaging/coord_list.h"
#include "imaging/gauge.h"
#include "imaging/spot.h"
#include "qvcam/qvcam.h"
#include "stage/coord_list.h"
#include "stage/tm_coord.h"
#include "stage/tm_motor.h"

namespace {

constexpr double kDegreesPerRadian = 180 / 3.141592654;
constexpr int kSelfTest = 1000;
constexpr int kRepeatedAnalysis = 0;
// The stored coordinate file that the repeated analysis reads.
constexpr const char* kStoredCoordFile = "gauge_coords_12_05_2000_14_21_";
constexpr double kOutlierThreshold = 2.5;

constexpr const char* kSlideName = "Gauge Slide Coordinates (no conversion)";
constexpr const char* kStepName = "Gauge Stepping Coordinates (no conversion)";
constexpr const char* kAbsName = "Gauge Abs Coordinates (no conversion)";
constexpr const char* kSubName = "Gauge Sub-Spot Coordinates (no conversion)";

// Spots (columns x rows) and steps per run of the spot grid by scan type.
struct GridScan {
  int scanType, columns, rows, steps;
  bool spaced;
};
constexpr GridScan kGridScans[] = {
    {1, 1, 1, 64, false},
    {2, 4, 3, 8, true},
    {3, 6, 4, 16, true},
    {4, 10, 6, 32, true},
};

size_t at(int i) { return static_cast<size_t>(i); }
using camdetail::moveStageXY;
using camdetail::motorPosition;

// The four list pairs of one scan, freed on every way out (their coordinate file with them).
struct GaugeLists {
  CoordList* slideE = nullptr;
  CoordList* slideM = nullptr;
  CoordList* stepE = nullptr;
  CoordList* stepM = nullptr;
  CoordList* absE = nullptr;
  CoordList* absM = nullptr;
  CoordList* subE = nullptr;
  CoordList* subM = nullptr;

  GaugeLists() = default;
  GaugeLists(const GaugeLists&) = delete;
  GaugeLists& operator=(const GaugeLists&) = delete;
  ~GaugeLists() {
    for (CoordList** l : {&slideE, &slideM, &stepE, &stepM, &absE, &absM, &subE, &subM}) iCoordListFree(l);
  }

  bool create(const GaugeScanSetup& s) {
    const int spots = s.spotColumns * s.spotRows;
    const int steps = (s.stepsX + s.stepsY) * spots;
    const int sub = s.subCount * spots * 2;
    return iCoordListCreate(&slideE, spots * 2, kSlideName, "slide_no_conv", "Expected") == 0 &&
           iCoordListCreate(&slideM, spots * 2, kSlideName, "slide_no_conv", "Measured") == 0 &&
           iCoordListCreate(&stepE, steps, kStepName, "step_no_conv", "Expected") == 0 &&
           iCoordListCreate(&stepM, steps, kStepName, "step_no_conv", "Measured") == 0 &&
           iCoordListCreate(&absE, steps, kAbsName, "abs_no_conv", "Expected") == 0 &&
           iCoordListCreate(&absM, steps, kAbsName, "abs_no_conv", "Measured") == 0 &&
           iCoordListCreate(&subE, sub, kSubName, "sub_no_conv", "Expected") == 0 &&
           iCoordListCreate(&subM, sub, kSubName, "sub_no_conv", "Measured") == 0;
  }
};

// The copy of a conversion slot taken before a fit, put back when the analysis fails after the
// fit changed the slot.
class SlotBackup {
 public:
  explicit SlotBackup(int slot) : slot_(slot) {
    CoordConversion* c = nullptr;
    had_ = TM_iGetSetCoordConversion(slot, &c, TM_COORD_GET) == 0 && c;
    if (had_) copy_ = *c;
  }
  void restore() {
    if (slot_ < 0 || slot_ >= TM_COORD_SLOTS) return;
    if (had_) {
      CoordConversion* c = &copy_;
      TM_iGetSetCoordConversion(slot_, &c, TM_COORD_STORE);
    } else {
      g_CoordConversions[slot_] = nullptr;
    }
    UTL_vLogError("Coordinate conversion %d is left as it was before the calibration.\n", slot_);
  }

 private:
  int slot_;
  bool had_ = false;
  CoordConversion copy_;
};

class GaugeScan {
 public:
  GaugeScan(int camera, int width, int height, int binX, int binY, GaugeScanSetup* setup, double pixelSize)
      : camera_(camera), width_(width), height_(height), setup_(*setup) {
    ux_ = binX * pixelSize;
    uy_ = binY * pixelSize;
    const double a = 0.02 * (ux_ + uy_);
    tolerance_ = sqrt(a * a + setup->tolerance * setup->tolerance);
  }

  // False when the stage refused a move or the camera gave no image: the scan then ends without
  // analysis (cameraFailed() tells which).
  bool run(int conversion, int transformType, int save, int scanType) {
    // The stage returns to where the controller said it stood, never to a stale record.
    if (TM_iReadPositions(g_AllMotorList, g_AllMotorCount) != 0) return false;
    const double x0 = motorPosition(g_MotorTable.x), y0 = motorPosition(g_MotorTable.y);
    z0_ = motorPosition(g_MotorTable.z);
    bool analyse = false;
    if (lists_.create(setup_)) {
      analyse = true;
      if (scanType == kSelfTest) simulate(transformType);
      else if (scanType == kRepeatedAnalysis) analyse = readStored();
      else analyse = scan();
    }
    // The stage goes back before anything is stored: a conversion saved from a scan whose
    // stage did not return would be kept although the scan failed.
    if (!camdetail::returnStage(x0, y0, z0_)) stageFailed_ = true;
    if (analyse && !stageFailed_ && !cameraFailed_) analyseAndSave(conversion, transformType, save);
    if (log_) fclose(log_);
    log_ = nullptr;
    return !stageFailed_ && !cameraFailed_;
  }
  bool cameraFailed() const { return cameraFailed_; }
  bool saveFailed() const { return saveFailed_; }

 private:
  enum class Outcome { kGoOn, kStop, kCancel, kStageFailed, kCameraFailed };

  // A stage move that failed: measuring on would put positions the stage never reached into
  // the fit.
  Outcome stageFailed() {
    stageFailed_ = true;
    return Outcome::kStageFailed;
  }
  // An image the camera did not deliver: searching the pixels left from before would put spots
  // into the fit that no image showed.
  Outcome imageFailed() {
    UTL_vLogError("CAM_SCANGAUGE: camera %d gave no image. Cancelling scan...\n", camera_);
    cameraFailed_ = true;
    return Outcome::kCameraFailed;
  }
  bool image() {
    if (camdetail::takeImage(camera_)) return true;
    imageFailed();
    return false;
  }

  // ---- the scan ---------------------------------------------------------------------------

  bool search(int x0, int x1, int y0, int y1, double* x, double* y) const {
    return iFindBrightestSpot(g_CamImageBuffer, width_, height_, x0, x1, y0, y1, setup_.windowPixelsX,
                              setup_.windowPixelsY, x, y) == 0;
  }
  bool searchBox(int l, double* x, double* y) const {
    return search(static_cast<int>(left_[l]), static_cast<int>(right_[l]), static_cast<int>(top_[l]),
                  static_cast<int>(bottom_[l]), x, y);
  }
  void placeBoxes() {
    vPredictSubSpotROIs(setup_.subCentreX, setup_.subCentreY, width_, height_, ux_, uy_, left_, right_, top_,
                        bottom_, &setup_);
  }
  static Outcome keys() {
    switch (camdetail::scanControl()) {
      case KP_ESC:
        return Outcome::kCancel;
      case KP_F1:
        return Outcome::kStop;
      default:
        return Outcome::kGoOn;
    }
  }

  // Returns false when the scan was cancelled or its start failed: no analysis then.
  bool scan() {
    placeBoxes();
    const double ax = setup_.subCentreX[0], ay = setup_.subCentreY[0];
    UTL_vLogInfo(
        "Scanning gauge slide (%dx%d, ROI: %dx%d, %d points, %d steps)...\nPress ESC to cancel, or F1 to stop and "
        "analyze.\n",
        setup_.spotColumns, setup_.spotRows, static_cast<int>(right_[0] - left_[0] + 1),
        static_cast<int>(bottom_[0] - top_[0] + 1), lists_.slideE->capacity, lists_.stepE->capacity);
    if (QVCamDark(camera_, &g_CamDriverBuffer, 0.01f, 2) != 0 || QVCamDark(camera_, &g_CamDriverBuffer, 0.01f, 2) != 0 ||
        QVCamSetExp(camera_, &g_CamDriverBuffer, static_cast<float>(g_CamSetup[camera_ - 1].exposure), 0) != 0) {
      imageFailed();
      return false;
    }
    if (TM_iReadPositions(g_AllMotorList, g_AllMotorCount) != 0) {
      stageFailed_ = true;
      return false;
    }
    const double x = motorPosition(g_MotorTable.x), y = motorPosition(g_MotorTable.y);

    if (!image()) return false;
    double sx = 0, sy = 0;
    if (!search(width_ / 2 - width_ / 4, width_ / 2 + width_ / 4, height_ / 2 - height_ / 4,
                height_ / 2 + height_ / 4, &sx, &sy)) {
      UTL_vLogError("Unable to find initial spot in central %dx%d of gauge slide. Cancelling scan...\n",
                    setup_.windowPixelsX, setup_.windowPixelsY);
      return false;
    }
    x6_ = x - (sx - ax) * ux_;
    y6_ = y - (sy - ay) * uy_;
    if (!moveStageXY(x6_, y6_)) {
      stageFailed();
      return false;
    }
    if (!image()) return false;
    if (!searchBox(0, &fx_, &fy_)) {
      UTL_vLogError("Unable to find initial spot in corner of gauge slide. Cancelling scan...\n");
      return false;
    }
    columnOffset0_ = fx_ * ux_ - x6_;
    rowOffset0_ = fy_ * uy_ - y6_;

    perStepX_ = -std::fabs(setup_.stepSizeX / ux_);
    perStepY_ = -std::fabs(setup_.stepSizeY / uy_);
    Outcome outcome = Outcome::kGoOn;
    int k = 0;
    for (int j = 0; j < setup_.spotRows && outcome == Outcome::kGoOn; ++j)
      for (int c = 0; c < setup_.spotColumns && outcome == Outcome::kGoOn; ++c, ++k) outcome = scanSpot(k, c, j);
    if (outcome == Outcome::kCancel || outcome == Outcome::kStageFailed || outcome == Outcome::kCameraFailed)
      return false;
    UTL_vLogInfo("Scan complete. %d out of %d measurements.\n", lists_.slideE->count, lists_.slideE->capacity);
    return true;
  }

  Outcome scanSpot(int k, int c, int j) {
    UTL_vLogInfo("Scanning spot (%3d,%3d), points=%d, steps=%d...\n", c + 1, j + 1, lists_.slideE->count,
                 lists_.stepE->count);
    const double ax = setup_.subCentreX[0], ay = setup_.subCentreY[0];
    const double dx = c * setup_.spacingX, dy = j * setup_.spacingY;
    const double th = setup_.rotation;
    double xt = x6_ - (dx * cos(th) - dy * sin(th)) * setup_.scaleX - (fx_ - ax) * ux_;
    double yt = y6_ - (dx * sin(th) + dy * cos(th)) * setup_.scaleY - (fy_ - ay) * uy_;
    if (!moveStageXY(xt, yt)) return stageFailed();
    placeBoxes();
    if (!image()) return Outcome::kCameraFailed;
    double x = 0, y = 0;
    if (!searchBox(0, &x, &y)) {
      UTL_vLogError("Unable to find primary spot A at (%3d,%3d)\n", c + 1, j + 1);
      x = ax;
      y = ay;
    }
    xt -= (x - ax) * ux_;
    yt -= (y - ay) * uy_;
    if (!moveStageXY(xt, yt)) return stageFailed();
    if (!image()) return Outcome::kCameraFailed;

    Outcome outcome = Outcome::kGoOn;
    if (subSpotPass(k, c, j, xt, yt)) outcome = stepRun(k, c, j, true);
    if (outcome != Outcome::kGoOn) return outcome;

    if (!moveStageXY(xt, yt)) return stageFailed();
    placeBoxes();
    if (!image()) return Outcome::kCameraFailed;
    if (subSpotPass(k, c, j, xt, yt)) outcome = stepRun(k, c, j, false);
    if (outcome != Outcome::kGoOn) return outcome;

    iFitRotationScale(lists_.slideE->points.data(), lists_.slideM->points.data(), lists_.slideE->count,
                      &setup_.rotation, &setup_.scaleX, &setup_.scaleY);
    UTL_vLogInfo("Gauge slide rotation = %+.4f, X scaling = %.5f, Y scaling = %.5f\n",
                 setup_.rotation * kDegreesPerRadian, setup_.scaleX, setup_.scaleY);
    return keys();
  }

  // Searches every sub-spot box in the current image; true when sub-spot A was found.
  bool subSpotPass(int k, int c, int j, double xt, double yt) {
    bool aFound = false;
    for (int l = 0; l < setup_.subCount; ++l) {
      double x = 0, y = 0;
      if (!searchBox(l, &x, &y)) {
        UTL_vLogError("Unable to find primary spot %c at (%3d,%3d)\n", static_cast<char>('A' + l), c + 1, j + 1);
        continue;
      }
      if (l == 0) {
        iCoordListAddPoint(lists_.slideE, k, columnOffset0_ + c * setup_.spacingX, rowOffset0_ + j * setup_.spacingY,
                           z0_, 0);
        iCoordListAddPoint(lists_.slideM, k, x * ux_ - xt, y * uy_ - yt, z0_, tolerance_);
        refX_ = x;
        refY_ = y;
        haveReference_ = true;
        aFound = true;
      }
      // Without a position of A yet there is nothing to measure the neighbours against.
      if (!haveReference_) continue;
      iCoordListAddPoint(lists_.subE, k, setup_.subOffsetX[l], setup_.subOffsetY[l], z0_, 0);
      iCoordListAddPoint(lists_.subM, k, (x - refX_) * ux_, (y - refY_) * uy_, z0_, tolerance_);
    }
    return aFound;
  }

  // One stepping run of spot k from its origin: along X (alongX) or along Y.
  Outcome stepRun(int k, int c, int j, bool alongX) {
    iCoordListAddPoint(lists_.stepE, k, 0, 0, z0_, 0);
    iCoordListAddPoint(lists_.stepM, k, 0, 0, z0_, tolerance_);
    const int steps = alongX ? setup_.stepsX : setup_.stepsY;
    const double stepSize = alongX ? setup_.stepSizeX : setup_.stepSizeY;
    double sum = 0;
    bool reported = false;
    for (int step = 1; step < steps; ++step) {
      sum -= stepSize;
      const int moved = alongX ? TM_iMoveRelative(g_MotorTable.xArray, g_XMotorCount, -stepSize, 0, 0)
                               : TM_iMoveRelative(g_MotorTable.yArray, g_YMotorCount, -stepSize, 0, 0);
      const bool arrived = TM_iWaitForMotors(g_XyMotorList, g_XyMotorCount, 1, 0, 1) == 0;
      if (moved != 0 || !arrived) return stageFailed();
      // The spot moves towards smaller x (y) as the stage steps; box A goes with it.
      const double dx = alongX ? cos(stepRotation_) * perStepX_ : sin(-stepRotation_) * perStepY_;
      const double dy = alongX ? sin(stepRotation_) * perStepX_ : cos(-stepRotation_) * perStepY_;
      left_[0] += dx;
      right_[0] += dx;
      top_[0] += dy;
      bottom_[0] += dy;
      iClampSubSpotROI(left_, right_, top_, bottom_, width_, height_, setup_.subCount);
      if (!image()) return Outcome::kCameraFailed;
      double x = 0, y = 0;
      if (!searchBox(0, &x, &y)) {
        if (!reported)
          UTL_vLogError("%c Scan: unable to find spot (%3d,%3d), step %d\n", alongX ? 'X' : 'Y', c + 1, j + 1,
                        step);
        reported = true;
      } else {
        const double ex = alongX ? sum : 0, ey = alongX ? 0 : sum;
        const double mx = (x - refX_) * ux_, my = (y - refY_) * uy_;
        iCoordListAddPoint(lists_.stepE, k, ex, ey, z0_, 0);
        iCoordListAddPoint(lists_.stepM, k, mx, my, z0_, tolerance_);
        iEstimateStepRotation(lists_.stepE->points.data(), lists_.stepM->points.data(), setup_.stepsX,
                              setup_.stepsY, lists_.stepE->count, &stepRotation_, 10 * ux_);
        UTL_vLogInfo("%c%3d  %+9.2f %+9.2f %+9.2f %+9.2f %8.3f %+6.3f\n", alongX ? 'X' : 'Y', step, ex, mx, ey, my,
                     std::hypot(mx - ex, my - ey), stepRotation_ * kDegreesPerRadian);
      }
      Outcome outcome = keys();
      if (outcome != Outcome::kGoOn) return outcome;
    }
    return Outcome::kGoOn;
  }

  // ---- the other sources of stepping points -------------------------------------------------

  // The self-test: stepping points through a known conversion (slot 0), which the analysis
  // must find again.
  void simulate(int transformType) {
    CoordConversion sim;
    sim.type = transformType;
    sim.cameraAngle = -0.06981317008888889;  // -4 degrees
    sim.xyAngle = 0.034906585044444445;      // 2 degrees
    const double scales[3] = {0.95, 0.9, 1.1}, offsets[3] = {-10, -20, -30};
    for (int a = 0; a < 3; ++a) {
      sim.scale[a] = scales[a];
      sim.offset[a] = offsets[a];
      sim.offset2[a] = 0;
      const bool ripple = transformType == TM_COORD_RIPPLE;
      sim.rippleAmp[a] = ripple ? 2.0 + a : 0;
      sim.rippleFreq[a] = ripple ? 2.0 + a : 0;
      sim.ripplePhase[a] = 0;
    }
    CoordConversion* record = &sim;
    TM_iGetSetCoordConversion(0, &record, TM_COORD_STORE);
    const int capacity = lists_.stepE->capacity, half = capacity / 2;
    for (int n = 0; n < capacity; ++n) {
      const int i = n < half ? n : n - half;
      GaugePoint e = n < half ? GaugePoint{100.0 * i, 80.0 * i, 0.1 * i}
                              : GaugePoint{10 - 100.0 * i, 10 + 80.0 * i, 10 + 0.1 * i};
      GaugePoint m{};
      TM_iMotorToStage(0, e[0], e[1], e[2], &m[0], &m[1], &m[2], 1);
      iCoordListAddPoint(lists_.stepE, 0, e[0], e[1], e[2], 0);
      iCoordListAddPoint(lists_.stepM, 0, m[0], m[1], m[2], tolerance_);
    }
  }

  // False when a list could not be made at all (no memory even for an empty one).
  // A stored file that could not be read (logged) gives nothing to analyse.
  bool readStored() {
    if (iReadGaugeCoordFile(&lists_.slideE, &lists_.slideM, kStoredCoordFile, kSlideName, "slide_no_conv",
                            tolerance_) != 0 ||
        iReadGaugeCoordFile(&lists_.stepE, &lists_.stepM, kStoredCoordFile, kStepName, "step_no_conv", tolerance_) !=
            0 ||
        iReadGaugeCoordFile(&lists_.subE, &lists_.subM, kStoredCoordFile, kSubName, "sub_no_conv", tolerance_) != 0)
      return false;
    for (const CoordList* l : {lists_.slideE, lists_.slideM, lists_.stepE, lists_.stepM, lists_.subE, lists_.subM})
      if (!l) return false;
    return true;
  }

  // ---- the analysis ---------------------------------------------------------------------------

  static void shareFile(const CoordList* from, CoordList* to) {
    if (!from->file || to->file) return;
    to->file = from->file;
    to->fileName = from->fileName;
  }

  static bool positiveFinite(double v) { return v > 0 && std::isfinite(v); }

  void analyseAndSave(int conversion, int transformType, int save) {
    GaugeLists& l = lists_;
    iFitRotationScale(l.slideE->points.data(), l.slideM->points.data(), l.slideE->count, &setup_.rotation,
                      &setup_.slideScaleX, &setup_.slideScaleY);
    UTL_vLogInfo("Gauge slide rotation = %+.6f, slide scale = (%.6f, %.6f)\n", setup_.rotation * kDegreesPerRadian,
                 setup_.slideScaleX, setup_.slideScaleY);
    iFitRotationScale(l.subE->points.data(), l.subM->points.data(), l.subE->count, &setup_.rotation,
                      &setup_.subScaleX, &setup_.subScaleY);
    UTL_vLogInfo("Sub spot rotation = %+.6f, sub spot scale = (%.6f, %.6f)\n", setup_.rotation * kDegreesPerRadian,
                 setup_.subScaleX, setup_.subScaleY);

    for (CoordList* list : {l.stepE, l.stepM, l.absE, l.absM})
      for (int i = 1; i < list->count; ++i) list->points[at(i)][2] += i;

    int unrecorded = iCoordListOpenFile(l.stepE, l.stepM, 1);
    for (CoordList* list : {l.slideE, l.slideM, l.subE, l.subM}) shareFile(l.stepE, list);
    unrecorded |= iCoordListOpenFile(l.slideE, l.slideM, 1);
    unrecorded |= iCoordListOpenFile(l.subE, l.subM, 1);
    // The tables are a record beside the fit: the calibration goes on without them.
    if (unrecorded != 0) UTL_vLogError("CAM_SCANGAUGE: the coordinate tables are not recorded.\n");

    SlotBackup before(conversion);
    double residual = 0;
    if (TM_iBestFitTransform(conversion, transformType, l.stepE, l.stepM, &residual) != 0) return;
    iRejectConversionOutliers(conversion, l.stepE, l.stepM, kOutlierThreshold);
    iRejectConversionOutliers(conversion, l.slideE, l.slideM, kOutlierThreshold);
    if (TM_iBestFitTransform(conversion, transformType, l.stepE, l.stepM, &residual) != 0) {
      before.restore();
      return;
    }
    if (!splitScales(conversion)) {
      before.restore();
      return;
    }
    CoordConversion* c = nullptr;
    TM_iGetSetCoordConversion(conversion, &c, TM_COORD_GET);

    // The log is a record beside the fit: the calibration goes on without it.
    if (iWriteGaugeLog(&log_, &setup_, l.stepE, ux_, uy_, 1, residual, conversion) != 0)
      UTL_vLogError("CAM_SCANGAUGE: the calibration is not recorded in the gauge log.\n");
    if (save && TM_iSaveCoordTransform(conversion) != 0) {
      // The INI file keeps the conversion it had: so does the controller, and the command
      // answers its error.
      UTL_vLogError("Unable to save coordinate conversion %d.\n", conversion);
      saveFailed_ = true;
      before.restore();
      return;
    }

    vRotateScalePoints(l.slideM->points.data(), l.slideM->count, c->cameraAngle - setup_.rotation,
                       c->aux2[0] / setup_.scaleX, c->aux2[1] / setup_.scaleY);
    iMatchCoordLists(l.absE, l.slideE, l.stepE);
    iMatchCoordLists(l.absM, l.slideM, l.stepM);
    if (!report(conversion, c)) return;

    c = nullptr;
    TM_iGetSetCoordConversion(conversion, &c, TM_COORD_GET);
    const MotorRecord* axes[3] = {g_MotorTable.x, g_MotorTable.y, g_MotorTable.z};
    for (int a = 0; a < 3; ++a) c->offset2[a] = axes[a] ? axes[a]->coordOffset : 0;
    TM_iGetSetCoordConversion(conversion, &c, TM_COORD_STORE);
  }

  // Splits the fitted size scales into the motor's and the optics' share and stores the
  // conversion without origin offsets; false (nothing stored) when the fit cannot be split.
  bool splitScales(int conversion) {
    CoordConversion* c = nullptr;
    if (TM_iGetSetCoordConversion(conversion, &c, TM_COORD_GET) != 0 || !c) return false;
    const double sx = c->scale[0], sy = c->scale[1];
    const double sx1 = setup_.slideScaleX, sy1 = setup_.slideScaleY;
    const double sx2 = setup_.subScaleX, sy2 = setup_.subScaleY;
    const double setupX = sqrt(sx1) * sqrt(sx2) / sqrt(sx), setupY = sqrt(sy1) * sqrt(sy2) / sqrt(sy);
    const double motorX = sqrt(sx1) * sqrt(sx) / sqrt(sx2), motorY = sqrt(sy1) * sqrt(sy) / sqrt(sy2);
    const double opticalX = sqrt(sx2) * sqrt(sx) / sqrt(sx1), opticalY = sqrt(sy2) * sqrt(sy) / sqrt(sy1);
    // Square roots of what is not a positive scale are no numbers, and no number may reach the
    // conversion or the INI file.
    for (double v : {sx, sy, setupX, setupY, motorX, motorY, opticalX, opticalY})
      if (!positiveFinite(v)) {
        UTL_vLogError("The best-fit scales (%f, %f) cannot be split into motor and optical scales.\n", sx, sy);
        return false;
      }
    setup_.scaleX = setupX;
    setup_.scaleY = setupY;
    c->aux1[0] = motorX;
    c->aux1[1] = motorY;
    c->aux1[2] = 1;
    c->aux2[0] = opticalX;
    c->aux2[1] = opticalY;
    c->aux2[2] = 1;
    c->scale[2] = 1;
    for (double& offset : c->offset) offset = 0;
    TM_iGetSetCoordConversion(conversion, &c, TM_COORD_STORE);
    return true;
  }

  // The error reports of the three pairs; false when one could not be made.
  bool report(int conversion, const CoordConversion* c) {
    GaugeLists& l = lists_;
    if (iReportConversionErrors(0, conversion, l.stepE, l.stepM, log_, 1, kStepName) != 0) return false;
    vCoordListPrintHeader(l.stepE);
    if (iReportConversionErrors(1, conversion, l.stepE, l.stepM, log_, 1,
                                "Gauge Stepping Coordinates (with conversion)") != 0)
      return false;
    // The slide points relative to the first, the measured ones in optical scale.
    const int n = std::min(l.slideE->count, l.slideM->count);
    if (n > 0) {
      const GaugePoint e0 = l.slideE->points[0], m0 = l.slideM->points[0];
      for (int i = 1; i < n; ++i) {
        GaugePoint& e = l.slideE->points[at(i)];
        GaugePoint& m = l.slideM->points[at(i)];
        for (size_t a = 0; a < 3; ++a) {
          e[a] -= e0[a];
          m[a] -= m0[a];
        }
        m[0] *= c->aux2[0];
        m[1] *= c->aux2[1];
      }
      l.slideE->points[0] = l.slideM->points[0] = GaugePoint{};
    }
    if (iReportConversionErrors(0, conversion, l.slideE, l.slideM, log_, 1, kSlideName) != 0 ||
        iReportConversionErrors(1, conversion, l.slideE, l.slideM, log_, 1,
                                "Gauge Slide Coordinates (with conversion)") != 0 ||
        iReportConversionErrors(0, conversion, l.absE, l.absM, log_, 1, kAbsName) != 0 ||
        iReportConversionErrors(1, conversion, l.absE, l.absM, log_, 1, "Gauge Abs Coordinates (with conversion)") !=
            0)
      return false;
    return true;
  }

  const int camera_, width_, height_;
  GaugeScanSetup& setup_;
  double ux_ = 1, uy_ = 1;
  double tolerance_ = 0;
  double z0_ = 0;
  GaugeLists lists_;
  FILE* log_ = nullptr;
  double left_[GAUGE_MAX_SUBSPOTS] = {}, right_[GAUGE_MAX_SUBSPOTS] = {};
  double top_[GAUGE_MAX_SUBSPOTS] = {}, bottom_[GAUGE_MAX_SUBSPOTS] = {};
  double x6_ = 0, y6_ = 0;  // where the first spot sat in box A
  double fx_ = 0, fy_ = 0;  // where it was found there
  double columnOffset0_ = 0, rowOffset0_ = 0;
  double perStepX_ = 0, perStepY_ = 0;
  double stepRotation_ = 0;
  double refX_ = 0, refY_ = 0;  // sub-spot A in the last pass that found it
  bool haveReference_ = false;
  bool stageFailed_ = false;
  bool cameraFailed_ = false;
  bool saveFailed_ = false;
};

}  // namespace

void vInitGaugeScanSetup(GaugeScanSetup* setup, int gaugeType, int scanType, int width, int height,
                         double umPerPixel) {
  GaugeScanSetup& s = *setup;
  s = GaugeScanSetup{};
  s.gaugeType = gaugeType;
  s.windowX = 0.2 * s.pitchX;
  s.windowY = 0.2 * s.pitchY;
  s.windowPixelsX = static_cast<int>(s.windowX / umPerPixel);
  s.windowPixelsY = static_cast<int>(s.windowY / umPerPixel);
  if (s.windowPixelsX > width - 1) s.windowPixelsX = width / 2;
  if (s.windowPixelsY > height - 1) s.windowPixelsY = height / 2;
  if (gaugeType == 0) {
    s.spotColumns = s.spotRows = 1;
    s.stepsX = s.stepsY = 64;
    s.spacingX = 2 * s.pitchX;
    s.spacingY = 2 * s.pitchY;
  } else if (gaugeType == 1) {
    for (const GridScan& g : kGridScans)
      if (g.scanType == scanType) {
        s.spotColumns = g.columns;
        s.spotRows = g.rows;
        s.stepsX = s.stepsY = g.steps;
        s.spacingX = g.spaced ? 2 * s.pitchX : 0;
        s.spacingY = g.spaced ? 2 * s.pitchY : 0;
      }
  } else {
    UTL_vLogError("%d is an unrecognized gauge slide type.\n", gaugeType);
    return;
  }
  s.firstCentreX = width - s.windowPixelsX / 2 - 16;
  s.firstCentreY = height - s.windowPixelsY / 2 - 16;
  s.stepSizeX = s.stepsX > 1 ? (width - s.windowPixelsX - 32) * umPerPixel / (s.stepsX - 1) : 0;
  s.stepSizeY = s.stepsY > 1 ? (height - s.windowPixelsY - 32) * umPerPixel / (s.stepsY - 1) : 0;
  int columns = 1, rows = 1;
  if (gaugeType == 1) {
    columns = static_cast<int>((s.firstCentreX - 64) / (s.pitchX / umPerPixel));
    rows = static_cast<int>((s.firstCentreY - 64) / (s.pitchY / umPerPixel));
    // No neighbour fits (the counts may even come out negative): A alone.
    if (columns < 1 || rows < 1) columns = rows = 1;
    while (columns * rows >= GAUGE_MAX_SUBSPOTS) {
      --columns;
      --rows;
    }
    if (columns < 1 || rows < 1) columns = rows = 1;
  }
  s.subColumns = columns;
  s.subRows = rows;
  s.subCount = columns * rows;
  for (int b = 0; b < rows; ++b)
    for (int a = 0; a < columns; ++a) {
      const int l = b * columns + a;
      s.subOffsetX[l] = -a * s.pitchX;
      s.subOffsetY[l] = -b * s.pitchY;
      s.subCentreX[l] = s.firstCentreX - a * s.pitchX / umPerPixel;
      s.subCentreY[l] = s.firstCentreY - b * s.pitchY / umPerPixel;
    }
}

int CAM_iScanGauge(int camera, int width, int height, int binX, int binY, int conversion, int transformType,
                   int save, int scanType, GaugeScanSetup* setup) {
  double pixelSize = 0;
  if (!setup || !CAM_bGetPixelSize(&pixelSize)) return 0;
  GaugeScan scan(camera, width, height, binX, binY, setup, pixelSize);
  const bool completed = scan.run(conversion, transformType, save, scanType);
  const bool settled = TM_iWaitForMotors(g_AllMotorList, g_AllMotorCount, 1, 0, 1) == 0;
  if (completed && settled) return scan.saveFailed() ? 3 : 0;
  return scan.cameraFailed() ? 2 : 1;
}

void CAM_iScanGaugeCommand() {
  int camera = 0;
  camdetail::CameraCheck check{"CAM_SCANGAUGE",
                               "SYNTAX ERROR: use \"CAM_SCANGAUGE,m[,gauge_type,scan_type,conv_type]\"\n",
                               1,
                               false,
                               camdetail::kLogSyntax,
                               true,
                               false};
  double pixelSize = 0;
  if (!camdetail::checkCamera(check, &camera) || !camdetail::stageCalibrationCamera(camera, &pixelSize)) return;
  int gaugeType = 1, scanType = 1, convType = 2;
  int* optional[3] = {&gaugeType, &scanType, &convType};
  for (int i = 0; i < 3; ++i) {
    int value = 0;
    if (g_pCommand->argCount > i + 1 &&
        COM_iGetArgument(g_pCommand, i + 1, COM_ARG_INT, &value, nullptr, nullptr, 0) == 0)
      *optional[i] = value;
  }
  const QVCamInfo* info = QVCamGetInfoPtr(camera);
  const CamSetup& s = g_CamSetup[camera - 1];
  const int width = info ? (info->maxUsableCols - s.skipCols - 16) / 2 : 0;
  const int height = info ? (info->maxUsableRows - s.skipRows - 16) / 2 : 0;
  UTL_vLogInfo("Image size %d x %d (%d x %d binning).\n", width, height, 2, 2);
  if (!info || QVCamConfig(camera, &g_CamDriverBuffer, width, height, s.skipCols, s.skipRows, 2, 2, s.roiLocation,
                           static_cast<float>(s.exposure)) != 0) {
    // The command answers its error already; a camera that does not come back says so itself.
    (void)CAM_iConfigureFromSetup(camera);
    return;
  }
  GaugeScanSetup setup;
  vInitGaugeScanSetup(&setup, gaugeType, scanType, width, height, 2 * pixelSize);
  if (setup.firstCentreX < 0.001 || setup.firstCentreX > width - 2 || setup.firstCentreY < 0.001 ||
      setup.firstCentreY > height - 2) {
    UTL_vLogError("Invalid scan conditions.\n");
    // The command answers its error already; a camera that does not come back says so itself.
    (void)CAM_iConfigureFromSetup(camera);
    return;
  }
  const int result = CAM_iScanGauge(camera, width, height, 2, 2, 1, convType, 1, scanType, &setup);
  const bool configuredBack = CAM_iConfigureFromSetup(camera) == 0;
  if (result == 2) {
    char text[96];
    snprintf(text, sizeof text, "CAM_SCANGAUGE: camera %d gave no image.\n", camera);
    COM_iPostStatus(604, 3, text, 0);
    camdetail::refuse(text, true);
    return;
  }
  if (result == 3) {
    camdetail::refuse("CAM_SCANGAUGE: unable to save coordinate conversion 1.\n", true);
    return;
  }
  if (result != 0) {
    camdetail::refuse("Unable to position stage (CAM_SCANGAUGE).\n", true);
    return;
  }
  if (!configuredBack) {
    camdetail::refuse("CAM_SCANGAUGE: the camera could not be configured back from its settings.\n", true);
    return;
  }
  camdetail::succeed();
}
