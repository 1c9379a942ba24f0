#pragma once
// CPU time of a running process, from /proc. Header-only, for the benchmarks.
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace rktest {

// User and system CPU seconds the process has used so far (0 when it cannot be read).
inline double cpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < stat.size()) {
    size_t next = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, next - pos));
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  // utime and stime are fields 14 and 15 of the line (11 and 12 after the name).
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the process's main thread so far, to the nanosecond (/proc/<pid>/schedstat);
// 0 when it cannot be read.
inline double mainThreadCpuSeconds(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/schedstat");
  return stat.empty() ? 0 : std::stod(stat) / 1e9;
}

// How often the process's main thread has gone to sleep of its own accord so far (its
// voluntary context switches: one per wait that found nothing ready); -1 when unreadable.
inline long voluntarySwitches(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const std::string key = "\nvoluntary_ctxt_switches:";
  size_t at = status.find(key);
  return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size()));
}

}  // namespace rktest
