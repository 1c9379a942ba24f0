#pragma once
// Temporary folders and whole-file reads and writes. Header-only and free of the test
// framework, so that the benchmarks use it as well as the tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace rktest {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates parent folders as needed.
inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  // The folder's name is prefix and six random characters; it is made in base, or in the
  // system temporary folder when base is empty.
  explicit TempDir(const std::string& prefix = "rk200_qv-test-", const std::filesystem::path& base = {}) {
    const std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path() : base;
    std::string tmpl = (parent / (prefix + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes bytes to a file below the folder (creating parent folders); returns its path.
  std::string write(const std::string& relative, const std::string& bytes) const {
    auto p = path_ / relative;
    writeFile(p, bytes);
    return p.string();
  }
  std::string read(const std::string& relative) const { return readFile(path_ / relative); }

 private:
  std::filesystem::path path_;
};

// Points $rk200_qv at a test's root folder and puts back what it was when the object goes.
class RootFolder {
 public:
  RootFolder() {
    if (const char* old = getenv("rk200_qv")) {
      old_ = old;
      hadOld_ = true;
    }
  }
  explicit RootFolder(const std::filesystem::path& root) : RootFolder() { use(root); }
  ~RootFolder() {
    if (hadOld_) setenv("rk200_qv", old_.c_str(), 1);
    else unsetenv("rk200_qv");
  }
  RootFolder(const RootFolder&) = delete;
  RootFolder& operator=(const RootFolder&) = delete;
  void use(const std::filesystem::path& root) const { setenv("rk200_qv", root.c_str(), 1); }

 private:
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace rktest
