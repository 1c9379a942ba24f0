/*
 * Builds the reply to the current command and the status report for the network client. Three
 * status channels hold change flags; buildReport turns the network channel's set flags into
 * entries that ReportText appends to g_Response.text, and it clears a flag only when its entry
 * fitted, so an entry left out is reported next time. Per-command state (interruption, client
 * abort, acknowledgement, refused move) lives in file statics. COM_iRespond sends the response,
 * then COM_vResetResponse clears that state with it. COM_iPostStatus queues errors for every
 * channel, and reportErrors reports them.
 */
#include "controller/com_reply.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/utl_log.h"
#include "controller/com_command.h"
#include "controller/net.h"
#include "illumination/flt_filter.h"
#include "illumination/lamp.h"
#include "illumination/laser.h"
#include "illumination/mt_mirror.h"
#include "stage/st_stage.h"
#include "stage/tm_motor.h"

namespace {
StatusChannel s_channels[3] = {};
// The stage position each channel last reported (only the network channel's is used).
double s_reported[3][3] = {};

// The report text is sent with a closing backslash, and a frame holds at most
// COM_REPLY_LEN - 1 bytes: the text keeps one byte free for it.
constexpr size_t kReportMax = COM_REPLY_LEN - 2;

// Appends whole entries to the reply text; an entry that does not fit is left out.
class ReportText {
 public:
  // len_ starts at the text's current length, so entries go after what is already there.
  explicit ReportText(char* text) : text_(text), len_(strlen(text)) {}
  // Appends the formatted piece to the current entry.
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    // room counts the NUL: with room 10, an entry needing 12 bytes sets tooLong_, and commit then
    // drops the whole entry rather than a cut one.
    size_t room = sizeof entry_ - entryLen_;
    int n = vsnprintf(entry_ + entryLen_, room, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= room) tooLong_ = true;
    else entryLen_ += static_cast<size_t>(n);
  }
  // Ends the entry: true when it was appended, false (nothing appended) when it did not fit.
  bool commit() {
    // kReportMax keeps one byte free for the closing backslash added on sending.
    bool fits = !tooLong_ && len_ + entryLen_ <= kReportMax;
    if (fits) {
      memcpy(text_ + len_, entry_, entryLen_);
      len_ += entryLen_;
      text_[len_] = '\0';
    }
    // Reset after either outcome, so the next entry starts empty even when this one was dropped.
    entryLen_ = 0;
    tooLong_ = false;
    return fits;
  }

 private:
  char* text_;
  size_t len_;
  char entry_[COM_REPLY_LEN];
  size_t entryLen_ = 0;
  bool tooLong_ = false;
};

// Exact comparison with what the network channel last reported, so any change at all sends a
// position entry; after resetStatus the -1e35 values make the first report always send it.
bool positionsChanged(const double* now) {
  const double* last = s_reported[COM_CHANNEL_NETWORK];
  return now[0] != last[0] || now[1] != last[1] || now[2] != last[2];
}

// Lasers are numbered from 1 in the entry, from 0 in the calls.
void formatLaserEntry(int n, char* entry, size_t size) {
  snprintf(entry, size, "%s,%d,%d,%d,%d,%.2f,%d,%d;", "Z", n + 1, LASER_iGetLaserStatus(n), LASER_iIsLaserPowered(n),
           LASER_iIsLaserActive(n), LASER_dGetLaserValue(n), LASER_iGetActiveLaser(), g_ExpanderPosition);
}

// All lasers form one entry, so they are reported together or not at all, and laserChanged stays
// set when it does not fit; the entries are formatted again for the log because the buffer is
// reused.
void reportLasers(ReportText& out, StatusChannel* ch) {
  int count = LASER_iGetNumLasers();
  char entry[128];
  for (int n = 0; n < count; ++n) {
    formatLaserEntry(n, entry, sizeof entry);
    out.add("%s", entry);
  }
  if (!out.commit()) return;
  for (int n = 0; n < count; ++n) {
    formatLaserEntry(n, entry, sizeof entry);
    UTL_vLogInfo("New laser status available (%s)...\n", entry);
  }
  ch->laserChanged = 0;
}

void reportErrors(ReportText& out) {
  const StatusQueue& q = g_StatusQueues[COM_CHANNEL_NETWORK];
  // COM_iPostStatus stops adding at COM_QUEUE_LEN, so a full queue may have lost errors and is
  // reported as one fatal entry instead of its contents.
  if (q.count >= COM_QUEUE_LEN) {
    out.add("%s,%d,%s,%d", "Fatal Controller Software Error", 0, "E", 401);
  } else {
    for (int i = 0; i < q.count; ++i) out.add("%s,%d,%d,%s;", "E", q.code[i], q.kind[i], q.text[i]);
  }
  // A committed report empties the queues of all three channels and clears their errorsPending,
  // not only the network channel's.
  if (out.commit()) COM_iResetStatusQueue(1, 0);
}

// Entries are added in this fixed order, so once an early entry has filled the text, later ones
// wait for the next report.
void buildReport() {
  StatusChannel* ch = g_StatusChannels[COM_CHANNEL_NETWORK];
  g_Response.text[0] = '\0';
  ReportText out(g_Response.text);
  auto flagEntry = [&](int& flag, const char* entry) {
    if (!flag) return;
    out.add("%s", entry);
    if (out.commit()) flag = 0;
  };

  flagEntry(ch->resetNotice, "N;");
  // resetMode 1 is reported once and then moves to 2, not back to 0.
  if (ch->resetMode == 1) {
    out.add("M;");
    if (out.commit()) ch->resetMode = 2;
  }
  // Positions that could not be read now are not reported: they may be targets never reached.
  const bool read = ST_vUpdatePositions() == 0;
  double pos[3] = {g_MotorTable.x->stagePosition, g_MotorTable.y->stagePosition, g_MotorTable.z->stagePosition};
  if (read && positionsChanged(pos)) {
    out.add("%s,%.2lf,%.2lf,%.2lf;", "C", pos[0], pos[1], pos[2]);
    // The position counts as reported only when committed, so a dropped entry is sent again next
    // time.
    if (out.commit()) memcpy(s_reported[COM_CHANNEL_NETWORK], pos, sizeof pos);
  }
  if (ch->filterSetsChanged) {
    out.add("%s,%d,%d,%d;", "H", FLT_iGetActiveExSetId(), FLT_iGetActiveEmSetId(), FLT_iGetActiveEpSetId());
    if (out.commit()) ch->filterSetsChanged = 0;
  }
  if (ch->filtersChanged) {
    out.add("%s,%d,%d,%d,%d;", "F", g_MotorTable.nd->currentStop, g_MotorTable.ex->currentStop,
            g_MotorTable.em->currentStop, g_MotorTable.ep->currentStop);
    if (out.commit()) ch->filtersChanged = 0;
  }
  if (ch->mirrorChanged) {
    out.add("%s,%d;", "m", MT_iGetPosition());
    if (out.commit()) ch->mirrorChanged = 0;
  }
  flagEntry(ch->pointListChanged, "L;");
  if (ch->pointEventNumber != 0) {
    out.add("%s,%c,%d;", "I", ch->pointEventSign, ch->pointEventNumber);
    if (out.commit()) {
      ch->pointEventNumber = 0;
      ch->pointEventSign = ' ';
    }
  }
  if (ch->trailCleared) {
    out.add("W;");
    if (out.commit()) {
      ch->trailCleared = 0;
      UTL_vLogInfo("Clear trails request from the keypad...\n");
    }
  }
  if (ch->zMark1Set) {
    out.add("%s,%.3f;", "X", ch->zMark1);
    if (out.commit()) {
      ch->zMark1Set = 0;
      UTL_vLogInfo("Z1 mark request from the keypad...\n");
    }
  }
  if (ch->zMark2Set) {
    out.add("%s,%.3f;", "Y", ch->zMark2);
    if (out.commit()) {
      ch->zMark2Set = 0;
      UTL_vLogInfo("Z2 mark request from the keypad...\n");
    }
  }
  if (ch->laserChanged) reportLasers(out, ch);
  if (ch->acquireRequest) {
    out.add("A;");
    // Once reported on the network channel, the request is cleared on every channel.
    if (out.commit())
      for (StatusChannel* c : g_StatusChannels) c->acquireRequest = 0;
  }
  flagEntry(ch->displayCleared, "V;");
  if (ch->saveRequest) {
    out.add("S;");
    if (out.commit())
      for (StatusChannel* c : g_StatusChannels) c->saveRequest = 0;
  }
  if (ch->lampSwitched) {
    out.add("B");
    for (int n = 1; n <= LAMP_iGetCount(); ++n) out.add(",%d", LAMP_iIsOn(n) ? 1 : 0);
    out.add(";");
    if (out.commit()) ch->lampSwitched = 0;
  }
  if (ch->temperatureChanged) {
    out.add("%s;", "T");
    if (out.commit()) ch->temperatureChanged = 0;
  }
  if (ch->lampAgesChanged) {
    out.add("G");
    // Each age is divided by 3600 and shown with one decimal: 7200 gives ", 2.0".
    for (int n = 1; n <= LAMP_iGetCount(); ++n) out.add(", %.1f", LAMP_iGetAge(n) / 3600.0);
    out.add(";");
    if (out.commit()) ch->lampAgesChanged = 0;
  }
  if (ch->shutterToggled != 0) {
    // 1 reports ",1;", any other nonzero value ",0;".
    out.add("O%s", ch->shutterToggled == 1 ? ",1;" : ",0;");
    if (out.commit()) ch->shutterToggled = 0;
  }
  if (ch->errorsPending) reportErrors(out);
}

// Sets the flags so that the next report repeats the full state, clears the one-off requests, and
// puts the reported positions at -1e35 so that any read position differs.
void resetStatus() {
  for (int i = 0; i < 3; ++i) {
    StatusChannel* c = g_StatusChannels[i];
    c->resetNotice = c->boundariesChanged = c->filtersChanged = c->mirrorChanged = 1;
    c->pointListChanged = c->resetMode = c->lampAgesChanged = c->laserChanged = 1;
    c->acquireRequest = c->saveRequest = c->temperatureChanged = c->filterSetsChanged = 0;
    c->shutterToggled = 0;
    for (double& p : s_reported[i]) p = -1e35;
  }
}
}  // namespace

// The same starting values that COM_vResetResponse restores after each response.
ResponseRecord g_Response = {-1, 4, "", 0};
StatusChannel* g_StatusChannels[3] = {&s_channels[0], &s_channels[1], &s_channels[2]};
StatusQueue g_StatusQueues[3] = {};

namespace {
char s_interruption[COM_REPLY_LEN] = "";
bool s_interrupted = false;
bool s_clientAborted = false;
bool s_interruptedByClient = false;
bool s_moveRefused = false;
bool s_abortAcknowledged = false;
}  // namespace

void COM_vNoteAbortAcknowledged() { s_abortAcknowledged = true; }

int COM_iAbortAcknowledged() { return s_abortAcknowledged ? 1 : 0; }

void COM_vNoteMoveRefused() { s_moveRefused = true; }

int COM_iMoveRefused() { return s_moveRefused ? 1 : 0; }

// Only the first interruption of a command is kept; it records whether a client abort had been
// noted before it.
void COM_vNoteInterrupted(const char* text) {
  if (s_interrupted) return;
  s_interrupted = true;
  s_interruptedByClient = s_clientAborted;
  snprintf(s_interruption, sizeof s_interruption, "%s", text ? text : "");
}

int COM_iInterrupted() { return s_interrupted ? 1 : 0; }

void COM_vNoteClientAbort() { s_clientAborted = true; }

// Clears the interruption only when it followed a client abort, so the reply is not replaced by
// the interruption text.
void COM_vAcceptClientAbort() {
  if (s_interruptedByClient) s_interrupted = false;
}

void COM_vResetResponse() {
  s_interrupted = false;
  s_abortAcknowledged = false;
  s_clientAborted = false;
  s_interruptedByClient = false;
  s_moveRefused = false;
  g_Response.status = -1;
  g_Response.kind = 4;
  g_Response.deferred = 0;
  g_Response.text[0] = '\0';
}

// Always returns 1, so a handler can return the call directly; the text is cut to the reply size.
int COM_iRefuse(int log, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_Response.text, sizeof g_Response.text, format, ap);
  va_end(ap);
  if (log) UTL_vLogErrorLine(g_Response.text);
  return 1;
}

// Only a reply of status 0 is changed; an error reply keeps its own text.
void COM_vSettleResponse() {
  // A motor that did not get where the command sent it is never reported as done.
  if (s_interrupted && g_Response.status == 0) {
    g_Response.status = -1;
    g_Response.deferred = 0;
    snprintf(g_Response.text, sizeof g_Response.text, "%s", s_interruption);
  }
}

// A silent status returns before COM_vResetResponse, so the response and the command's state are
// kept. Other ports give 0 for the console and 1 otherwise. The log leaves out a "?" command whose
// reply text is at most one character.
int COM_iRespond(int portType) {
  if (g_Response.status == COM_STATUS_SILENT) return 0;
  COM_vSettleResponse();
  int result;
  if (portType == COM_PORT_NETWORK)
    result = NET_iRespondToClient(g_Response.status, g_Response.kind, g_Response.text, g_Response.deferred);
  else
    result = portType == COM_PORT_CONSOLE ? 0 : 1;
  if (g_LogLevel != 0 && (g_pCommand->word[0] != '?' || strlen(g_Response.text) > 1))
    UTL_vLogInfo("Response to client: %s\n", g_Response.text);
  COM_vResetResponse();
  return result;
}

// Immediate messages are sent at once and queue nothing. Otherwise every channel is flagged even
// when its queue is full and the new entry is dropped.
int COM_iPostStatus(int code, int kind, const char* text, int immediate) {
  if (!text) text = "";
  if (immediate) return NET_iSendMessageConfirmed(code, kind, text);
  for (int i = 0; i < 3; ++i) {
    g_StatusChannels[i]->errorsPending = 1;
    StatusQueue& q = g_StatusQueues[i];
    if (q.count >= COM_QUEUE_LEN) continue;
    q.code[q.count] = code;
    q.kind[q.count] = kind;
    snprintf(q.text[q.count], COM_QUEUE_TEXT_LEN, "%s", text);
    ++q.count;
  }
  return 0;
}

// Returns 0 and posts nothing when no client is connected or it has gone.
int COM_iPostSendFailure(int code, int kind, const char* text) {
  if (!NET_iIsConnected() || NET_iClientGone()) return 0;
  COM_iPostStatus(code, kind, text, 0);
  return 1;
}

int COM_iResetStatusQueue(int all, int channel) {
  for (int i = 0; i < 3; ++i) {
    if (!all && i != channel) continue;
    g_StatusQueues[i].count = 0;
    g_StatusChannels[i]->errorsPending = 0;
  }
  return 0;
}

// Input is drained before anything else. A reset only marks everything for the next report: it
// neither builds a report nor sets a status.
int COM_iReportStatusChanges(int reset, int portType) {
  if (portType != COM_PORT_NETWORK && g_LogLevel <= 1) return 1;
  NET_iDrainInput(1, 0);
  if (reset) {
    resetStatus();
    return 0;
  }
  buildReport();
  // Status 0 makes COM_iRespond send the report as the reply.
  g_Response.status = 0;
  g_Response.deferred = 0;
  return 0;
}
