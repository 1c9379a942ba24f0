// links: rk_common
// Arbitrary file contents through the INI reader and the line, header and key recognition
// the writers share with it. Nothing may crash or read past the text, and the writers must
// agree with the reader: a key written reads back, a removed section or key is gone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/cfg.h"
#include "common/cfg_text.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void quiet(const char*) {}

// The section of the input's first header and the first key of its body, so that the
// properties below are tried on names the input itself uses.
void pickNames(const cfgtext::Lines& lines, std::string* section, std::string* key) {
  for (size_t h = 0; h < lines.size(); ++h) {
    std::string_view name;
    if (!cfgtext::headerName(lines[h], &name)) continue;
    *section = name;
    for (size_t i = h + 1; i < lines.bodyEnd(h); ++i) {
      std::string_view k;
      if (lines.skippedAfterHeader(h, i) || cfgtext::isComment(lines[i]) || !cfgtext::keyName(lines[i], &k)) continue;
      // A key the writer cannot write back as a key line of this section.
      std::string line = std::string(k) + " = 42";
      if (k.empty() || cfgtext::isComment(line) || cfgtext::startsHeader(line)) continue;
      *key = k;
      break;
    }
    return;
  }
}

bool readsWholeKey(const std::string& text, const std::string& section, const std::string& key, std::string* value) {
  std::string body;
  if (!cfgtext::sectionBody(text, section, &body)) return false;
  cfgtext::Lines lines(body);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view k;
    if (cfgtext::keyName(lines[i], &k) && k == key) return cfgtext::findValue(body, key, value);
  }
  return false;
}

void fileRoundTrip(std::string_view text, const std::string& section, const std::string& key, bool write) {
  const char* path = "fuzz_ini.ini";  // the fuzz run's own working folder
  FILE* f = fopen(path, "wb");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  CFG_vDropCache();
  char value[CFG_TEXT_LEN];
  int n = 0;
  double d = 0;
  CFG_iReadField(path, section.c_str(), key.c_str(), value, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 1);
  CFG_iReadField(path, section.c_str(), key.c_str(), value, CFG_TYPE_INT, &n, nullptr, nullptr, nullptr, 0);
  CFG_iReadField(path, section.c_str(), "Type", value, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, &d, 0);
  if (!write) return;
  check(CFG_iWriteField(path, section.c_str(), key.c_str(), "42", 1, 1, 0, 0) == 0);
  check(CFG_iReadField(path, section.c_str(), key.c_str(), value, CFG_TYPE_INT, &n, nullptr, nullptr, nullptr, 0) == 0);
  check(n == 42);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (CFG_vSetErrorPrint(quiet), true);
  (void)ready;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  cfgtext::Lines lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name, key;
    check(lines.raw(i).size() >= lines[i].size());
    if (cfgtext::headerName(lines[i], &name)) check(lines.bodyEnd(i) > i);
    cfgtext::keyName(lines[i], &key);
  }

  std::string section = "Stage", key = "Type", out, value;
  pickNames(lines, &section, &key);

  check(cfgtext::writeField(text, section, key, "42", true, false, &out) == 0);
  check(readsWholeKey(out, section, key, &value) && value == "42");

  cfgtext::writeField(text, section, key, "", false, true, &out);
  cfgtext::insertAfterHeader(text, section, "Inserted = 1", (size & 1) != 0, &out);
  cfgtext::renameSection(text, section, "Renamed", &out);

  cfgtext::removeField(text, section, key, &out);
  std::string body;
  if (cfgtext::sectionBody(out, section, &body)) {
    cfgtext::Lines left(body);
    for (size_t i = 0; i < left.size(); ++i) {
      std::string_view k;
      check(!cfgtext::keyName(left[i], &k) || !cfgtext::equalNoCase(k, key));
    }
  }
  cfgtext::removeSection(text, section, &out);
  check(!cfgtext::sectionBody(out, section, &body));

  std::vector<char> numbers(text.begin(), text.end());
  numbers.push_back('\0');
  double list[16];
  check(CFG_iParseDoubleList(numbers.data(), 16, list) <= 16);

  // The C interface takes names without NUL bytes.
  bool plainNames = !section.empty() && section.find('\0') == std::string::npos && key.find('\0') == std::string::npos;
  fileRoundTrip(text, section, key, plainNames && size % 16 == 0);
  return 0;
}
