#pragma once
#include <poll.h>

// The TCP command server: one listening socket, at most one client.
//
// Bytes reach the client in the order they were issued. Image chunks and confirmed messages
// are queued as descriptors of the caller's buffers (nothing is copied) in a ring of
// NET_RING_SLOTS slots and handed to the socket without blocking whenever the module runs;
// every plain send first empties that queue. A client whose connection fails is dropped
// together with the queue, and the next connection is accepted as usual.

// "Network Port" of [Microscope Configuration]; below 1 every network function returns at once.
extern int g_NetworkPort;

[[nodiscard]] int NET_iOpen();
int NET_iPoll(int* received);
[[nodiscard]] int NET_iClose(int notifyClient);
int NET_iIsConnected();
int NET_iDrainInput(int first, int second);
// One non-blocking receive: the count, 0 when disabled, not connected, the peer closed or
// the connection failed (the client is then dropped), -1 when nothing is waiting. Bytes kept
// unread (NET_vKeepUnread) come first.
int NET_iRead(char* buffer, int size);
// Copies up to size of the client's waiting bytes without taking them, those kept unread
// first: the count, 0 when none is waiting, there is no client or it has closed (which
// NET_iClientGone then reports).
int NET_iPeek(char* buffer, int size);
// Bytes of the block just read that the command reader leaves to the command (its abort behind
// its ";"): they are read and looked at before the socket's, until the next block is read,
// the input is drained or the client changes. Replaces what was kept before.
void NET_vKeepUnread(const char* bytes, int count);
// How many bytes kept unread still wait ahead of the socket's (they come first in a peek).
int NET_iKeptUnread();
// 1 when the client has closed its connection or the connection failed since the main loop
// last polled for a command (looked at without taking waiting bytes, and seen also behind
// bytes it sent before closing that nobody has read yet); a long operation takes it as the
// client's abort. 0 without a client that left, and between commands once polled.
int NET_iClientGone();
// Waits at most seconds for bytes from the client: 1 when some are waiting (or the peer has
// closed, which the next NET_iRead reports), 0 when the time ran out, there is no client or
// the connection failed.
int NET_iWaitForInput(double seconds);
// One non-blocking send: the bytes accepted, 0 when disabled or not connected, -1 when the
// send would block or failed, -2 when the connection was aborted or reset.
[[nodiscard]] int NET_iWrite(const char* data, int length);
// Sends all bytes unless the connection is lost or the budget is spent; the bytes sent. The
// budget runs while nothing moves: time in which chunks queued ahead still go out is free.
[[nodiscard]] int NET_iSendData(const char* data, int length, double budgetSeconds);
// Sends one message in the reply frame behind everything queued and waits until it has gone
// to the socket: 0 when all of it went out, else 1.
[[nodiscard]] int NET_iSendMessageConfirmed(int code, int kind, const char* text);
[[nodiscard]] int NET_iRespondToClient(int status, int kind, const char* text, int deferred);
// Whether the wait that follows a deferred reply has a motion to wait for: a filter wheel, or a
// stage motor of the pending axis group's wait, that moves (or whose status cannot be read) now.
[[nodiscard]] bool NET_bMotionAfterReply();
// Writes the reply frame of status, kind and text into out (at least 1024 bytes): "!" and
// "!!code,kind," prefixes, the closing backslash, no NUL counted; returns its length.
int NET_iBuildFrame(int status, int kind, const char* text, char* out);

// "Sending file ...": the size in decimal and a backslash, then the file's bytes. 0 when
// all of it went out, 1 on any failure (logged).
[[nodiscard]] int NET_iSendFile(const char* path);

constexpr int NET_RING_SLOTS = 3000;
// Queues a send of buffer in the next ring slot. The caller keeps the buffer unchanged and
// alive until NET_iWaitForLastChunk has returned. 1 when disabled, not connected or the ring
// could not be restarted; 0 otherwise (also after a logged send failure).
[[nodiscard]] int NET_iWriteChunk(const char* buffer, int size, int last);
// Waits until every queued chunk has gone to the socket and empties the ring: 0, or 1 when
// the ring was empty or the connection failed on the way.
[[nodiscard]] int NET_iWaitForLastChunk();
// The last ring slot used (1..2999), 0 when the ring is empty.
int NET_iGetChunkSlot();
// Hands queued chunks to the socket as far as it takes them now, without waiting, so that a
// loop that must keep its own pace lets the transfer go on meanwhile: 0 when nothing is left
// queued, 1 when bytes remain, -1 when the connection failed (logged; the queue is dropped).
[[nodiscard]] int NET_iPumpChunks();
// The send buffer asked of the socket: "Buffer Size Mb" of [Camera] in MiB, at least 8 MiB.
int NET_iGetSendBufferSize();
// "TESTSPEED": the 128-byte test pattern in sends of at most 16 bytes, then the speed reply.
void NET_vTestSpeedCommand();

// The Windows Sockets code that stands for an errno value, so the logged texts keep their
// numbers; NET_vLogWsaError logs the code's description.
int NET_iWsaError(int errnoValue);
void NET_vLogWsaError(int code);

// The sockets the main loop may wait on for input (listening socket, client); their count.
int NET_iGetPollFds(struct pollfd* fds, int max);
