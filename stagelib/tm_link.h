#pragma once
// The library's connection to the stage motor controller: its state, the one command and
// one reply of each exchange, the reply grammar, the channel test and the start-up
// dialogue. The exports work on one process-wide instance; tests make their own.
#include <array>
#include <cstdarg>

#include "common/usbctl.h"

class TmLink {
 public:
  static constexpr int kChannels = 15;
  static constexpr int kCommandSize = 128;  // text, CR and NUL
  static constexpr int kReplySize = 512;
  static constexpr int kReadSize = 128;  // the most one reply transfer may hold
  static constexpr int kUnitsSize = 10;
  static constexpr int kErrorSize = 256;
  static constexpr int kInitFailed = 666;
  static constexpr int kDefaultInitPauseMs = 4000;

  // initPauseMs: how long the controller is given after "INIT".
  explicit TmLink(int initPauseMs = kDefaultInitPauseMs);
  ~TmLink();
  TmLink(const TmLink&) = delete;
  TmLink& operator=(const TmLink&) = delete;

  // Opens the controller and runs the start-up dialogue: 0 or kInitFailed.
  [[nodiscard]] int init();
  // Releases the connection (one that a failed start-up left open too); every channel is
  // invalid afterwards.
  void exit();

  // The channel test: 1..channel count with an EPROM version; otherwise false after
  // "Invalid stepper motor number: ..." on standard error.
  [[nodiscard]] bool validChannel(int channel);
  bool inRange(int channel) const { return channel >= 1 && channel <= channelCount_; }

  // Formats the command and appends CR; false after a message when it does not fit the
  // command buffer (nothing is sent then).
  [[nodiscard]] bool format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // An empty command: the next exchange writes nothing and only reads.
  void clearCommand() { command_[0] = '\0'; }
  // One exchange of the formatted command: 0, or -1 when it failed (no connection, or the
  // transport's error), after the communication message when report is set.
  //
  // A controller that stops answering must not hold every caller for a whole time-out: after
  // a failed exchange the next one is a probe (sent within a short time-out, after any late
  // replies are thrown away); after a failed probe the exchanges fail at once without traffic
  // (silent() is then true) until the next probe, kProbeSeconds later, answers.
  [[nodiscard]] int exchange(bool report = true);
  // "ver" within the probe's time-out, whenever asked: 0 when the controller answers (it is
  // then taken as answering again), -1 otherwise. Tells a channel that does not answer from
  // a controller that answers nothing.
  [[nodiscard]] int probe();
  static constexpr double kProbeSeconds = 2;
  static constexpr int kProbeTimeoutMs = 500;
  // True when the latest exchange was skipped because the controller has not answered since
  // an exchange failed: nothing was sent, so the failure says nothing about the channel.
  bool silent() const { return skipped_; }
  // The controller as the link last found it: answering; silent (no answer since an exchange
  // failed); or gone (its connection broke and no device was there to open again). A broken
  // connection is opened again by the next probe, so a controller that the system has
  // re-created is taken up again.
  enum class State { Answering = 0, Silent = 1, Gone = 2 };
  [[nodiscard]] State state() const;
  // Seconds since the first failed exchange while the controller has not answered since; 0
  // while it answers.
  [[nodiscard]] double silentSeconds() const;
  bool accepted() const { return reply_[0] == '~'; }
  // A set command: exchange, then 0 for "~" and -1 otherwise.
  [[nodiscard]] int set();

  // One command of an export: the channel test when test says so (-1 without traffic when
  // it fails), the command formatted, then the exchange and its interpretation as a set
  // command or as a query whose value is stored through out (when not NULL).
  enum class Test { None, Channel };
  [[nodiscard]] int setf(Test test, int channel, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  [[nodiscard]] int queryIntf(Test test, int channel, int* out, const char* fmt, ...) __attribute__((format(printf, 5, 6)));
  [[nodiscard]] int queryRealf(Test test, int channel, double* out, const char* fmt, ...) __attribute__((format(printf, 5, 6)));

  // The query interpretation of the reply: 0 with *value at the text after the first comma,
  // -1 (refused), -2 (no comma) or -3 (another channel echoed).
  [[nodiscard]] int parseValue(int channel, const char** value) const;
  // A query: exchange and interpretation; the value converted and stored when out is not
  // NULL.
  [[nodiscard]] int queryInt(int channel, int* out);
  [[nodiscard]] int queryReal(int channel, double* out);
  // The text cut to size - 1 characters.
  [[nodiscard]] int queryText(int channel, char* out, int size);

  const char* reply() const { return reply_; }
  char* replyBuffer() { return reply_; }
  char* units() { return units_; }
  // A connection that broke is still held: the next probe opens the device again.
  bool connected() const { return device_ != nullptr || hungUp_; }
  int channelCount() const { return channelCount_; }
  // The channel's EPROM version; 0.0 outside 1..15.
  double eprom(int channel) const;
  double firmware() const { return firmware_; }
  int initialized() const { return initialized_; }
  void setInitialized(int value) { initialized_ = value; }
  void setEcho(int on) { echo_ = on; }
  void setComm(int port, int baud) {
    port_ = port;
    baud_ = baud;
  }
  const char* lastError() const { return lastError_; }

  // Transport reports while this instance talks.
  void keepError(const char* text);

 private:
  // A refused step of the dialogue: the text on standard error and as the last error.
  [[nodiscard]] int failStartUp(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  [[nodiscard]] bool vformat(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
  // The channel test (when asked for) and the command: false when either fails.
  [[nodiscard]] bool prepare(Test test, int channel, const char* fmt, va_list ap) __attribute__((format(printf, 4, 0)));
  void readVersions();
  [[nodiscard]] int shortExchange(const char* command, char* reply);
  // One transfer pair on the device; a connection found broken is released (hungUp_).
  [[nodiscard]] int transfer(const char* command, char* reply, bool quick);
  // Opens the device again after its connection broke and brings the controller back to the
  // dialogue's settings: 0 when it answers.
  [[nodiscard]] int reopen();
  void noteAnswer();
  void noteFailure();

  UsbDevice* device_ = nullptr;
  int initPauseMs_;
  char command_[kCommandSize] = {};
  char reply_[kReplySize] = {};
  int echo_ = 0;
  int channelCount_ = 0;
  int initialized_ = 0;
  std::array<double, kChannels> eprom_{};
  double firmware_ = 0.0;
  int port_ = -1;
  int baud_ = 9600;
  char units_[kUnitsSize] = {};
  char lastError_[kErrorSize] = {};
  bool stalled_ = false;   // an exchange failed and none has answered since
  bool skipped_ = false;   // the latest exchange was not attempted because of that
  double probeDue_ = 0;    // UTL_dGetSeconds(0) from which the next probe may run
  double silentSince_ = 0;  // UTL_dGetSeconds(0) of the first failure while stalled_
  bool hungUp_ = false;     // the connection broke: device_ released, to be opened again
  bool removed_ = false;    // the latest attempt to open it again found no device
};

// Number conversions of reply texts, C locale: the leading integer (as "%d" reads it, 0
// when there is none, held to the int range), the leading real (0.0 when there is none).
int TM_iDecimal(const char* text);
double TM_dReal(const char* text);
// A real truncated toward zero into the int range (NaN gives 0).
int TM_iTruncate(double value);

// The communication message, on standard error.
void TM_vCommunicationError();
