// "CAM_SCANSAMR": sequences of one activation pulse through a shutter, each followed by up to
// five reporter channels with their own excitation, filters, exposure, shutters and number of
// images, streamed to the client between the start marker and "E".
#include <cstdint>
#include <climits>
#include <set>

#include "common/utl.h"
#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/com_longop.h"
#include "controller/com_reply.h"
#include "illumination/flt_filter.h"
#include "illumination/laser.h"
#include "illumination/ps_photosensor.h"
#include "illumination/sh_shutter.h"
#include "imaging/cam.h"
#include "imaging/cam_activation.h"
#include "imaging/cam_scan.h"
#include "imaging/sfio.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

using namespace activation;

namespace {

constexpr int kMinArgs = 15;
constexpr int kMaxChannels = 5;
constexpr int kChannelArgs = 6;
constexpr int kFirstChannelArg = 11;

struct Channel {
  int excitation = 0, em = 0, nd = 0, mask = 0, images = 0;
  double exposure = 0;
  Source source;
};

struct Request {
  int camera = 0;
  FocusPlan focus;
  int sequences = 0;
  int activation = 0;
  Source activationSource;
  int activationNd = 0;
  double pulse = 0;
  int activationMask = 0;
  int channelCount = 0;
  Channel channels[kMaxChannels];
  int imagesPerSequence = 0;
};

bool readChannel(int camera, int k, Channel* c) {
  const int p = kFirstChannelArg + kChannelArgs * k;
  if (!readInt(p, &c->excitation, "SCANSAMR: Unable to determine reporter channel %d excitation ID.\n", k) ||
      !readInt(p + 1, &c->em, "SCANSAMR: Unable to determine reporter channel %d emission ID.\n", k))
    return false;
  if (!filterOnWheel(g_MotorTable.em, c->em))
    return refuse("SCANSAMR: Requested reporter channel %d EM filter %d is invalid.\n", k, c->em);
  if (!readInt(p + 2, &c->nd, "SCANSAMR: Unable to determine reporter channel %d neutral density ID.\n", k))
    return false;
  if (!filterOnWheel(g_MotorTable.nd, c->nd))
    return refuse("SCANSAMR: Requested reporter channel %d ND filter %d is invalid.\n", k, c->nd);
  if (!readDouble(p + 3, &c->exposure, "SCANSAMR: Unable to determine activation event %d duration.\n", k) ||
      !exposureInRange(camera, &c->exposure, "SCANSAMR", "SCANSAMR: reporter channel %d exposure too long.\n", k) ||
      !readInt(p + 4, &c->mask, "SCANSAMR: Unable to determine reporter channel %d shutter mask.\n", k) ||
      !readInt(p + 5, &c->images, "SCANSAMR: Unable to determine reporter channel %d number of images.\n", k))
    return false;
  // Every channel takes at least one image: the slots are sized by the images of a sequence.
  if (c->images < 1) return refuse("SCANSAMR: Unable to determine reporter channel %d number of images.\n", k);
  if (!decodeSource(c->excitation, &c->source))
    return refuse("SCANSAMR: requested reporter %d EX source is invalid (%d).\n", k, c->excitation);
  if (!c->source.isLaser()) return true;
  if (!SH_iLaserShutterInMask(c->mask))
    return refuse("SCANSAMR: requested reporter %d shutter mask mismatched for laser imaging (%d).\n", k, c->mask);
  if (!laserReady(c->source.laser))
    return refuse("SCANSAMR: requested activation laser %d is not at ready status.\n", c->source.laser + 1);
  return true;
}

// The checks in the order the client learns of them; false with the refusal as the reply.
bool readRequest(Request* q) {
  const int count = g_pCommand->argCount;
  if (count < kMinArgs) return refuse("SCANSAMR: Syntax error, not enough arguments (%d,%d).\n", count, kMinArgs);
  const char* cameraText = "SCANSAMR: Unable to determine the requested camera ID.\n";
  if (!readInt(0, &q->camera, cameraText)) return false;
  if (!cameraUsable(q->camera)) return refuse("%s", cameraText);
  if (!readInt(1, &q->focus.frequency, "SCANSAMR: Unable to determine the requested focus frequency.\n")) return false;
  if (q->focus.active() && !SFIO_iIsOpen())
    return refuse("SCANSAMR: Sharpwell Focus has not been configured for this system.\n");
  if (!readDouble(2, &q->focus.dof, "SCANSAMR: Unable to retrieve the objective depth of field.\n") ||
      !readDouble(3, &q->focus.threshold, "SCANSAMR: Unable to determine the requested focus move threshold.\n") ||
      !readInt(4, &q->focus.maxIterations, "SCANSAMR: Unable to determine the requested focus maximum iterations.\n"))
    return false;
  const char* sequencesText = "SCANSAMR: Unable to determine the requested number of activation sequences.\n";
  if (!readInt(5, &q->sequences, sequencesText)) return false;
  if (q->sequences < 1) return refuse("%s", sequencesText);
  if (!readInt(6, &q->activation, "SCANSAMR: Unable to determine the requested activation EX source.\n") ||
      !readInt(7, &q->activationNd, "SCANSAMR: Unable to determine the requested activation ND filter ID.\n"))
    return false;
  if (!filterOnWheel(g_MotorTable.nd, q->activationNd))
    return refuse("SCANSAMR: Requested report image ND filter %d is invalid.\n", q->activationNd);
  const char* channelsText = "SCANSAMR: Unable to determine the requested number of reporter channels.\n";
  if (!readDouble(8, &q->pulse, "SCANSAMR: Unable to determine the requested activation pulse duration.\n"))
    return false;
  if (!readInt(9, &q->activationMask, "SCANSAMR: Unable to determine the requested activation shutter mask.\n") ||
      !readInt(10, &q->channelCount, channelsText))
    return false;
  if (q->channelCount > kMaxChannels)
    return refuse("SCANSAMR: The requested number of reporter channels %d exceeds the maximum %d.\n", q->channelCount,
                  kMaxChannels);
  if (q->channelCount < 1) return refuse("%s", channelsText);

  std::set<int> lasers;
  for (int k = 0; k < q->channelCount; ++k) {
    Channel& c = q->channels[k];
    if (!readChannel(q->camera, k, &c)) return false;
    // The image counts are summed and multiplied into the scan's total: it must stay a count.
    if (c.images > INT_MAX - q->imagesPerSequence)
      return refuse("SCANSAMR: Unable to determine reporter channel %d number of images.\n", k);
    q->imagesPerSequence += c.images;
    if (c.source.isLaser()) lasers.insert(c.source.laser);
  }
  if (q->sequences > INT_MAX / q->imagesPerSequence) return refuse("%s", sequencesText);
  Source& a = q->activationSource;
  if (!decodeSource(q->activation, &a))
    return refuse("SCANSAMR: requested activation EX source is invalid (%d).\n", q->activation);
  if (a.isLaser()) {
    if (!laserReady(a.laser))
      return refuse("SCANSAMR: requested activation laser %d is not at ready status.\n", a.laser + 1);
    if (!SH_iLaserShutterInMask(q->activationMask))
      return refuse("SCANSAMR: requested imaging shutter mask mismatched for laser imaging (%d).\n",
                    q->activationMask);
    lasers.insert(a.laser);
  }
  if (lasers.size() > 1 && !LASER_iIsUsbChassis())
    return refuse("SCANSAMR: configured laser model does not support concurrent lasers.\n");
  return true;
}

// The IO board paces the channels: each channel's exposure, repeated for its images.
bool startTriggered(const Request& q, int total) {
  double exposures[kMaxChannels];
  int counts[kMaxChannels];
  for (int k = 0; k < q.channelCount; ++k) {
    exposures[k] = q.channels[k].exposure;
    counts[k] = q.channels[k].images;
  }
  TriggeredSequence t;
  t.camera = q.camera;
  t.images = total;
  t.events = q.channelCount;
  t.exposures = exposures;
  t.pattern = 3;
  t.repeatsPerEvent = counts;
  t.noSweep = g_CamAvailable[q.camera - 1] == kNoSweepCameraType;
  return startTriggeredSequence("SCANSAMR", t);
}

// The sequences: false when they stopped early (a failure, with its text, or an abort).
bool runSequences(const Request& q, ImageSlots& slots, ScanFailure* failure) {
  for (int s = 0; s < q.sequences; ++s) {
    // A wheel, laser or shutter that fails ends the scan with its error, the light off.
    if (!selectSource(q.activationSource, failure) || !moveNd(q.activationNd, failure) || !waitForOptics(failure) ||
        !setAndOpenShutters(q.activationMask, "activation", failure))
      return false;
    // The client's "X" (acknowledged), its leaving and a close request end the pulse.
    const bool cut = COM_iPause(q.pulse, 1) != 0;
    if (!CAM_bCloseActiveShutters(failure)) return false;
    if (cut || !maintainFocus("SCANSAMR", q.focus, s)) return false;

    for (int k = 0; k < q.channelCount; ++k) {
      const Channel& c = q.channels[k];
      if (!selectSource(c.source, failure) ||
          (g_MotorTable.em && !CAM_bMoveScanWheel(g_MotorTable.em, c.em, failure)) || !moveNd(c.nd, failure))
        return false;
      // Images of another exposure than the channel's would be taken for its own.
      if (QVCamSetExp(q.camera, &g_CamDriverBuffer, static_cast<float>(c.exposure), 0) != 0) {
        failure->setCamera("SCANSAMR: camera %d did not take the exposure time.\n", q.camera);
        return false;
      }
      g_CamSetup[q.camera - 1].exposure = c.exposure;
      if (!waitForOptics(failure) || !setAndOpenShutters(c.mask, "reporter", failure)) return false;
      bool taken = true;
      // A channel may take thousands of images: the client's abort is heard between them.
      for (int i = 0; i < c.images && taken; ++i)
        taken = (i == 0 || !COM_iCheckAbort()) &&
                takeImage(q.camera, c.exposure, slots, false, "SCANSAMR: error during image exposure (%d,%d,%d).\n",
                          "SCANSAMR: camera time-out during image exposure (%d,%d,%d).\n", s, k, i, failure);
      if (!CAM_bCloseActiveShutters(failure) || !taken || COM_iCheckAbort()) return false;
    }
  }
  return true;
}

}  // namespace

int CAM_iScanSAMRCommand() {
  Request q;
  if (!readRequest(&q)) return -1;
  const int total = q.sequences * q.imagesPerSequence;
  UTL_vLogInfo("SCANSAMR: total number of requested images is %d.\n", total);

  ScanEnd end(q.camera, "SCANSAMR");
  if (g_CameraControlModel == 1) {
    g_CamAcqMode = 3;
    // A start refused after the camera took its trigger mode leaves a sequence to stop.
    end.triggered();
    if (!startTriggered(q, total)) return -1;
  }
  // A wheel or laser that refuses the activation ends the scan through its error end.
  const bool selected =
      selectSource(q.activationSource, &end.failure()) && moveNd(q.activationNd, &end.failure());
  if (end.restore().saveShutterMask() != 0) {
    refuse("SCANSAMR: unable to retrieve current shutter flags.\n");
    return -1;
  }
  if (!end.restore().selectReadout(q.camera, 3)) {
    refuse("SCANSAMR: camera %d did not take the scan's readout set-up.\n", q.camera);
    return -1;
  }

  // Whole sequences in the slots, as many as the camera's buffer holds.
  const CamSetup& setup = g_CamSetup[q.camera - 1];
  const size_t framePixels = static_cast<size_t>(setup.imageCols) * static_cast<size_t>(setup.imageRows);
  const uint64_t sequenceBytes = static_cast<uint64_t>(framePixels) * static_cast<uint64_t>(q.imagesPerSequence) * 2;
  const int sets = CAM_iSlotSets(setup.bufferSizeMb, sequenceBytes, q.sequences);
  if (sets < 1) {
    refuse("SCANSAMR: the camera buffer (%dMb) is too small to support at least one sequence of images (%dMb).\n",
           setup.bufferSizeMb, static_cast<int>(sequenceBytes / 1048576));
    return -1;
  }
  ImageSlots slots;
  if (!slots.allocateSets(sets, q.imagesPerSequence, framePixels)) {
    refuse("SCANSAMR ERROR: insufficient memory for image buffers.\n");
    return -1;
  }
  if (!setFocusPoint("SCANSAMR", q.focus)) return -1;

  COM_iSendStartMarker();
  bool setUp = selected;
  CAM_vLinkCameraTriggers(false);
  if (setUp && (PS_iEnableTriggers(1) != 0 || PS_iStartSamplingIfMic(1) != 0)) {
    end.failure().set("SCANSAMR: the photosensor could not be armed.\n");
    setUp = false;
  }
  ScanPriority priority;
  // A camera whose sequence did not start gives no image: the scan ends with that error.
  const bool grabbing = g_CameraControlModel != 1 || QVCamStartImageGrabSequence(q.camera) == 0;
  if (!grabbing) end.failure().setCamera("SCANSAMR: camera %d did not start its image sequence.\n", q.camera);
  const bool completed = setUp && grabbing && runSequences(q, slots, &end.failure());

  // After the end marker: a camera that gave no image or a shutter that would not close
  // answers its error, and so does a run stopped with a text (the focus maintenance); an
  // abort answers success.
  end.finish();
  if (end.failure().failed()) {
    end.failure().reply();
  } else {
    g_Response.status = completed || g_Response.text[0] == '\0' ? 0 : -1;
    g_Response.deferred = 0;
  }
  CAM_vSendScanEnd();
  return g_Response.status == 0 ? 0 : -1;
}
