// Commands of the harness's own tests (tests/fuzz/check_harness_rows.py): each misbehaves as a
// faulty controller would, so that a row can show the harness reporting it. The fuzz target
// itself never serves them.
#include <strings.h>

#include <cstdlib>

#include "common/utl.h"
#include "controller/com_command.h"
#include "controller/com_reply.h"
#include "imaging/cam.h"
#include "qvcam/qvcam.h"
#include "stage/tm_motor.h"

namespace {

int argumentOr(const CommandRecord* r, int i, int fallback) { return i < r->argCount ? atoi(r->args[i]) : fallback; }

void answerSuccess() {
  g_Response.status = 0;
  g_Response.text[0] = '\0';
}

}  // namespace

bool FUZZ_bServeOwnCommand(CommandRecord* r, int* result) {
  if (strcasecmp(r->word, "CAM_ROW_UNCHECKED") == 0) {
    // Sets the camera's exposure and takes an image, and answers success whatever the camera
    // answered: a failure that is not retried becomes a success.
    const int camera = argumentOr(r, 0, 3);
    (void)QVCamSetExp(camera, &g_CamDriverBuffer, 0.02f, 0);       // the fault under test
    (void)QVCamExpose(camera, &g_CamDriverBuffer, 0);               // as above
    (void)CAM_iWaitForExposure(camera, 0.02, 1);                    // as above
    answerSuccess();
    *result = 0;
    return true;
  }
  if (strcasecmp(r->word, "CAM_ROW_TOLD") == 0) {
    // As CAM_ROW_UNCHECKED, but a failed exposure setting is told to the client as a camera
    // error in the status queue, as a scan tells a camera it could not configure back.
    const int camera = argumentOr(r, 0, 3);
    if (QVCamSetExp(camera, &g_CamDriverBuffer, 0.02f, 0) != 0)
      COM_iPostStatus(604, 3, "Camera 3 could not be configured back from its settings.\n", 0);
    answerSuccess();
    *result = 0;
    return true;
  }
  if (strcasecmp(r->word, "CAM_ROW_DEAF") == 0) {
    // Works on its camera for so many scripted seconds and never looks for the client's "X": the
    // deafness is the fault the row shows. The harness's clock is scripted, so the sleeps cost
    // no real time and the row does not wait on the machine.
    const int seconds = argumentOr(r, 1, 120);
    for (int s = 0; s < seconds; ++s) UTL_vSleep(1);
    answerSuccess();
    *result = 0;
    return true;
  }
  if (strcasecmp(r->word, "STAGE_ROW_SHIFT") == 0) {
    // Records a stage axis (0 X, 1 Y, 2 Z) so many units from where it stands, as a controller
    // that lost count of it would, and answers success.
    MotorRecord* const axes[] = {g_MotorTable.x, g_MotorTable.y, g_MotorTable.z};
    const int axis = argumentOr(r, 0, 0);
    if (axis >= 0 && axis < 3 && axes[axis] && r->argCount > 1) axes[axis]->position += atof(r->args[1]);
    answerSuccess();
    *result = 0;
    return true;
  }
  return false;
}
