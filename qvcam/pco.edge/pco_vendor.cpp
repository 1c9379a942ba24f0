#include "qvcam/pco.edge/pco_vendor.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace {

std::mutex g_loadMutex;

template <class F>
bool resolve(void* handle, const char* symbol, F* slot, const std::string& path, std::string* error) {
  void* p = dlsym(handle, symbol);
  if (!p) {
    if (error) *error = "symbol " + std::string(symbol) + " missing in \"" + path + "\"";
    return false;
  }
  *slot = reinterpret_cast<F>(p);
  return true;
}

#define PCO_VENDOR_RESOLVE(name, ret, args) \
  if (!resolve(handle, #name, &lib->name, path, error)) return false;

bool resolveAll(void* handle, PcoClSerLib* lib, const std::string& path, std::string* error) {
  PCO_CLSER_FUNCTIONS(PCO_VENDOR_RESOLVE)
  return true;
}

bool resolveAll(void* handle, PcoFgLib* lib, const std::string& path, std::string* error) {
  PCO_FG_FUNCTIONS(PCO_VENDOR_RESOLVE)
  return true;
}
#undef PCO_VENDOR_RESOLVE

template <class Lib>
const Lib* load(const std::string& path, std::string* error) {
  // Kept for the whole run like the libraries themselves: camera objects that close their
  // port while the program ends still call through these tables.
  static auto& loaded = *new std::map<std::string, std::unique_ptr<Lib>>;
  std::lock_guard<std::mutex> lock(g_loadMutex);
  auto it = loaded.find(path);
  if (it != loaded.end()) return it->second.get();
  // A library that loads but lacks a symbol stays mapped: unloading vendor code is not
  // safe in general, and the next attempt finds it again.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    if (error) *error = "cannot load \"" + path + "\": " + (why ? why : "unknown error");
    return nullptr;
  }
  auto lib = std::make_unique<Lib>();
  if (!resolveAll(handle, lib.get(), path, error)) return nullptr;
  return (loaded[path] = std::move(lib)).get();
}

std::string pathFromEnv(const char* variable, const char* fallback) {
  const char* v = getenv(variable);
  return (v && *v) ? v : fallback;
}

}  // namespace

const PcoClSerLib* PCO_pLoadClSerLib(const std::string& path, std::string* error) {
  return load<PcoClSerLib>(path, error);
}

const PcoFgLib* PCO_pLoadFgLib(const std::string& path, std::string* error) {
  return load<PcoFgLib>(path, error);
}

const PcoClSerLib* PCO_pClSerLib(std::string* error) {
  return PCO_pLoadClSerLib(pathFromEnv(PCO_CLSER_ENV, PCO_CLSER_DEFAULT), error);
}

const PcoFgLib* PCO_pFgLib(std::string* error) { return PCO_pLoadFgLib(pathFromEnv(PCO_FG_ENV, PCO_FG_DEFAULT), error); }
