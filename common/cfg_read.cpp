// Read side of the INI module: root folder, file name and the cached key reader.
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cfg.h"
#include "common/utl.h"
#include "common/utl_log.h"

namespace {

void defaultErrorPrint(const char* text) { UTL_vLogError("%s", text); }

CFG_ErrorPrintFn g_errorPrint = defaultErrorPrint;
std::string g_root;
std::string g_configFile;

// One cached section: the body of [section] of one file, comment lines left out.
struct ReadCache {
  bool valid = false;
  std::string path;
  std::string section;
  std::string body;
} g_cache;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Reads one line without its line feed and without a carriage return before it.
bool readLine(FILE* f, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

bool startsHeader(const std::string& line) { return (!line.empty() && line[0] == '[') || (line.size() > 1 && line[1] == '['); }

void detail(const char* path, const char* section, const char* key) {
  CFG_vErrorPrintF("   - file=%s\n   - section=%s\n   - field=%s\n", path ? path : "", section ? section : "",
                   key ? key : "");
}

// Finds the value of key in a section body: the line whose key (the text before "=",
// trimmed) is exactly key; failing that, the first line holding the key text somewhere
// before an "=". A line without "=" never yields a value.
bool findValue(const std::string& body, const std::string& key, std::string& value) {
  auto valueAfter = [&](size_t eq, size_t eol) {
    size_t v = eq + 1;
    while (v < eol && body[v] == ' ') ++v;
    value.assign(body, v, eol - v);
  };
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    if (eol == std::string::npos) eol = body.size();
    size_t eq = body.find('=', pos);
    if (eq != std::string::npos && eq < eol) {
      size_t b = pos, e = eq;
      while (b < e && (body[b] == ' ' || body[b] == '\t')) ++b;
      while (e > b && (body[e - 1] == ' ' || body[e - 1] == '\t')) --e;
      if (body.compare(b, e - b, key) == 0) {
        valueAfter(eq, eol);
        return true;
      }
    }
    pos = eol + 1;
  }
  if (key.empty()) return false;
  pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    if (eol == std::string::npos) eol = body.size();
    size_t hit = body.find(key, pos);
    if (hit == std::string::npos) return false;
    if (hit >= eol) {
      pos = eol + 1;
      continue;
    }
    size_t eq = body.find('=', hit + key.size());
    if (eq != std::string::npos && eq < eol) {
      valueAfter(eq, eol);
      return true;
    }
    pos = eol + 1;
  }
  return false;
}

enum LoadResult { kLoaded, kNoFile, kNoSection };

LoadResult loadSection(const char* path, const char* section) {
  FILE* f = fopen(path, "rb");
  if (!f) return kNoFile;
  std::string line;
  bool found = false;
  while (readLine(f, line)) {
    const char* nb;
    size_t nl;
    if (CFG_bParseHeader(line.c_str(), line.size(), &nb, &nl) && nl == strlen(section) &&
        memcmp(nb, section, nl) == 0) {
      found = true;
      break;
    }
  }
  if (!found) {
    fclose(f);
    return kNoSection;
  }
  g_cache.valid = true;
  g_cache.path = path;
  g_cache.section = section;
  g_cache.body.clear();
  bool first = true;
  while (readLine(f, line)) {
    if (startsHeader(line)) {
      if (!first) break;
      first = false;
      continue;  // a header right after the header does not end the section
    }
    first = false;
    if (!line.empty() && line[0] == '#') continue;
    g_cache.body += line;
    g_cache.body += '\n';
  }
  fclose(f);
  return kLoaded;
}

}  // namespace

bool CFG_bParseHeader(const char* line, size_t len, const char** nameBegin, size_t* nameLen) {
  if (!line || len < 3) return false;
  size_t open;
  if (line[0] == '[') open = 0;
  else if (line[1] == '[') open = 1;
  else return false;
  const void* close = memchr(line + open + 1, ']', len - open - 1);
  if (!close) return false;
  size_t end = static_cast<size_t>(static_cast<const char*>(close) - line);
  size_t b = open + 1;
  while (end > b && isSpace(line[end - 1])) --end;
  *nameBegin = line + b;
  *nameLen = end - b;
  return true;
}

void CFG_vSetErrorPrint(CFG_ErrorPrintFn fn) { g_errorPrint = fn ? fn : defaultErrorPrint; }

void CFG_vErrorPrintF(const char* format, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  g_errorPrint(msg);
}

const char* CFG_sGetEnv(const char* name) { return name ? getenv(name) : nullptr; }

const char* CFG_sGetRootFolder() {
  // Read on every call (the tests change it between runs); the configuration file
  // name, by contrast, is fixed on first use.
  const char* env = getenv("rk200_qv");
  g_root = env ? env : "/opt/rk200_qv";
  return g_root.c_str();
}

const char* CFG_sGetConfigFileName() {
  if (g_configFile.empty()) g_configFile = std::string(CFG_sGetRootFolder()) + "/config/rk200_qv.ini";
  return g_configFile.c_str();
}

int CFG_iGetConfigFileName(char* out, size_t size) {
  const char* name = CFG_sGetConfigFileName();
  if (out && size) snprintf(out, size, "%s", name);
  struct stat st;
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
  if (text) text[0] = '\0';
  if (!section) section = "";
  if (!key) key = "";

  if (!(g_cache.valid && g_cache.path == path && g_cache.section == section)) {
    LoadResult r = loadSection(path, section);
    if (r == kNoFile) {
      CFG_vDropCache();
      if (warn || g_LogLevel > 0) {
        CFG_vErrorPrintF("Configuration Warning. Unable to find file:\n");
        detail(path, section, key);
      }
      if (g_LogLevel > 0) UTL_iPressAnyKey(1);
      return 11;
    }
    if (r == kNoSection) {
      CFG_vDropCache();
      if (warn) {
        CFG_vErrorPrintF("Configuration Warning. Unable to find section:\n");
        detail(path, section, key);
      }
      if (g_LogLevel > 2) UTL_iPressAnyKey(1);
      return 13;
    }
  }

  std::string value;
  if (!findValue(g_cache.body, key, value)) {
    if (warn) {
      CFG_vErrorPrintF("Configuration Warning. Unable to find field:\n");
      detail(path, section, key);
      if (g_LogLevel > 0) UTL_iPressAnyKey(1);
    }
    return 14;
  }
  if (value.empty()) {
    if (warn || g_LogLevel > 0) {
      CFG_vErrorPrintF("Configuration Error: Empty field.\n");
      detail(path, section, key);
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
      if (!intOut || sscanf(v, "%d", &x) != 1) status = 1;
      else *intOut = x;
      break;
    }
    case CFG_TYPE_DOUBLE: {
      double x;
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
      if (!longOut || sscanf(v, "%d", &x) != 1) status = 1;
      else *longOut = x;
      break;
    }
    default:
      status = 15;
  }
  if (status != 0) {
    CFG_vErrorPrintF("Configuration Warning. Unable to read configuration field:\n");
    detail(path, section, key);
    if (g_LogLevel > 0) UTL_iPressAnyKey(1);
    return status;
  }
  if (text) snprintf(text, CFG_TEXT_LEN, "%s", v);
  return 0;
}
