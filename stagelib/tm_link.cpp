#include "stagelib/tm_link.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/utl.h"

namespace {

// The instance whose exchange runs now: the transport's failure texts become its last error.
TmLink* g_talking = nullptr;

void keepTransportError(const char* function, const char* text) {
  // The open's own line only says that the path lookup failed; the lookup has given the
  // reason already.
  static const char kNoPath[] = "unable to get requested device path";
  if (function && strcmp(function, "USBCTL_iOpenDevice") == 0 && strncmp(text, kNoPath, sizeof kNoPath - 1) == 0)
    return;
  if (g_talking) g_talking->keepError(text);
}

void printEcho(const char* line) {
  fputs(line, stdout);
  fflush(stdout);
}

void talkThrough(TmLink* link) {
  g_talking = link;
  USBCTL_vSetReporter(keepTransportError, printEcho);
}

// Nothing but "~", or nothing at all: the controller had no value to give.
bool emptyReply(const char* reply) { return reply[0] == '\0' || (reply[0] == '~' && reply[1] == '\0'); }

}  // namespace

int TM_iDecimal(const char* text) {
  errno = 0;
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

double TM_dReal(const char* text) { return strtod(text, nullptr); }

int TM_iTruncate(double value) {
  if (value != value) return 0;
  if (value >= 2147483647.0) return INT_MAX;
  if (value <= -2147483648.0) return INT_MIN;
  return static_cast<int>(value);
}

void TM_vCommunicationError() { fputs("T3USB: error during device communication.\n", stderr); }

TmLink::TmLink(int initPauseMs) : initPauseMs_(initPauseMs) {}

TmLink::~TmLink() {
  exit();
  if (g_talking == this) g_talking = nullptr;
}

void TmLink::keepError(const char* text) { snprintf(lastError_, sizeof lastError_, "T3USB: %s", text); }

double TmLink::eprom(int channel) const {
  return channel >= 1 && channel <= kChannels ? eprom_[static_cast<size_t>(channel - 1)] : 0.0;
}

bool TmLink::validChannel(int channel) {
  if (inRange(channel) && eprom(channel) >= 1e-20) return true;
  fprintf(stderr, "Invalid stepper motor number: %d (Max Channels=%d, EPROM %.4f)\n", channel, channelCount_,
          eprom(channel));
  return false;
}

bool TmLink::format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool ok = vformat(fmt, ap);
  va_end(ap);
  return ok;
}

bool TmLink::vformat(const char* fmt, va_list ap) {
  // Room for the CR after the text.
  int n = vsnprintf(command_, sizeof command_ - 1, fmt, ap);
  if (n < 0 || n >= kCommandSize - 1) {
    command_[0] = '\0';
    fprintf(stderr, "T3USB: command too long for the %d-character command buffer.\n", kCommandSize);
    return false;
  }
  command_[n] = '\r';
  command_[n + 1] = '\0';
  return true;
}

// One exchange within the probe's short time-out, after late replies are thrown away.
int TmLink::shortExchange(const char* command, char* reply) { return transfer(command, reply, true); }

int TmLink::transfer(const char* command, char* reply, bool quick) {
  if (!device_) return -1;
  int rc;
  if (quick) {
    const int timeout = USBCTL_iGetTimeout(device_);
    USBCTL_vSetTimeout(device_, std::min(timeout, kProbeTimeoutMs));
    USBCTL_vDiscardInput(device_);
    rc = USBCTL_iSendCommand(device_, command, reply, kReadSize, echo_);
    USBCTL_vSetTimeout(device_, timeout);
  } else {
    rc = USBCTL_iSendCommand(device_, command, reply, kReadSize, echo_);
  }
  // A device that went away leaves a connection nothing will come through again.
  if (rc < 0 && USBCTL_bDeviceGone()) {
    USBCTL_vCloseDevice(device_);
    device_ = nullptr;
    hungUp_ = true;
  }
  return rc;
}

int TmLink::reopen() {
  char path[USBCTL_PATH_LEN];
  removed_ = USBCTL_iGetDevicePath(&USBCTL_GUID_TM32, 0, path) != 0;
  if (removed_) return -1;
  device_ = USBCTL_iOpenDevice(&USBCTL_GUID_TM32, 0);
  if (!device_) return -1;
  hungUp_ = false;
  // A controller that was re-created may have started afresh: checksums off and the VXA
  // commands on again, as the start-up dialogue left them.
  char reply[kReadSize + 1];
  if (transfer("ver\r", reply, true) < 0) return -1;
  if (reply[0] == '!' && reply[1] == 'S' && transfer("8,CKS,OFF\r", reply, true) < 0) return -1;
  return transfer("WNV,VXA\r", reply, true) < 0 ? -1 : 0;
}

void TmLink::noteAnswer() {
  stalled_ = false;
  removed_ = false;
}

void TmLink::noteFailure() {
  if (!stalled_) silentSince_ = UTL_dGetSeconds(0);
  stalled_ = true;
}

TmLink::State TmLink::state() const {
  if (!stalled_) return State::Answering;
  return removed_ ? State::Gone : State::Silent;
}

double TmLink::silentSeconds() const { return stalled_ ? UTL_dGetSeconds(silentSince_) : 0.0; }

int TmLink::probe() {
  if (!connected()) return -1;
  talkThrough(this);
  char reply[kReadSize + 1];
  const int rc = hungUp_ ? reopen() : transfer("ver\r", reply, true);
  if (rc < 0) {
    noteFailure();
    probeDue_ = UTL_dGetSeconds(0) + kProbeSeconds;
    return -1;
  }
  noteAnswer();
  return 0;
}

int TmLink::exchange(bool report) {
  talkThrough(this);
  skipped_ = false;
  if (!connected()) {
    if (report) TM_vCommunicationError();
    return -1;
  }
  int rc;
  if (!stalled_) {
    rc = transfer(command_, reply_, false);
  } else if (UTL_dGetSeconds(0) >= probeDue_) {
    // The exchange itself is the probe, within the probe's time-out; a connection that broke
    // is opened again first.
    rc = (hungUp_ && reopen() < 0) ? -1 : transfer(command_, reply_, true);
  } else {
    skipped_ = true;
    keepError("the controller does not answer; nothing sent.\n");
    return -1;
  }
  if (rc >= 0) {
    noteAnswer();
    return 0;
  }
  // The first exchange after a failure probes at once; a failed probe waits its turn.
  probeDue_ = stalled_ ? UTL_dGetSeconds(0) + kProbeSeconds : 0;
  noteFailure();
  if (report) TM_vCommunicationError();
  return -1;
}

int TmLink::set() {
  if (exchange() < 0) return -1;
  return accepted() ? 0 : -1;
}

bool TmLink::prepare(Test test, int channel, const char* fmt, va_list ap) {
  return (test == Test::None || validChannel(channel)) && vformat(fmt, ap);
}

int TmLink::setf(Test test, int channel, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool ready = prepare(test, channel, fmt, ap);
  va_end(ap);
  return ready ? set() : -1;
}

int TmLink::queryIntf(Test test, int channel, int* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool ready = prepare(test, channel, fmt, ap);
  va_end(ap);
  return ready ? queryInt(channel, out) : -1;
}

int TmLink::queryRealf(Test test, int channel, double* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool ready = prepare(test, channel, fmt, ap);
  va_end(ap);
  return ready ? queryReal(channel, out) : -1;
}

int TmLink::parseValue(int channel, const char** value) const {
  if (!accepted()) return -1;
  const char* comma = strchr(reply_, ',');
  if (!comma) return -2;
  if (TM_iDecimal(reply_ + 1) != channel) return -3;
  *value = comma + 1;
  return 0;
}

int TmLink::queryInt(int channel, int* out) {
  const char* value;
  int rc = exchange() < 0 ? -1 : parseValue(channel, &value);
  if (rc == 0 && out) *out = TM_iDecimal(value);
  return rc;
}

int TmLink::queryReal(int channel, double* out) {
  const char* value;
  int rc = exchange() < 0 ? -1 : parseValue(channel, &value);
  if (rc == 0 && out) *out = TM_dReal(value);
  return rc;
}

int TmLink::queryText(int channel, char* out, int size) {
  const char* value;
  int rc = exchange() < 0 ? -1 : parseValue(channel, &value);
  if (rc == 0 && out && size > 0) snprintf(out, static_cast<size_t>(size), "%s", value);
  return rc;
}

int TmLink::failStartUp(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(lastError_, sizeof lastError_, fmt, ap);
  va_end(ap);
  fputs(lastError_, stderr);
  return kInitFailed;
}

int TmLink::init() {
  if (initialized_) return 0;
  exit();  // a connection that a failed start-up left open
  talkThrough(this);
  device_ = USBCTL_iOpenDevice(&USBCTL_GUID_TM32, 0);
  if (!device_) return kInitFailed;

  // A failed exchange is reported and the dialogue goes on as if the step had passed.
  if (format("ver") && exchange() == 0 && reply_[0] == '!' && reply_[1] == 'S') {
    if (format("8,CKS,OFF") && exchange() == 0 && !accepted())
      return failStartUp("T3USB: unable to disable command checksum.\n");
  }
  if (format("WNV,VXA") && exchange() == 0 && !accepted()) return failStartUp("T3USB: failed to enable VXA commands.\n");
  if (format("INIT") && exchange() == 0 && !accepted()) return failStartUp("T3USB: error requesting tavimor init.\n");
  UTL_vSleep(initPauseMs_ / 1000.0);
  channelCount_ = kChannels;

  // After a failed exchange the tests look at what the reply buffer still holds.
  if (format("SYSINF,1") && exchange() == 0 && !accepted())
    return failStartUp("T3USB: unable to enable tavimor command set.\n");
  if (emptyReply(reply_)) return failStartUp("T3USB: invalid system information received.\n");
  if (const char* second = strchr(reply_, ',')) firmware_ = TM_dReal(second + 1);

  readVersions();
  initialized_ = 1;
  return 0;
}

void TmLink::readVersions() {
  for (int channel = 1; channel <= kChannels; ++channel) {
    double& entry = eprom_[static_cast<size_t>(channel - 1)];
    entry = -1.0;
    if (!format("RVER,%d", channel) || exchange() < 0) continue;
    if (!accepted()) {
      fprintf(stderr, "T3USB: error requesting channel %d EPROM version.\n", channel);
      continue;
    }
    if (emptyReply(reply_)) {
      fprintf(stderr, "T3USB: unable to retrieve channel %d EPROM version.\n", channel);
      continue;
    }
    const char* value;
    if (parseValue(channel, &value) == 0) entry = TM_dReal(value);  // others are passed over
  }
}

void TmLink::exit() {
  if (device_) USBCTL_vCloseDevice(device_);
  device_ = nullptr;
  stalled_ = skipped_ = hungUp_ = removed_ = false;
  initialized_ = 0;
  channelCount_ = 0;
}
