// Read side of the INI module: root folder, file name and the cached key reader.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cfg.h"
#include "common/cfg_internal.h"
#include "common/cfg_text.h"
#include "common/utl.h"
#include "common/utl_log.h"

namespace {

void defaultErrorPrint(const char* text) { UTL_vLogError("%s", text); }

// Replaced through CFG_vSetErrorPrint; every CFG_vErrorPrintF message ends here.
CFG_ErrorPrintFn g_errorPrint = defaultErrorPrint;
// Owns the text whose c_str() CFG_sGetRootFolder returns. That pointer may go stale at the next
// call, which reassigns it.
std::string g_root;
std::string g_configFile;

// One cached section: the body of [section] of one file, comment lines left out.
struct ReadCache {
  // The cache is keyed by path and section with exact case. It is refilled only through
  // loadSection and cleared by CFG_vDropCache, never by a change to the file itself.
  bool valid = false;
  std::string path;
  std::string section;
  std::string body;
} g_cache;

enum LoadResult { kLoaded, kNoFile, kNoSection };

// Fills the cache only on success. On kNoFile or kNoSection it is left untouched, and
// CFG_iReadField drops it.
LoadResult loadSection(const char* path, const char* section) {
  std::string text;
  if (!cfgint::readFile(path, &text)) return kNoFile;
  std::string body;
  if (!cfgtext::sectionBody(text, section, &body)) return kNoSection;
  g_cache.valid = true;
  g_cache.path = path;
  g_cache.section = section;
  g_cache.body = std::move(body);
  return kLoaded;
}

}  // namespace

namespace cfgint {

// Binary mode keeps CR bytes for cfgtext::Lines to handle. text is cleared only after fopen
// succeeds, so a missing file leaves the caller's string as it was.
bool readFile(const char* path, std::string* text) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  text->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

void printFieldDetail(const char* path, const char* section, const char* key) {
  CFG_vErrorPrintF("   - file=%s\n   - section=%s\n   - field=%s\n", path ? path : "", section ? section : "",
                   key ? key : "");
}

}  // namespace cfgint

void CFG_vSetErrorPrint(CFG_ErrorPrintFn fn) { g_errorPrint = fn ? fn : defaultErrorPrint; }

// Returns the previous binding so the caller can put it back afterwards.
CFG_ErrorPrintFn cfgint::swapErrorPrint(CFG_ErrorPrintFn fn) {
  CFG_ErrorPrintFn bound = g_errorPrint;
  CFG_vSetErrorPrint(fn);
  return bound;
}

void CFG_vErrorPrintF(const char* format, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to 1023 characters.
  vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  g_errorPrint(msg);
}

const char* CFG_sGetEnv(const char* name) { return name ? getenv(name) : nullptr; }

const char* CFG_sGetRootFolder() {
  // Read on every call (the tests change it between runs); the configuration file
  // name, by contrast, is fixed on first use.
  const char* env = getenv("rk200_qv");
  // A set but empty variable gives an empty root, so the file name becomes "/config/rk200_qv.ini".
  g_root = env ? env : "/opt/rk200_qv";
  return g_root.c_str();
}

const char* CFG_sGetConfigFileName() {
  // Rebuilt only when the root folder has changed (in a running program it never does; the
  // tests of one process use several root folders).
  std::string name = std::string(CFG_sGetRootFolder()) + "/config/rk200_qv.ini";
  // Assigning only on change keeps the returned pointer stable while the root stays the same.
  if (name != g_configFile) g_configFile = std::move(name);
  return g_configFile.c_str();
}

int CFG_iGetConfigFileName(char* out, size_t size) {
  const char* name = CFG_sGetConfigFileName();
  if (out && size) snprintf(out, size, "%s", name);
  struct stat st;
  // Only ENOENT counts as missing. Any other stat failure returns 0 with the name copied.
  if (stat(name, &st) != 0 && errno == ENOENT) {
    UTL_vLogError("Unable to find configuration file:\n   %s\n", name);
    if (out && size) out[0] = '\0';
    return 1;
  }
  return 0;
}

void CFG_vDropCache() {
  g_cache.valid = false;
  g_cache.path.clear();
  g_cache.section.clear();
  g_cache.body.clear();
  g_cache.body.shrink_to_fit();
}

int CFG_iReadField(const char* path, const char* section, const char* key, char* text, int type, int* intOut,
                   int32_t* longOut, float* floatOut, double* doubleOut, int warn) {
  if (!path || !*path) {
    CFG_vDropCache();
    return 1;
  }
  // Emptied first so that every failure path leaves text empty.
  if (text) text[0] = '\0';
  if (!section) section = "";
  if (!key) key = "";

  // A hit on the same path and section skips reading the file. Writers must call CFG_vDropCache,
  // or stale values are returned.
  if (!(g_cache.valid && g_cache.path == path && g_cache.section == section)) {
    LoadResult r = loadSection(path, section);
    if (r == kNoFile) {
      CFG_vDropCache();
      // A missing file warns even with warn 0 once g_LogLevel is above 0.
      if (warn || g_LogLevel > 0) {
        CFG_vErrorPrintF("Configuration Warning. Unable to find file:\n");
        cfgint::printFieldDetail(path, section, key);
      }
      if (g_LogLevel > 0) UTL_iPressAnyKey(1);
      return 11;
    }
    if (r == kNoSection) {
      CFG_vDropCache();
      if (warn) {
        CFG_vErrorPrintF("Configuration Warning. Unable to find section:\n");
        cfgint::printFieldDetail(path, section, key);
      }
      if (g_LogLevel > 2) UTL_iPressAnyKey(1);
      return 13;
    }
  }

  std::string value;
  // findValue first looks for the exact key, then for the key text anywhere before an "=" in a
  // line. With no exact "Port Address" line, "MIC Port Address = 5" yields "5".
  if (!cfgtext::findValue(g_cache.body, key, &value)) {
    if (warn) {
      CFG_vErrorPrintF("Configuration Warning. Unable to find field:\n");
      cfgint::printFieldDetail(path, section, key);
      if (g_LogLevel > 0) UTL_iPressAnyKey(1);
    }
    return 14;
  }
  // An empty value fails with 16 for every type, text included.
  if (value.empty()) {
    if (warn || g_LogLevel > 0) {
      CFG_vErrorPrintF("Configuration Error: Empty field.\n");
      cfgint::printFieldDetail(path, section, key);
    }
    if (g_LogLevel > 0) UTL_iPressAnyKey(1);
    return 16;
  }

  int status = 0;
  const char* v = value.c_str();
  switch (type) {
    case CFG_TYPE_TEXT:
    case CFG_TYPE_STRING:
      break;
    case CFG_TYPE_INT: {
      int x;
      // A NULL out pointer counts as a failed conversion (status 1).
      if (!intOut || !UTL_iScanInt(v, &x)) status = 1;
      else *intOut = x;
      break;
    }
    case CFG_TYPE_DOUBLE: {
      double x;
      // nan and infinities read as they are: the readers of each key judge them and name it.
      if (!doubleOut || sscanf(v, "%lf", &x) != 1) status = 1;
      else *doubleOut = x;
      break;
    }
    case CFG_TYPE_FLOAT: {
      float x;
      if (!floatOut || sscanf(v, "%f", &x) != 1) status = 1;
      else *floatOut = x;
      break;
    }
    case CFG_TYPE_LONG: {
      int x;  // the file's long is 32 bits
      if (!longOut || !UTL_iScanInt(v, &x)) status = 1;
      else *longOut = x;
      break;
    }
    default:
      status = 15;
  }
  // Conversion failures warn whatever warn says.
  if (status != 0) {
    CFG_vErrorPrintF("Configuration Warning. Unable to read configuration field:\n");
    cfgint::printFieldDetail(path, section, key);
    if (g_LogLevel > 0) UTL_iPressAnyKey(1);
    return status;
  }
  // Copied only on success and cut to 253 characters; text must hold CFG_TEXT_LEN bytes.
  if (text) snprintf(text, CFG_TEXT_LEN, "%s", v);
  return 0;
}
