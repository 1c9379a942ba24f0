// Small INI helpers: searching the whole file for texts, number lists, lower-casing.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/cfg.h"
#include "common/cfg_internal.h"
#include "common/cfg_text.h"

// Reads the whole file and tests each line for both texts, stopping once both are found. A file
// that cannot be read sets both flags to 0, logs a message and returns 1. A readable but empty
// file has no lines, so even an empty text then reports 0.
int CFG_iFindStrings(const char* path, const char* text1, int* found1, const char* text2, int* found2) {
  int f1 = 0, f2 = 0;
  std::string text;
  if (!path || !cfgint::readFile(path, &text)) {
    if (found1) *found1 = 0;
    if (found2) *found2 = 0;
    CFG_vErrorPrintF("Unable to find %s\n", path ? path : "");
    return 1;
  }
  // A NULL text becomes empty, and containsNoCase matches an empty part in every line.
  std::string_view t1 = text1 ? text1 : "", t2 = text2 ? text2 : "";
  cfgtext::Lines lines(text);
  for (size_t i = 0; i < lines.size() && !(f1 && f2); ++i) {
    if (!f1 && cfgtext::containsNoCase(lines[i], t1)) f1 = 1;
    if (!f2 && cfgtext::containsNoCase(lines[i], t2)) f2 = 1;
  }
  if (found1) *found1 = f1;
  if (found2) *found2 = f2;
  return 0;
}

int CFG_iParseDoubleList(char* text, int n, double* out) {
  if (!text || !out) return 0;
  int count = 0;
  char* save = nullptr;
  // strtok_r writes NULs into text. A token with a leading number, such as "2x", still counts
  // because sscanf reads just "2". For "1.5 2 x 3" the count is 2. An n of 0 or less reads
  // nothing.
  for (char* tok = strtok_r(text, " \t\n", &save); tok && count < n; tok = strtok_r(nullptr, " \t\n", &save)) {
    if (sscanf(tok, "%lf", &out[count]) != 1) break;
    ++count;
  }
  return count;
}

// destination must hold strlen(source)+1 bytes. A NULL source yields an empty string.
int CFG_vLowerCaseCopy(const char* source, char* destination) {
  if (!destination) return 0;
  size_t i = 0;
  for (; source && source[i]; ++i) {
    char c = source[i];
    destination[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  destination[i] = '\0';
  return 0;
}
