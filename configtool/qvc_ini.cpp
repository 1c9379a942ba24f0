// INI access shared by the dialogs: reads with presets, writes that add what is missing,
// and removals.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "common/cfg.h"
#include "common/cfg_text.h"
#include "configtool/qvc_tool.h"

// The preset goes into the value before the read, so the read's outcome decides whether it
// survives. The read's code goes to status, which callers compare with 0 to tell a stored key from
// a missing one.
int CT_iReadInt(const char* path, const char* section, const char* key, int preset, int* status) {
  char text[CFG_TEXT_LEN];
  int value = preset;
  int rc = CFG_iReadField(path, section, key, text, CFG_TYPE_INT, &value, nullptr, nullptr, nullptr, 0);
  if (status) *status = rc;
  return value;
}

double CT_dReadDouble(const char* path, const char* section, const char* key, double preset, int* status) {
  char text[CFG_TEXT_LEN];
  double value = preset;
  int rc = CFG_iReadField(path, section, key, text, CFG_TYPE_DOUBLE, nullptr, nullptr, nullptr, &value, 0);
  if (status) *status = rc;
  return value;
}

// Any failed read gives an empty string, so only status can tell a missing key from one that is
// stored empty.
std::string CT_sReadText(const char* path, const char* section, const char* key, int* status) {
  char text[CFG_TEXT_LEN];
  int rc = CFG_iReadField(path, section, key, text, CFG_TYPE_TEXT, nullptr, nullptr, nullptr, nullptr, 0);
  if (status) *status = rc;
  return rc == 0 ? std::string(text) : std::string();
}

namespace {
// Counts writes that did not reach the file, shared by every writer here, until CT_vResetUnwritten
// sets it back to zero.
int s_unwritten = 0;

// Function-local static: the observer exists on first use and stays empty until CT_vObserveDecided
// fills it.
CT_DecidedObserver& decidedObserver() {
  static CT_DecidedObserver observer;
  return observer;
}

void tellDecided(const char* path, const char* section, const char* key) {
  if (decidedObserver() && path && section && key) decidedObserver()(path, section, key);
}

}  // namespace

// Returns the status unchanged, so writers can pass it straight back to their callers.
int CT_iNoteWrite(int status) {
  // 11 no file, 12 a file that could not be rewritten; the rest (a section not there for a key
  // written only where it exists) write nothing by design.
  if (status == 11 || status == 12) ++s_unwritten;
  return status;
}

// Unlike CT_iNoteWrite, a rename counts every nonzero status as unwritten.
int CT_iNoteRewrite(int status) {
  if (status != 0) ++s_unwritten;
  return status;
}

int CT_iUnwrittenCount() { return s_unwritten; }
void CT_vResetUnwritten() { s_unwritten = 0; }

int CT_iWrite(const char* path, const char* section, const char* key, const std::string& value) {
  return CT_iNoteWrite(CFG_iWriteField(path, section, key, value.c_str(), 1, 1, 0, 0));
}

int CT_iWriteInt(const char* path, const char* section, const char* key, int value) {
  return CT_iWrite(path, section, key, std::to_string(value));
}

// The observer hears the key before the write, so it is told even when the write then fails.
int CT_iWriteDecided(const char* path, const char* section, const char* key, const std::string& value) {
  tellDecided(path, section, key);
  return CT_iWrite(path, section, key, value);
}

int CT_iWriteDecidedInt(const char* path, const char* section, const char* key, int value) {
  return CT_iWriteDecided(path, section, key, std::to_string(value));
}

// Reported as decided even when the section is absent and nothing is written.
int CT_iWriteIfPresent(const char* path, const char* section, const char* key, const std::string& value) {
  tellDecided(path, section, key);
  return CT_iNoteWrite(CFG_iWriteField(path, section, key, value.c_str(), 0, 0, 0, 0));
}

// With kept set and the key already in the section, the stored value wins and 0 is returned
// without a write.
int CT_iWriteSetting(const char* path, const char* section, const char* key, const std::string& value, bool kept) {
  if (kept && CT_bSectionHolds(path, section, key)) return 0;
  return CT_iWrite(path, section, key, value);
}

int CT_iRemoveKey(const char* path, const char* section, const char* key) {
  return CT_iNoteWrite(CFG_iWriteField(path, section, key, "", 0, 0, 1, 0));
}

int CT_iRemoveSection(const char* path, const char* section) {
  const int status = CFG_iRemoveSectionKeepingNextComment(path, section);
  // 1 is also a section that is not there, which is nothing to remove; one that is still
  // there was not removed.
  bool present = false;
  if (status != 0) CT_vSectionKeys(path, section, &present);
  if (present) ++s_unwritten;
  return status;
}

int CT_iRenameSection(const char* path, const char* oldName, const char* newName) {
  int changed = 0;
  return CT_iNoteRewrite(CFG_iRenameSection(path, oldName, &changed, newName));
}

void CT_vObserveDecided(CT_DecidedObserver observer) { decidedObserver() = std::move(observer); }

const char CT_kRemove[] = "(removed)";

// A null value writes nothing. CT_kRemove is matched by pointer, so only that constant removes a
// key, not an equal text. Decided keys are always written; settings only when the section lacked
// them. For example, the field stop's null "Minimum Position" leaves its calibrated limit in
// place.
void CT_vWriteKeys(const char* path, const char* section, const std::vector<CT_KeyValue>& keys, bool kept) {
  // The stored keys as the section held them before this list: a setting the list adds is
  // not taken for a stored one.
  const std::vector<std::string> stored = kept ? CT_vSectionKeys(path, section) : std::vector<std::string>();
  for (const CT_KeyValue& kv : keys) {
    if (kv.value == CT_kRemove) {
      CT_iRemoveKey(path, section, kv.key);
    } else if (kv.value && kv.kind == CT_Kind::kDecided) {
      CT_iWriteDecided(path, section, kv.key, kv.value);
    } else if (kv.value && std::find(stored.begin(), stored.end(), kv.key) == stored.end()) {
      CT_iWrite(path, section, kv.key, kv.value);
    }
  }
}

// Reads the whole file on each call; a file that cannot be opened yields no text, so the section
// counts as absent.
std::vector<std::string> CT_vSectionKeys(const char* path, const char* section, bool* present) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string body;
  std::vector<std::string> keys;
  bool found = cfgtext::sectionBody(text.str(), section, &body);
  if (present) *present = found;
  if (!found) return keys;
  cfgtext::Lines lines(body);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view key;
    // Key names are kept in file order, and empty names are skipped.
    if (cfgtext::keyName(lines[i], &key) && !key.empty()) keys.emplace_back(key);
  }
  return keys;
}

// The match is exact and case-sensitive, unlike the strcasecmp in holdsConversion.
bool CT_bSectionHolds(const char* path, const char* section, const char* key) {
  const std::vector<std::string> keys = CT_vSectionKeys(path, section);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}
