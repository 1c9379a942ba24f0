#pragma once
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <string>

// The address of a Unix socket file; false when the path does not fit. Header-only, so
// that test fixtures reach the simulator's sockets the same way.
inline bool SIM_bUnixAddress(const std::filesystem::path& path, sockaddr_un* addr) {
  const std::string& p = path.native();
  if (p.size() >= sizeof addr->sun_path) return false;
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, p.data(), p.size());
  return true;
}

// A non-blocking Unix socket of the type (SOCK_SEQPACKET, SOCK_STREAM) listening at path. A
// socket file that nobody serves any more (left by a run that was killed) is replaced; a
// live one or any other file is not. -1 with the reason in error.
int SIM_iListen(const std::filesystem::path& path, int type, std::string& error);
