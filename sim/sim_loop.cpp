/*
 * Runs the poll loop. Each round polls an eventfd used for wake-ups together with every watched
 * descriptor, then calls the handler of each ready one. Every watch carries a generation number,
 * so readiness seen before a handler replaced or removed a watch never reaches the new handler.
 */
#include "sim/sim_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

SimLoop::SimLoop() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SimLoop::~SimLoop() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void SimLoop::watch(int fd, short events, Handler handler) {
  watches_[fd] = Watch{events, std::move(handler), nextGeneration_++};
}

void SimLoop::setEvents(int fd, short events) {
  auto it = watches_.find(fd);
  if (it != watches_.end()) it->second.events = events;
}

void SimLoop::unwatch(int fd) { watches_.erase(fd); }

void SimLoop::runOnce(int timeoutMs) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> generations;
  fds.push_back({wakeFd_, POLLIN, 0});
  generations.push_back(0);
  for (const auto& [fd, w] : watches_) {
    fds.push_back({fd, w.events, 0});
    generations.push_back(w.generation);
  }
  int n = poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return;
  if (fds[0].revents) {
    uint64_t count;
    // Drains the eventfd, so the same wake-up does not make the next poll return at once.
    while (read(wakeFd_, &count, sizeof count) > 0) {
    }
  }
  // Index 0 is the eventfd. The remaining handlers are skipped once stop() has been called.
  for (size_t i = 1; i < fds.size() && !stopped(); ++i) {
    if (!fds[i].revents) continue;
    // A handler that ran earlier in this round may have removed or replaced this watch.
    auto it = watches_.find(fds[i].fd);
    if (it == watches_.end() || it->second.generation != generations[i]) continue;
    // Copied so that unwatching destroys the map's copy rather than the handler that is running.
    Handler handler = it->second.handler;  // the handler may unwatch itself
    handler(fds[i].revents);
  }
}

void SimLoop::run() {
  while (!stopped()) runOnce(-1);
}

void SimLoop::stop() {
  stop_.store(true);
  uint64_t one = 1;
  // Wakes a poll blocked with timeout -1 so that run sees the flag.
  ssize_t written = write(wakeFd_, &one, sizeof one);
  (void)written;
}
