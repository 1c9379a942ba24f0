/*
 * Defines the temporary folder and the whole-file helpers out of line: a folder made with mkdtemp
 * and removed whole, plus binary reads and writes.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rktest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rk200_qv-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place, so path_ takes the name it made.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& bytes) const {
  auto p = path_ / relative;
  writeFile(p, bytes);
  return p.string();
}

std::string TempDir::read(const std::string& relative) const { return readFile(path_ / relative); }

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened reads as an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace rktest
