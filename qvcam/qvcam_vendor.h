#pragma once
// Loading of the camera vendors' libraries at run time. Each library has a table of
// function pointers made from one list of our own declarations; the table is filled once
// per path and kept, with the library, for the whole run (vendor code is never unloaded:
// camera objects that close their devices while the program ends still call through it).
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "qvcam/qvcam_vendor_fn.h"

enum class QVCamVendorFailure {
  None,
  Load,    // the library itself did not load
  Symbol,  // a required function is missing
};

namespace qvcam_vendor {
std::mutex& LoadMutex();
// dlopen with RTLD_NOW | RTLD_LOCAL; null with the loader's reason.
void* Open(const std::string& path, std::string* reason);
void* Symbol(void* library, const char* name);
}  // namespace qvcam_vendor

// A required function of the list: false with "symbol NAME missing" when the library
// lacks it.
template <class F>
[[nodiscard]] bool QVCamResolveRequired(void* library, const char* name, F* slot, std::string* reason) {
  void* p = qvcam_vendor::Symbol(library, name);
  if (!p) {
    if (reason) *reason = "symbol " + std::string(name) + " missing";
    return false;
  }
  *slot = reinterpret_cast<F>(p);
  return true;
}

template <class Signature>
[[nodiscard]] bool QVCamResolveRequired(void* library, const char* name, QVCamVendorFn<Signature>* slot,
                                        std::string* reason) {
  return QVCamResolveRequired(library, name, &slot->fn, reason);
}

// An optional function: left null when the library lacks it.
template <class F>
bool QVCamResolveOptional(void* library, const char* name, F* slot, std::string*) {
  *slot = reinterpret_cast<F>(qvcam_vendor::Symbol(library, name));
  return true;
}

template <class Signature>
bool QVCamResolveOptional(void* library, const char* name, QVCamVendorFn<Signature>* slot, std::string* reason) {
  return QVCamResolveOptional(library, name, &slot->fn, reason);
}

// The table of the library at path, filled by fill(library, table, reason) the first time
// it is asked for. Null when the library does not load or fill fails; *failure says which
// and *reason why. A library that loads but lacks a symbol stays mapped: unloading vendor
// code is not safe in general, and the next attempt finds it again.
template <class Lib>
const Lib* QVCamLoadVendorLib(const std::string& path, bool (*fill)(void*, Lib*, std::string*),
                              QVCamVendorFailure* failure, std::string* reason) {
  static auto& loaded = *new std::map<std::string, std::unique_ptr<Lib>>;
  std::lock_guard<std::mutex> lock(qvcam_vendor::LoadMutex());
  if (failure) *failure = QVCamVendorFailure::None;
  auto it = loaded.find(path);
  if (it != loaded.end()) return it->second.get();
  void* library = qvcam_vendor::Open(path, reason);
  if (!library) {
    if (failure) *failure = QVCamVendorFailure::Load;
    return nullptr;
  }
  auto lib = std::make_unique<Lib>();
  if (!fill(library, lib.get(), reason)) {
    if (failure) *failure = QVCamVendorFailure::Symbol;
    return nullptr;
  }
  return (loaded[path] = std::move(lib)).get();
}

// The path in the environment variable, or the fallback when it is unset or empty.
std::string QVCamVendorPath(const char* variable, const char* fallback);
