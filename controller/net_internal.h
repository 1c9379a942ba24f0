#pragma once
// Shared by the two halves of the network module: the server with its plain sends (net.cpp)
// and the chunk queue with the transfers built on it (net_stream.cpp). Not for other modules.
#include <cstdint>

namespace netdetail {

constexpr int kWouldBlock = 10035;
constexpr int kAborted = 10053;
constexpr int kReset = 10054;

// The client socket while sends may go to it, else -1.
int clientFd();
// Forgets a client whose connection failed, and everything queued for it; the next
// connection is accepted as usual.
void loseClient(int wsaError);
// Whether a failed send (errno) leaves the connection unusable.
bool connectionLost(int e);

// Hands queued chunk bytes to the socket without waiting: 0 when the queue is empty, 1 when
// bytes remain (the socket takes no more for now), -1 when the connection failed (the client
// and the queue are dropped; the error code in *wsaError).
int pumpQueue(int* wsaError);
// Bytes the queue has handed to the socket so far: a waiting send sees the queue move.
uint64_t pumpedBytes();
// Forgets the queued bytes (the buffers are no longer touched); wsaError, when not 0, is
// what the next wait for the last chunk reports.
void dropQueue(int wsaError);
// Empties the ring: slot counter 0, no slot waited on. With logOpen every slot still
// waited on is logged first (closing the service).
void resetRing(bool logOpen);
void buildTestPattern();

}  // namespace netdetail
