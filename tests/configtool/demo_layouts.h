#pragma once
// The whole tool on instrument layouts: the demo INI with one device changed, answered by
// question (Enter everywhere else), run in-process on a software folder below a temporary
// folder. The layouts are shared by the tests that check what a run writes (layouts_test.cpp)
// and what a run keeps (keeps_every_setting_test.cpp).
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "configtool/qvc_console.h"
#include "tests/configtool/qvc_test_util.h"
#include "tests/support/temp_dir.h"

namespace qvctest {

using QuestionAnswers = std::vector<std::pair<std::string, std::string>>;

// Answers by question: each line the tool reads is the answer of the first question whose text
// the output since the last answer holds, else Enter. The input ends after a limit of lines, so
// a question asked again and again ends the run instead of hanging it.
class Answers : public std::streambuf {
 public:
  Answers(const std::ostringstream& out, QuestionAnswers byQuestion)
      : out_(out), byQuestion_(std::move(byQuestion)) {}

 protected:
  int_type underflow() override;

 private:
  static constexpr int kLimit = 1000;
  const std::ostringstream& out_;
  QuestionAnswers byQuestion_;
  std::string line_;
  size_t seen_ = 0;
  int lines_ = 0;
};

// One run of the whole tool ("-d" the temporary folder) on a software folder below a temporary
// folder in base (the system's temporary folder when empty); the confirmation is answered "y".
struct ToolRun {
  ToolRun(const std::string& ini, QuestionAnswers byQuestion, const std::filesystem::path& base = {});
  ~ToolRun();
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

  int run();
  std::filesystem::path software() const { return dir.path() / "rk200_qv"; }
  std::string ini() const { return (software() / "config/rk200_qv.ini").string(); }
  std::string text() const { return rktest::readFile(ini()); }
  std::string value(const char* section, const char* key) const { return readKey(ini(), section, key); }
  int number(const char* section, const char* key, int preset = 0) const;
  // The run's output, the tail of it when it is long.
  std::string outTail() const;

  rktest::TempDir dir;
  rktest::RootFolder root{dir.path() / "rk200_qv"};
  std::ostringstream out, err;
  Answers answers;
  std::istream in;
  CT_Console con;
};

std::string demoIni();

// The text with each edit (first occurrence of from replaced by to) applied; an edit whose
// text is missing is a test failure.
std::string edited(std::string ini, const QuestionAnswers& edits);

// One layout of the demo instrument and what the run must write for it.
struct Layout {
  const char* name;
  QuestionAnswers edits;                                  // of the demo INI
  QuestionAnswers answers;                                // question -> answer; else Enter
  std::vector<Key> expected;                              // keys of the written file
  std::vector<std::pair<const char*, const char*>> kept;  // keys that stay as they were
  std::vector<const char*> output;                        // texts the run prints
  bool startController;
};

const std::vector<Layout>& demoLayouts();

}  // namespace qvctest
