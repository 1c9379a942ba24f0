// The system utilities that act on processes: the priority of the working thread and the
// archiver behind the backup download.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"

extern char** environ;

namespace {

// Runs program with its argument vector in folder and waits for it: its exit status, or
// -1 when it could not be started (logged). Its input is empty; its signals start at their
// defaults, unblocked, whatever this process does with them.
int runProgram(const std::vector<std::string>& args, const std::string& folder) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    UTL_vLogError("Unable to start %s (%s).\n", args[0].c_str(), strerror(rc));
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int UTL_iSetPriority(int level) {
  int niceValue;
  switch (level) {
    case 10: niceValue = 5; break;
    case 50: niceValue = 0; break;
    case 80: niceValue = -10; break;
    case 100: niceValue = -20; break;
    default:
      UTL_vLogError("Invalid priority level. No fall-back available.\n");
      return 1;
  }
  // On Linux the priority of a thread id is that thread's own.
  auto tid = static_cast<id_t>(gettid());
  int result = 0;
  errno = 0;
  if (getpriority(PRIO_PROCESS, tid) == -1 && errno != 0) {
    UTL_vLogError("Error %d getting current thread priority.\n", errno);
    result = -1;
  }
  if (setpriority(PRIO_PROCESS, tid, niceValue) != 0) {
    int e = errno;
    bool refused = e == EACCES || e == EPERM;
    // Unprivileged, every raise is refused: the operator hears of it once, the log every time.
    static bool told = false;
    if (!refused || !told) UTL_vLogError("Error %d setting thread priority to %d.\n", e, niceValue);
    else UTL_vLogWriteF(0, "Error %d setting thread priority to %d.\n", e, niceValue);
    told = told || refused;
    if (!refused) return 1;
  }
  return result;
}

int UTL_iMakeBackup(char* zipPath, size_t size) {
  namespace fs = std::filesystem;
  std::string root = CFG_sGetRootFolder();
  // In temp/, which the controller's account owns: the root folder itself stays the
  // installer's, and an archive there could never be written by a service.
  std::string zip = root + "/temp/rk200_qv.zip";
  if (zipPath && size) snprintf(zipPath, size, "%s", zip.c_str());
  // A folder that cannot be made shows as the archive's absence, which the caller reports.
  std::error_code ec;
  fs::create_directories(root + "/temp", ec);
  // The INI file by its path below the root folder, where the archiver runs, so that the
  // archive holds config/rk200_qv.ini and data/... wherever the root folder is.
  fs::path ini = CFG_sGetConfigFileName();
  fs::path below = ini.lexically_relative(root);
  std::string iniArg = (below.empty() || *below.begin() == "..") ? ini.string() : below.string();
  std::string archiver = root + "/bin/zip";
  int status = runProgram({archiver, "-ru1", zip, iniArg, "data"}, root);
  if (status > 0) UTL_vLogError("%s ended with code %d.\n", archiver.c_str(), status);
  return UTL_iFileExists(zip.c_str()) ? 0 : 1;
}
