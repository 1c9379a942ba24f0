#pragma once
// The INI module's view of a file's text, shared by the reader and every writer so that a
// writer changes exactly the section and key that a later read finds. Pure text work, no
// file access (the fuzz target drives it directly).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cfgtext {

constexpr size_t kNone = static_cast<size_t>(-1);

// Blank, tab, carriage return, line feed, vertical tab or form feed.
bool isSpace(char c);
// A line starts a header for the purpose of ending a section body: "[" as its first or
// second character.
bool startsHeader(std::string_view line);
// The section name of a header line by the reader's rule (see CFG_bParseHeader).
bool headerName(std::string_view line, std::string_view* name);
bool isComment(std::string_view line);
// The key of a key line: the text before its first "=", without surrounding blanks and
// tabs; false for a line without "=".
bool keyName(std::string_view line, std::string_view* key);
// Compares A-Z and a-z as equal; every other byte must be the same.
bool equalNoCase(std::string_view a, std::string_view b);
bool containsNoCase(std::string_view text, std::string_view part);

// The lines of an INI text. A line is seen without its line feed and without one carriage
// return before it (CRLF files); raw() gives the line with its line end as stored.
class Lines {
 public:
  explicit Lines(std::string_view text);
  size_t size() const { return spans_.size(); }
  std::string_view operator[](size_t i) const { return text_.substr(spans_[i].begin, spans_[i].len); }
  std::string_view raw(size_t i) const { return text_.substr(spans_[i].begin, spans_[i].next - spans_[i].begin); }
  bool hasLineEnd(size_t i) const { return text_[spans_[i].next - 1] == '\n'; }
  // The line end of lines this module adds: "\r\n" when the file's first line ends so.
  const char* eol() const { return crlf_ ? "\r\n" : "\n"; }
  // Index of the first header named name at or after from, or kNone.
  size_t findHeader(size_t from, std::string_view name, bool matchCase) const;
  // One past the last body line of the section whose header is at index header: the body
  // ends before the next line that starts a header, except the line right after the header,
  // which is skipped (so a repeated header does not end the section).
  size_t bodyEnd(size_t header) const;
  // True when line i is the skipped line right after a header (see bodyEnd).
  bool skippedAfterHeader(size_t header, size_t i) const { return i == header + 1 && startsHeader((*this)[i]); }

 private:
  struct Span {
    size_t begin, len, next;
  };
  std::string_view text_;
  std::vector<Span> spans_;
  bool crlf_ = false;
};

// The body of the first section called section (case matters), as the reader caches it:
// its non-comment lines, each with a line feed. False when there is no such section.
bool sectionBody(std::string_view text, std::string_view section, std::string* body);
// The value of key in a section body: the line whose key is exactly key; failing that, the
// first line holding the key text before an "=". Leading blanks of the value are skipped.
bool findValue(std::string_view body, std::string_view key, std::string* value);

// The writers' edits: each builds the new text of a file from its old text. Lines that are
// not changed are copied byte for byte; added lines take the file's line end.

// Replaces (or, with remove, drops) the first line of the section whose key is exactly key;
// a missing key is added at the end of the section when create is set (never with remove).
// Only the first section of that name is changed, the one the reader reads. Returns 0, or
// 13 when the section is missing and is not to be created (out is then the old text).
int writeField(std::string_view text, std::string_view section, std::string_view key, std::string_view value,
               bool create, bool remove, std::string* out);
// Writes line after every header line that is "[" and name with nothing after it (without
// regard to case; a complete "[name]" header does not match): 1; when none is there and
// append is set, a blank line and line at the end: 2; else 0.
int insertAfterHeader(std::string_view text, std::string_view name, std::string_view line, bool append,
                      std::string* out);
// Drops every section called name (without regard to case): its header and its lines up to
// the next line that starts a header, except, with keepNextComment, the comment lines right
// above that header. True when one was found.
bool removeSection(std::string_view text, std::string_view name, std::string* out, bool keepNextComment = false);
// Drops the key lines of key (whole name, without regard to case) from every section called
// section (exact name, without regard to case); returns how many lines were dropped.
int removeField(std::string_view text, std::string_view section, std::string_view key, std::string* out);
// Writes every header called oldName (without regard to case) as "[newName]"; true when one
// was.
bool renameSection(std::string_view text, std::string_view oldName, std::string_view newName, std::string* out);

}  // namespace cfgtext
