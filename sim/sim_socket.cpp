/*
 * Opens listening Unix sockets at a path. A socket file already there is replaced only when a test
 * connect to it is refused, so a second simulator on a live path fails instead of taking it over.
 */
#include "sim/sim_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// True when a socket file at path is left over: nobody accepts on it.
bool isStale(const sockaddr_un& addr, int type) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Only ECONNREFUSED marks the file as stale. A failed socket() or any other connect error counts
  // as in use.
  bool stale = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  close(fd);
  return stale;
}

}  // namespace

int SIM_iListen(const std::filesystem::path& path, int type, std::string& error) {
  sockaddr_un addr;
  if (!SIM_bUnixAddress(path, &addr)) {
    error = "socket path too long: " + path.string();
    return -1;
  }
  struct stat st;
  // lstat does not follow a symlink at the path, so a link counts as "any other file" and is kept.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || !isStale(addr, type)) {
      error = path.string() + " is in use";
      return -1;
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Backlog of 8. strerror reports errno from whichever of socket, bind or listen failed first.
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    error = "cannot listen on " + path.string() + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}
