#pragma once
#include <poll.h>

// The TCP command server: one listening socket, at most one client.

// "Network Port" of [Microscope Configuration]; below 1 every network function returns at once.
extern int g_NetworkPort;

int NET_iOpen();
int NET_iPoll(int* received);
int NET_iClose(int notifyClient);
int NET_iIsConnected();
int NET_iDrainInput(int first, int second);
// One non-blocking receive: the count, 0 when disabled, not connected or the peer closed,
// -1 when nothing is waiting or on error.
int NET_iRead(char* buffer, int size);
// One non-blocking send: the bytes accepted, 0 when disabled or not connected, -1 when the
// send would block or failed, -2 when the connection was aborted or reset.
int NET_iWrite(const char* data, int length);
// Sends all bytes unless the connection is lost or the budget is spent; the bytes sent.
int NET_iSendData(const char* data, int length, double budgetSeconds);
// Sends one message in the reply frame at once: 0 when all of it went out, else 1.
int NET_iSendMessageConfirmed(int code, int kind, const char* text);
int NET_iRespondToClient(int status, int kind, const char* text, int deferred);
// Writes the reply frame of status, kind and text into out (at least 1024 bytes): "!" and
// "!!code,kind," prefixes, the closing backslash, no NUL counted; returns its length.
int NET_iBuildFrame(int status, int kind, const char* text, char* out);

// The Windows Sockets code that stands for an errno value, so the logged texts keep their
// numbers; NET_vLogWsaError logs the code's description.
int NET_iWsaError(int errnoValue);
void NET_vLogWsaError(int code);

// The sockets the main loop may wait on for input (listening socket, client); their count.
int NET_iGetPollFds(struct pollfd* fds, int max);
