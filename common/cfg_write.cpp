// Write side of the INI module. A microscope's INI file holds years of calibrations, so a
// rewrite never touches the file in place: the new text goes to a temporary file in the
// same folder, is flushed to disk and renamed over the file, which is therefore always
// either the old or the new version, whole. A lock file beside the INI file keeps the
// controller and the configuration tool from rewriting it at the same time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/cfg.h"
#include "common/cfg_internal.h"
#include "common/cfg_text.h"
#include "common/utl.h"
#include "common/utl_log.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTempInfix = ".tmp.";

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void syncFolder(const fs::path& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// One rewrite of an INI file: holds the file's lock from construction to destruction and
// the text read under it. Every writer ends by dropping the read cache.
class Rewrite {
 public:
  enum State { kReady, kNoFile, kNoLock };

  explicit Rewrite(const char* path) {
    target_ = path ? path : "";
    std::error_code ec;
    if (target_.empty() || !fs::exists(target_, ec)) {
      state_ = kNoFile;
      return;
    }
    // Keep a symbolic link a link: the file it names is the one replaced.
    if (fs::is_symlink(target_, ec)) {
      fs::path real = fs::canonical(target_, ec);
      if (!ec) target_ = real;
    }
    folder_ = target_.parent_path();
    if (folder_.empty()) folder_ = ".";
    std::string lockPath = target_.string() + ".lock";
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd_ < 0) {
      error_ = errno;
      state_ = kNoLock;
      return;
    }
    while (flock(lockFd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    removeStaleTemps();
    struct stat st;
    if (stat(target_.c_str(), &st) != 0 || !cfgint::readFile(target_.c_str(), &text_)) {
      state_ = kNoFile;
      return;
    }
    mode_ = st.st_mode & 07777;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
  }

  ~Rewrite() {
    if (lockFd_ >= 0) {
      flock(lockFd_, LOCK_UN);
      close(lockFd_);
    }
    CFG_vDropCache();
  }

  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;

  State state() const { return state_; }
  const std::string& text() const { return text_; }

  // Puts text in the place of the file (nothing is done when it is unchanged). On failure
  // the temporary file is removed, a message given (tempMessage, when set, for a temporary
  // file that cannot be created) and false returned.
  bool replace(const std::string& text, const char* tempMessage) {
    if (text == text_) return true;
    std::string temp = target_.string() + kTempInfix + "XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      if (tempMessage) CFG_vErrorPrintF("%s", tempMessage);
      else fail("create a temporary file for", errno);
      return false;
    }
    // The new file gets the old one's access rights (and owner, where allowed).
    fchmod(fd, mode_);
    if (fchown(fd, uid_, gid_) != 0) {
    }
    bool ok = writeAll(fd, text) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (ok && rename(temp.c_str(), target_.c_str()) != 0) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      unlink(temp.c_str());
      fail("write", err);
      return false;
    }
    syncFolder(folder_);
    text_ = text;
    return true;
  }

  // Reports a lock file that cannot be created.
  void reportNoLock() const { fail("lock", error_); }

 private:
  void fail(const char* what, int err) const {
    CFG_vErrorPrintF("Unable to %s configuration file %s (%s).\n", what, target_.c_str(), strerror(err));
  }

  // Temporary files of a writer that was killed. While the lock is held no other writer
  // has one open, so every one of them is stale.
  void removeStaleTemps() const {
    std::string prefix = target_.filename().string() + kTempInfix;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
        std::error_code rmEc;
        fs::remove(it->path(), rmEc);
      }
    }
  }

  fs::path target_;
  fs::path folder_;
  State state_ = kReady;
  int lockFd_ = -1;
  int error_ = 0;
  std::string text_;
  mode_t mode_ = 0644;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

bool empty(const char* s) { return !s || !*s; }

// The section removal and renaming name themselves in their messages; true when the file
// cannot be rewritten.
bool cannotRewrite(const Rewrite& rw, const char* function, const char* path) {
  if (rw.state() == Rewrite::kNoFile) CFG_vErrorPrintF("%s: Unable to find %s\n", function, path ? path : "");
  else if (rw.state() == Rewrite::kNoLock) CFG_vErrorPrintF("%s: could not open temp file.\n", function);
  return rw.state() != Rewrite::kReady;
}

// The status of the key removal and the insert for a file that cannot be rewritten: 11 no
// file, 12 no lock file; 0 when it can.
int rewriteStatus(const Rewrite& rw) {
  if (rw.state() == Rewrite::kNoLock) rw.reportNoLock();
  return rw.state() == Rewrite::kNoFile ? 11 : rw.state() == Rewrite::kNoLock ? 12 : 0;
}

std::string tempMessage(const char* function) { return std::string(function) + ": could not open temp file.\n"; }

}  // namespace

int CFG_iWriteField(const char* path, const char* section, const char* key, const char* value, int warn, int create,
                    int remove, int backup) {
  static const char* kTempMessage = "Error opening temporary configuration file.\n";
  if (empty(section) || empty(key)) return 1;
  Rewrite rw(path);
  if (rw.state() == Rewrite::kNoFile) {
    if (warn || g_LogLevel > 0) {
      CFG_vErrorPrintF("Configuration Warning. Unable to find file:\n");
      cfgint::printFieldDetail(path, section, key);
    }
    if (g_LogLevel > 0) UTL_iPressAnyKey(1);
    return 11;
  }
  if (rw.state() == Rewrite::kNoLock) {
    CFG_vErrorPrintF("%s", kTempMessage);
    return 12;
  }
  std::string out;
  if (cfgtext::writeField(rw.text(), section, key, value ? value : "", create, remove, &out) == 13) {
    if (warn) {
      CFG_vErrorPrintF("Configuration Warning. Unable to find section:\n");
      cfgint::printFieldDetail(path, section, key);
    }
    if (g_LogLevel > 0) UTL_iPressAnyKey(1);
    return 13;
  }
  if (out == rw.text()) return 0;
  if (backup && CFG_iBackupConfigFile(path, "rplc") != 0) return 12;
  return rw.replace(out, kTempMessage) ? 0 : 12;
}

int CFG_iWriteFieldQuietly(const char* path, const char* section, const char* key, const char* value, int create) {
  const CFG_ErrorPrintFn bound = cfgint::swapErrorPrint([](const char*) {});
  const int status = CFG_iWriteField(path, section, key, value, 0, create, 0, 0);
  cfgint::swapErrorPrint(bound);
  return status;
}

int CFG_iWriteFields(const char* path, const char* section, const char* const* keys, const char* const* values,
                     int count, int backup) {
  if (empty(section) || count < 0 || (count > 0 && (!keys || !values))) return 1;
  for (int i = 0; i < count; ++i)
    if (empty(keys[i])) return 1;
  Rewrite rw(path);
  if (int status = rewriteStatus(rw)) return status;
  std::string text = rw.text(), out;
  for (int i = 0; i < count; ++i) {
    cfgtext::writeField(text, section, keys[i], values[i] ? values[i] : "", true, false, &out);
    text.swap(out);
  }
  if (text == rw.text()) return 0;
  if (backup && CFG_iBackupConfigFile(path, "rplc") != 0) return 12;
  return rw.replace(text, nullptr) ? 0 : 12;
}

int CFG_iInsertAfterSectionHeader(const char* path, const char* section, const char* line, int* result, int append) {
  if (result) *result = 0;
  if (empty(section)) return 1;
  Rewrite rw(path);
  if (int status = rewriteStatus(rw)) return status;
  std::string out;
  int r = cfgtext::insertAfterHeader(rw.text(), section, line ? line : "", append, &out);
  if (!rw.replace(out, nullptr)) return 12;
  if (result) *result = r;
  return 0;
}

int CFG_iRemoveEntireSection(const char* path, const char* section, int /*unused*/, int backup) {
  if (empty(section)) return 1;
  Rewrite rw(path);
  if (cannotRewrite(rw, __func__, path)) return 1;
  std::string out;
  if (!cfgtext::removeSection(rw.text(), section, &out)) return 1;
  if (backup && CFG_iBackupConfigFile(path, "rmv") != 0) return 1;
  return rw.replace(out, tempMessage(__func__).c_str()) ? 0 : 1;
}

int CFG_iRemoveSectionKeepingNextComment(const char* path, const char* section) {
  if (empty(section)) return 1;
  Rewrite rw(path);
  if (cannotRewrite(rw, __func__, path)) return 1;
  std::string out;
  if (!cfgtext::removeSection(rw.text(), section, &out, true)) return 1;
  return rw.replace(out, tempMessage(__func__).c_str()) ? 0 : 1;
}

int CFG_iRemoveField(const char* path, const char* section, const char* key) {
  if (!section || empty(key)) return 1;
  Rewrite rw(path);
  if (int status = rewriteStatus(rw)) return status;
  std::string out;
  if (cfgtext::removeField(rw.text(), section, key, &out) == 0) return 1;
  return rw.replace(out, nullptr) ? 0 : 12;
}

int CFG_iRenameSection(const char* path, const char* oldName, int* changed, const char* newName) {
  if (changed) *changed = 0;
  if (empty(oldName) || empty(newName)) return 1;
  Rewrite rw(path);
  if (cannotRewrite(rw, __func__, path)) return 1;
  std::string out;
  if (!cfgtext::renameSection(rw.text(), oldName, newName, &out)) return 0;
  if (!rw.replace(out, tempMessage(__func__).c_str())) return 1;
  if (changed) *changed = 1;
  return 0;
}

int CFG_iBackupConfigFile(const char* path, const char* tag) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "rk200_qv_%04d-%02d-%02d-%02d%02d_", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min);
  // Beside the file: the config folder of the root folder whose file it is. For the
  // controller that is its own root folder; the configuration tool may work on the file of
  // another one ("-d"), whose archive belongs to that folder, not to $rk200_qv.
  fs::path folder = path ? fs::path(path).parent_path() : fs::path();
  if (folder.empty()) folder = fs::path(CFG_sGetRootFolder()) / "config";
  fs::path base = folder / (std::string(stamp) + (tag ? tag : ""));
  std::error_code ec;
  for (int n = 1; n < 1000; ++n) {
    fs::path copy = base.string() + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".ini";
    // Without overwrite the copy is created exclusively: an earlier backup of the same
    // minute is never replaced.
    ec.clear();
    if (path && fs::copy_file(path, copy, fs::copy_options::none, ec)) {
      int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        fsync(fd);
        close(fd);
      }
      return 0;
    }
    if (ec != std::errc::file_exists) {
      std::error_code rmEc;
      if (path) fs::remove(copy, rmEc);
      CFG_vErrorPrintF("Unable to back up configuration file %s as %s (%s).\n", path ? path : "", copy.c_str(),
                       ec.message().c_str());
      return 1;
    }
  }
  CFG_vErrorPrintF("Unable to back up configuration file %s: too many backups in one minute.\n", path ? path : "");
  return 1;
}
