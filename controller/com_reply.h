#pragma once

// The reply of the current command, the three status channels with their message queues,
// and the "?" status report.

constexpr int COM_REPLY_LEN = 1024;
constexpr int COM_QUEUE_LEN = 4;
constexpr int COM_QUEUE_TEXT_LEN = 80;

// Reply statuses besides 0 (success), -1 (error) and the numbered replies.
constexpr int COM_STATUS_SILENT = -2;

struct ResponseRecord {
  int status;
  int kind;
  char text[COM_REPLY_LEN];
  int deferred;
};
extern ResponseRecord g_Response;

struct StatusChannel {
  int resetNotice;
  int boundariesChanged;
  int filtersChanged;
  int mirrorChanged;
  int pointListChanged;
  int pointEventNumber;
  char pointEventSign;
  int acquireRequest;
  int saveRequest;
  int displayCleared;
  int resetMode;
  int lampSwitched;
  int errorsPending;
  int temperatureChanged;
  int lampAgesChanged;
  int trailCleared;
  int laserChanged;
  int filterSetsChanged;
  int shutterToggled;
  int zMark1Set;
  int zMark2Set;
  double zMark1;
  double zMark2;
};

struct StatusQueue {
  int count;
  int code[COM_QUEUE_LEN];
  int kind[COM_QUEUE_LEN];
  char text[COM_QUEUE_LEN][COM_QUEUE_TEXT_LEN];
};

constexpr int COM_CHANNEL_DISPLAY = 0;
constexpr int COM_CHANNEL_NETWORK = 2;
extern StatusChannel* g_StatusChannels[3];
extern StatusQueue g_StatusQueues[3];

// Status -1, kind 4, empty text, not deferred; the command is no longer interrupted.
void COM_vResetResponse();
// A device wait of the current command ended before its device did (the client's abort, the
// client leaving, a close request, a stage controller that stopped answering): a success
// reply becomes an error with this text (the first one noted), whatever the command sets
// later, and the abort checks of long operations report an abort for the rest of the
// command. Cleared with the reply.
void COM_vNoteInterrupted(const char* text);
int COM_iInterrupted();
// A wait of the command ended on the client's abort or its leaving (COM_iCheckWaitAbort).
void COM_vNoteClientAbort();
// For a command whose abort is a success (an aborted focus-board sweep): an interruption that
// the client's abort caused no longer turns its reply into an error; any other (a stage
// controller that stopped answering, a close request) still does.
void COM_vAcceptClientAbort();
// The reply as it goes out: a success of an interrupted command made its error (COM_iRespond
// does this first).
void COM_vSettleResponse();
// A move of the current command was refused before anything was sent (its target lies
// beyond a motor's travel): the command answers its error, but no device failed, so nothing
// shuts the controller down for it. Cleared with the reply.
void COM_vNoteMoveRefused();
int COM_iMoveRefused();
// The abort acknowledgement went to the client during the current command: a later "X" of
// the same command is taken without another one. Cleared with the reply.
void COM_vNoteAbortAcknowledged();
[[nodiscard]] int COM_iAbortAcknowledged();
// A refused command: formats the reply text (the status stays as it is, normally the error
// status) and writes it to the error log too when log is nonzero; returns 1.
int COM_iRefuse(int log, const char* format, ...) __attribute__((format(printf, 2, 3)));
int COM_iRespond(int portType);
int COM_iPostStatus(int code, int kind, const char* text, int immediate);
// Queues the failure of a send to the client as COM_iPostStatus does, but only while the
// client is still there: a client that has left (or none at all) is no fault of the
// controller, and the failures of every send after it would only fill the queue (the
// next client's report would read as a fatal software error). 1 when queued, else 0.
int COM_iPostSendFailure(int code, int kind, const char* text);
int COM_iResetStatusQueue(int all, int channel);
int COM_iReportStatusChanges(int reset, int portType);
