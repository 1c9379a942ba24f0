/*
 * Opens shared libraries through the dynamic loader and looks up their functions. One mutex
 * serialises every load, failed opens hand back the loader's reason, and library paths can be
 * overridden from the environment.
 */
#include "qvcam/qvcam_vendor.h"

#include <dlfcn.h>

#include <cstdlib>

namespace qvcam_vendor {

std::mutex& LoadMutex() {
  static std::mutex mutex;
  return mutex;
}

void* Open(const std::string& path, std::string* reason) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library && reason) {
    const char* why = dlerror();
    *reason = why ? why : "unknown error";
  }
  return library;
}

void* Symbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace qvcam_vendor

std::string QVCamVendorPath(const char* variable, const char* fallback) {
  const char* v = getenv(variable);
  return (v && *v) ? v : fallback;
}
