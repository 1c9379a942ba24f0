#include "common/cfg_text.h"

#include <cstring>

#include "common/cfg.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Builds a file's new text: unchanged lines are copied as stored, added text is written as
// whole lines in the file's line end.
class Builder {
 public:
  Builder(const cfgtext::Lines& lines, std::string* out) : lines_(lines), eol_(lines.eol()), out_(out) {
    out_->clear();
  }
  void copy(size_t i) {
    // The reader skips a header line right after a header, so dropping the lines between
    // two headers would make the first section read the second one's keys: a blank line
    // keeps them apart.
    if (dropped_ && afterHeader_ && cfgtext::startsHeader(lines_[i])) add("\n");
    *out_ += lines_.raw(i);
    emitted(lines_[i]);
  }
  void drop() { dropped_ = true; }
  // Line i with new content and its old line end.
  void replace(size_t i, std::string_view content) {
    *out_ += content;
    *out_ += lines_.raw(i).substr(lines_[i].size());
    emitted(content);
  }
  // Adds text whose lines end in "\n"; a last line without a line end is ended first.
  void add(std::string_view text) {
    if (!out_->empty() && out_->back() != '\n') *out_ += eol_;
    char prev = '\0';
    for (char c : text) {
      if (c == '\n' && prev != '\r') *out_ += eol_;
      else out_->push_back(c);
      prev = c;
    }
    emitted("");
  }

 private:
  void emitted(std::string_view line) {
    std::string_view name;
    afterHeader_ = cfgtext::headerName(line, &name);
    dropped_ = false;
  }

  const cfgtext::Lines& lines_;
  const char* eol_;
  std::string* out_;
  bool afterHeader_ = false;
  bool dropped_ = false;
};

std::string keyLine(std::string_view key, std::string_view value) {
  std::string s(key);
  s += " = ";
  s += value;
  return s;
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
  while (end > b && cfgtext::isSpace(line[end - 1])) --end;
  *nameBegin = line + b;
  *nameLen = end - b;
  return true;
}

namespace cfgtext {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool startsHeader(std::string_view line) {
  return (!line.empty() && line[0] == '[') || (line.size() > 1 && line[1] == '[');
}

bool headerName(std::string_view line, std::string_view* name) {
  const char* b;
  size_t n;
  if (!CFG_bParseHeader(line.data(), line.size(), &b, &n)) return false;
  *name = std::string_view(b, n);
  return true;
}

bool isComment(std::string_view line) { return !line.empty() && line[0] == '#'; }

bool keyName(std::string_view line, std::string_view* key) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  size_t b = 0, e = eq;
  while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
  while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  *key = line.substr(b, e - b);
  return true;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

bool containsNoCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (equalNoCase(text.substr(i, part.size()), part)) return true;
  return false;
}

Lines::Lines(std::string_view text) : text_(text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    bool cr = end > pos && text[end - 1] == '\r';
    if (spans_.empty()) crlf_ = cr && lf != std::string_view::npos;
    spans_.push_back({pos, end - pos - (cr ? 1 : 0), next});
    pos = next;
  }
}

size_t Lines::findHeader(size_t from, std::string_view name, bool matchCase) const {
  for (size_t i = from; i < size(); ++i) {
    std::string_view n;
    if (headerName((*this)[i], &n) && (matchCase ? n == name : equalNoCase(n, name))) return i;
  }
  return kNone;
}

size_t Lines::bodyEnd(size_t header) const {
  size_t i = header + 1;
  if (i < size() && skippedAfterHeader(header, i)) ++i;
  while (i < size() && !startsHeader((*this)[i])) ++i;
  return i;
}

bool sectionBody(std::string_view text, std::string_view section, std::string* body) {
  Lines lines(text);
  size_t h = lines.findHeader(0, section, true);
  if (h == kNone) return false;
  body->clear();
  size_t end = lines.bodyEnd(h);
  for (size_t i = h + 1; i < end; ++i) {
    if (lines.skippedAfterHeader(h, i) || isComment(lines[i])) continue;
    *body += lines[i];
    *body += '\n';
  }
  return true;
}

bool findValue(std::string_view body, std::string_view key, std::string* value) {
  auto valueAfter = [&](size_t eq, size_t eol) {
    size_t v = eq + 1;
    while (v < eol && body[v] == ' ') ++v;
    value->assign(body.substr(v, eol - v));
  };
  auto lineEnd = [&](size_t pos) {
    size_t eol = body.find('\n', pos);
    return eol == std::string_view::npos ? body.size() : eol;
  };
  for (size_t pos = 0; pos < body.size();) {
    size_t eol = lineEnd(pos);
    std::string_view k;
    if (keyName(body.substr(pos, eol - pos), &k) && k == key) {
      valueAfter(body.find('=', pos), eol);
      return true;
    }
    pos = eol + 1;
  }
  if (key.empty()) return false;
  for (size_t pos = 0; pos < body.size();) {
    size_t eol = lineEnd(pos);
    size_t hit = body.find(key, pos);
    if (hit == std::string_view::npos) return false;
    if (hit >= eol) {
      pos = eol + 1;
      continue;
    }
    size_t eq = body.find('=', hit + key.size());
    if (eq != std::string_view::npos && eq < eol) {
      valueAfter(eq, eol);
      return true;
    }
    pos = eol + 1;
  }
  return false;
}

int writeField(std::string_view text, std::string_view section, std::string_view key, std::string_view value,
               bool create, bool remove, std::string* out) {
  Lines lines(text);
  Builder b(lines, out);
  const bool add = create && !remove;
  const std::string line = keyLine(key, value);
  size_t h = lines.findHeader(0, section, true);
  if (h == kNone) {
    out->assign(text);
    if (!add) return 13;
    b.add("\n[" + std::string(section) + "]\n" + line + "\n");
    return 0;
  }
  size_t end = lines.bodyEnd(h);
  size_t found = kNone;
  for (size_t i = h + 1; i < end && found == kNone; ++i) {
    std::string_view k;
    if (!lines.skippedAfterHeader(h, i) && !isComment(lines[i]) && keyName(lines[i], &k) && k == key) found = i;
  }
  // A key added to a section that another section follows goes after the section's last
  // line that is not blank, so that keys added one by one stay together and the blank
  // line before the next header is not repeated for each of them.
  size_t at = end;
  auto blank = [](std::string_view l) {
    for (char c : l)
      if (!isSpace(c)) return false;
    return true;
  };
  while (at > h + 1 && blank(lines[at - 1])) --at;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == found) {
      if (remove) b.drop();
      else b.replace(i, line);
      continue;
    }
    if (i == at && end < lines.size() && found == kNone && add) b.add(at == end ? line + "\n\n" : line + "\n");
    b.copy(i);
  }
  if (end == lines.size() && found == kNone && add) b.add(line + "\n");
  return 0;
}

int insertAfterHeader(std::string_view text, std::string_view name, std::string_view line, bool append,
                      std::string* out) {
  Lines lines(text);
  Builder b(lines, out);
  int result = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    b.copy(i);
    // A header matches only when the rest of the line after its "[" is the name and
    // nothing more: no "]" and no line feed. Callers rely on this: they add a section's
    // header and then its lines one at a time through the append path, so the lines land
    // at the end of the file in the order they were given.
    std::string_view l = lines[i];
    if (startsHeader(l) && !lines.hasLineEnd(i) && l.size() >= 3 && equalNoCase(l.substr(1), name)) {
      b.add(std::string(line) + "\n");
      result = 1;
    }
  }
  if (result == 0 && append) {
    b.add("\n" + std::string(line) + "\n");
    result = 2;
  }
  return result;
}

bool removeSection(std::string_view text, std::string_view name, std::string* out, bool keepNextComment) {
  Lines lines(text);
  // With keepNextComment, the comment lines right above the next header (no blank line
  // between) describe that section and stay.
  std::vector<bool> keep(lines.size(), false);
  if (keepNextComment)
    for (size_t i = 1; i < lines.size(); ++i)
      if (startsHeader(lines[i]))
        for (size_t j = i; j-- > 0 && isComment(lines[j]) && !startsHeader(lines[j]);) keep[j] = true;
  Builder b(lines, out);
  bool removing = false, found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view n;
    if (headerName(lines[i], &n) && equalNoCase(n, name)) {
      removing = found = true;
      continue;
    }
    if (removing && startsHeader(lines[i])) removing = false;
    if (removing && !keep[i]) b.drop();
    else b.copy(i);
  }
  return found;
}

int removeField(std::string_view text, std::string_view section, std::string_view key, std::string* out) {
  Lines lines(text);
  std::vector<bool> drop(lines.size(), false);
  int dropped = 0;
  for (size_t h = lines.findHeader(0, section, false); h != kNone; h = lines.findHeader(h + 1, section, false)) {
    size_t end = lines.bodyEnd(h);
    for (size_t i = h + 1; i < end; ++i) {
      std::string_view k;
      if (drop[i] || lines.skippedAfterHeader(h, i) || isComment(lines[i]) || !keyName(lines[i], &k) ||
          !equalNoCase(k, key))
        continue;
      drop[i] = true;
      ++dropped;
    }
  }
  Builder b(lines, out);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (drop[i]) b.drop();
    else b.copy(i);
  }
  return dropped;
}

bool renameSection(std::string_view text, std::string_view oldName, std::string_view newName, std::string* out) {
  Lines lines(text);
  Builder b(lines, out);
  bool changed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view n;
    if (headerName(lines[i], &n) && equalNoCase(n, oldName)) {
      b.replace(i, "[" + std::string(newName) + "]");
      changed = true;
    } else {
      b.copy(i);
    }
  }
  return changed;
}

}  // namespace cfgtext
