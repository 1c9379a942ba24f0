// Enter through every question keeps every setting no question asks about, in every section,
// by construction: the cases come from the instrument files the tests use (the demo INI, the
// golden run's output, and the demo layouts as a run with their answers leaves them). Every
// key the run does not decide (an answer, or what the answers make of a key: the tool tells
// which) is moved to another value, all of them at once, and a whole run is answered with
// Enter: it must show what the run on the unmoved file showed and give every key back, the
// file byte for byte. Where it does not, the keys are split in halves and each half run again,
// down to the single keys: one whose moved value changes what the run shows (a question's
// default, a message such as a channel taken by another device) is asked, any other one is not
// kept. No section is named here: one added later is covered as soon as a file of the tests
// holds it.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/cfg.h"
#include "common/cfg_text.h"
#include "configtool/qvc_tool.h"
#include "tests/configtool/demo_layouts.h"

namespace {

namespace fs = std::filesystem;
using qvctest::QuestionAnswers;
using qvctest::ToolRun;
using Strings = std::vector<std::string>;

struct Source {
  std::string name;
  std::string ini;
  QuestionAnswers answers;  // of the run that settles the file; Enter elsewhere
};

std::vector<Source> sources() {
  std::vector<Source> all = {
      {"demo", qvctest::demoIni(), {}},
      {"golden_run", rktest::readFile(fs::path(RK_SOURCE_DIR) / "tests/configtool/golden/run_out.ini"), {}}};
  for (const qvctest::Layout& layout : qvctest::demoLayouts())
    all.push_back({std::string("layout_") + layout.name, qvctest::edited(qvctest::demoIni(), layout.edits),
                   layout.answers});
  return all;
}

// Every write of a run rewrites the file through a flushed temporary file: a folder in
// memory, where there is one, keeps that quick.
fs::path runFolder() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::path();
}

// One key line of a file: its section, its key, and where its value stands in the text.
struct KeyLine {
  std::string section;
  std::string key;
  size_t valueAt;
  size_t valueLength;
};

std::vector<KeyLine> keyLines(const std::string& text) {
  std::vector<KeyLine> lines;
  std::string section;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const char* name = nullptr;
    size_t nameLength = 0;
    std::string_view key;
    if (CFG_bParseHeader(line.data(), line.size(), &name, &nameLength)) {
      section.assign(name, nameLength);
    } else if (!section.empty() && !cfgtext::isComment(line) && cfgtext::keyName(line, &key) && !key.empty()) {
      size_t value = line.find('=') + 1;
      while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
      lines.push_back({section, std::string(key), at + value, line.size() - value});
    }
    at = end + 1;
  }
  return lines;
}

// Another value of the same form: the last digit or letter moved by one (9 and z down, the
// others up), so a number stays a number within a step of the old one and a name another name.
// An empty value becomes "1".
std::string moved(std::string value) {
  for (size_t i = value.size(); i-- > 0;) {
    char& c = value[i];
    if (c >= '0' && c <= '9') {
      c = c == '9' ? '8' : static_cast<char>(c + 1);
      return value;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      c = (c == 'z' || c == 'Z') ? static_cast<char>(c - 1) : static_cast<char>(c + 1);
      return value;
    }
  }
  return value + "1";
}

// What the operator sees of a run: its questions, defaults and messages, the run's own folder
// named alike for every run.
std::string shown(const ToolRun& r) {
  std::string text = r.out.str() + r.err.str();
  const std::string folder = r.dir.str();
  for (size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "<folder>");
  return text;
}

// The lines of after that differ from those of before, as "- old" and "+ new" (the first few).
std::string changedLines(const std::string& before, const std::string& after) {
  auto split = [](const std::string& text) {
    Strings lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
  };
  const Strings a = split(before), b = split(after);
  std::string out;
  int shown = 0;
  for (size_t i = 0; i < std::max(a.size(), b.size()) && shown < 4; ++i) {
    const std::string* x = i < a.size() ? &a[i] : nullptr;
    const std::string* y = i < b.size() ? &b[i] : nullptr;
    if (x && y && *x == *y) continue;
    out += " | - " + (x ? *x : std::string("(none)")) + " + " + (y ? *y : std::string("(none)"));
    ++shown;
  }
  return out;
}

// The keys of the INI file that the run decides, as the tool tells them while it runs.
class DecidedKeys {
 public:
  DecidedKeys() {
    CT_vObserveDecided([this](const std::string& path, const std::string& section, const std::string& key) {
      if (fs::path(path).filename() == "rk200_qv.ini") keys_.emplace(section, key);
    });
  }
  ~DecidedKeys() { CT_vObserveDecided(nullptr); }
  DecidedKeys(const DecidedKeys&) = delete;
  DecidedKeys& operator=(const DecidedKeys&) = delete;
  bool has(const KeyLine& k) const { return keys_.count({k.section, k.key}) != 0; }

 private:
  std::set<std::pair<std::string, std::string>> keys_;
};

// The settled file, what Enter through it shows, its key lines and which of them the run
// decides.
struct Instrument {
  std::string settled;
  std::string seen;
  std::vector<KeyLine> keys;
};

struct Findings {
  size_t kept = 0;
  int runs = 0;
  Strings asked, lost;
};

// The settled file with the values of the keys (indices into keys, in file order) moved.
std::string withMoved(const Instrument& in, const std::vector<size_t>& which) {
  std::string input = in.settled;
  // From the last key back, so that the places of the earlier ones stay where they were.
  for (auto it = which.rbegin(); it != which.rend(); ++it) {
    const KeyLine& k = in.keys[*it];
    input.replace(k.valueAt, k.valueLength, moved(in.settled.substr(k.valueAt, k.valueLength)));
  }
  return input;
}

std::string nameOf(const KeyLine& k) { return "[" + k.section + "] " + k.key; }

// Moves the keys of group at once and runs the tool with Enter through every question. A run
// that shows what the unmoved one showed and gives the file back byte for byte keeps every key
// of the group; any other outcome splits the group, down to the key that causes it. failed:
// the group is known not to pass (its first half passed where the whole did not), so only a
// single key is run, to tell what it does.
void check(const Instrument& in, const std::vector<size_t>& group, Findings* f, bool failed = false) {
  if (group.empty()) return;
  const auto splitAndCheck = [&] {
    const auto half = group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2);
    const std::vector<size_t> first(group.begin(), half), second(half, group.end());
    const size_t keptBefore = f->kept;
    check(in, first, f);
    // Where the first half kept everything, the second holds what the whole did not pass.
    check(in, second, f, f->kept - keptBefore == first.size());
  };
  if (failed && group.size() > 1) return splitAndCheck();
  const std::string input = withMoved(in, group);
  ToolRun r(input, {}, runFolder());
  const int code = r.run();
  ++f->runs;
  const bool sameShown = code == 0 && shown(r) == in.seen;
  if (sameShown && r.text() == input) {
    f->kept += group.size();
    return;
  }
  if (group.size() > 1) return splitAndCheck();
  const KeyLine& k = in.keys[group.front()];
  const std::string value = moved(in.settled.substr(k.valueAt, k.valueLength));
  if (code != 0) f->lost.push_back(nameOf(k) + " = " + value + ": the run ended with " + std::to_string(code));
  else if (!sameShown) f->asked.push_back(nameOf(k) + " (shown)");
  else f->lost.push_back(nameOf(k) + " = " + value + changedLines(input, r.text()));
}

class KeepsEverySetting : public ::testing::TestWithParam<Source> {};

TEST_P(KeepsEverySetting, EnterThroughKeepsEveryKeyTheRunDoesNotDecide) {
  const Source& source = GetParam();
  Instrument in;
  // The instrument as a run with the source's answers leaves it.
  {
    ToolRun r(source.ini, source.answers, runFolder());
    ASSERT_EQ(r.run(), 0) << r.outTail() << r.err.str();
    in.settled = r.text();
  }
  // Enter through the settled file changes nothing, and tells which keys the run decides.
  Findings f;
  std::vector<size_t> undecided;
  {
    DecidedKeys decided;
    ToolRun r(in.settled, {}, runFolder());
    ASSERT_EQ(r.run(), 0) << r.outTail() << r.err.str();
    ASSERT_EQ(r.text(), in.settled) << changedLines(in.settled, r.text());
    in.seen = shown(r);
    in.keys = keyLines(in.settled);
    for (size_t i = 0; i < in.keys.size(); ++i) {
      if (decided.has(in.keys[i])) f.asked.push_back(nameOf(in.keys[i]));
      else undecided.push_back(i);
    }
  }
  check(in, undecided, &f);
  EXPECT_GT(f.kept, 0u);
  std::string lines;
  for (const std::string& l : f.lost) lines += "\n  " + l;
  EXPECT_TRUE(f.lost.empty()) << f.lost.size() << " keys the run does not ask were not kept (" << f.kept
                              << " were):" << lines;
  std::string list;
  for (const std::string& a : f.asked) list += (list.empty() ? "" : ", ") + a;
  std::cout << source.name << ": " << f.kept << " keys kept, " << f.asked.size() << " asked, in " << f.runs
            << " runs: " << list << "\n";
}

INSTANTIATE_TEST_SUITE_P(Instruments, KeepsEverySetting, ::testing::ValuesIn(sources()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
