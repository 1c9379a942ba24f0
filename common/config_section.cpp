/*
 * Wraps one file path and section name so that callers get defaults instead of the status codes of
 * CFG_iReadField, and a bool that is true on failure from the CFG_i writers. Every read goes
 * through read(), and every write calls a writer directly, so the rules for caching and rewriting
 * belong to those functions.
 */
#include "common/config_section.h"

#include <cstdio>

#include "common/cfg.h"
#include "common/cfg_text.h"

ConfigSection::ConfigSection(const char* path, const char* section)
    : path_(path ? path : ""), section_(section ? section : "") {}

int ConfigSection::read(const char* key, char* text, int type, int* intOut, double* doubleOut) const {
  return CFG_iReadField(path_.c_str(), section_.c_str(), key, text, type, intOut, nullptr, nullptr, doubleOut, 0);
}

bool ConfigSection::has(const char* key) const {
  char text[CFG_TEXT_LEN];
  return read(key, text, CFG_TYPE_TEXT, nullptr, nullptr) == 0;
}

bool ConfigSection::readInt(const char* key, int* out) const {
  return read(key, nullptr, CFG_TYPE_INT, out, nullptr) != 0;
}

bool ConfigSection::readDouble(const char* key, double* out) const {
  return read(key, nullptr, CFG_TYPE_DOUBLE, nullptr, out) != 0;
}

bool ConfigSection::readTrimmedString(const char* key, std::string* out) const {
  char text[CFG_TEXT_LEN];
  // Any nonzero read status returns true before out is touched; only a successful read is trimmed,
  // so "  12 \t" gives "12".
  if (read(key, text, CFG_TYPE_STRING, nullptr, nullptr) != 0) return true;
  std::string value(text);
  size_t b = 0, e = value.size();
  while (b < e && cfgtext::isSpace(value[b])) ++b;
  while (e > b && cfgtext::isSpace(value[e - 1])) --e;
  if (out) *out = value.substr(b, e - b);
  return false;
}

std::string ConfigSection::getString(const char* key, const char* defaultValue) const {
  std::string value;
  // A null defaultValue gives an empty string rather than a failed construction.
  if (readTrimmedString(key, &value)) return defaultValue ? defaultValue : "";
  return value;
}

int ConfigSection::getInt(const char* key, int defaultValue) const {
  int value = defaultValue;
  readInt(key, &value);
  return value;
}

double ConfigSection::getDouble(const char* key, double defaultValue) const {
  double value = defaultValue;
  readDouble(key, &value);
  return value;
}

bool ConfigSection::exists() const {
  char text[CFG_TEXT_LEN];
  // Reads the section's own name as a key. Every status except 13, including a missing key or a
  // missing file, counts as present.
  return read(section_.c_str(), text, CFG_TYPE_TEXT, nullptr, nullptr) != 13;
}

bool ConfigSection::removeField(const char* key) const {
  // A nonzero status covers 1 (nothing removed, or an empty key) and 11 or 12 (the file cannot be
  // rewritten).
  return CFG_iRemoveField(path_.c_str(), section_.c_str(), key) != 0;
}

// The writers empty the read cache themselves, so the next read sees the new file.
bool ConfigSection::setText(const char* key, const char* value) const {
  return CFG_iWriteField(path_.c_str(), section_.c_str(), key, value, 1, 1, 0, 0) != 0;
}

bool ConfigSection::setInt(const char* key, int value) const {
  char text[16];
  // Sixteen bytes hold any int: the longest, -2147483648, is eleven characters plus the
  // terminator.
  snprintf(text, sizeof text, "%d", value);
  return setText(key, text);
}

bool ConfigSection::setString(const char* key, std::string value) const { return setText(key, value.c_str()); }

bool ConfigSection::setFields(const std::vector<std::pair<std::string, std::string>>& fields) const {
  // The pointers borrow the strings in fields and stay valid for the single CFG_iWriteFields call.
  std::vector<const char*> keys, values;
  for (const auto& [key, value] : fields) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  return CFG_iWriteFields(path_.c_str(), section_.c_str(), keys.data(), values.data(), static_cast<int>(fields.size()),
                          0) != 0;
}
