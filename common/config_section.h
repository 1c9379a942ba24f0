#pragma once
#include <string>
#include <utility>
#include <vector>

// One section of one INI file, read with defaults instead of status codes. Reads pass no
// warn flag (a missing key is silent; an unreadable value is still reported); every write
// empties the read cache, so a read after a write sees the new file.
class ConfigSection {
 public:
  ConfigSection(const char* path, const char* section);

  const std::string& path() const { return path_; }
  const std::string& section() const { return section_; }

  // True when the key reads.
  bool has(const char* key) const;
  // The read* functions return true when the read failed, leaving out as it was.
  bool readInt(const char* key, int* out) const;
  bool readDouble(const char* key, double* out) const;
  // The value without white space at either end.
  bool readTrimmedString(const char* key, std::string* out) const;
  std::string getString(const char* key, const char* defaultValue) const;
  int getInt(const char* key, int defaultValue) const;
  double getDouble(const char* key, double defaultValue) const;
  // False only when the file holds no such section (a missing file counts as present).
  bool exists() const;
  // True when nothing was removed or the file could not be rewritten.
  [[nodiscard]] bool removeField(const char* key) const;
  // Replaces or adds the key, adding the section when it is missing. True when the file could
  // not be written: it then holds what it held, and a caller that changed the setting in
  // memory first puts it back.
  [[nodiscard]] bool setText(const char* key, const char* value) const;
  [[nodiscard]] bool setInt(const char* key, int value) const;
  [[nodiscard]] bool setString(const char* key, std::string value) const;
  // Several keys (key, value) in one rewrite, each as setText writes it: the file then holds
  // all of them or, when the call fails (true), none.
  [[nodiscard]] bool setFields(const std::vector<std::pair<std::string, std::string>>& fields) const;

 private:
  int read(const char* key, char* text, int type, int* intOut, double* doubleOut) const;

  std::string path_;
  std::string section_;
};
