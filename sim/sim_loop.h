#pragma once
// The simulator's one-threaded event loop: file descriptors watched with poll(), callbacks
// on readiness, and a stop request that may come from any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

class SimLoop {
 public:
  using Handler = std::function<void(short revents)>;

  SimLoop();
  ~SimLoop();
  SimLoop(const SimLoop&) = delete;
  SimLoop& operator=(const SimLoop&) = delete;

  // Watches fd for events (replacing an earlier watch of it); the handler may add, change
  // and remove watches, its own included.
  void watch(int fd, short events, Handler handler);
  void setEvents(int fd, short events);
  void unwatch(int fd);

  // One round: waits at most timeoutMs for readiness and runs the handlers.
  void runOnce(int timeoutMs);
  // Rounds until stop().
  void run();
  // Safe from any thread.
  void stop();
  bool stopped() const { return stop_.load(); }

 private:
  struct Watch {
    short events;
    Handler handler;
    uint64_t generation;
  };
  std::map<int, Watch> watches_;
  uint64_t nextGeneration_ = 1;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
};
