/*
 * Fills the two vendor function tables from shared libraries. The X-macro lists expand into one
 * required-symbol lookup per function, the generic vendor loader runs that fill and returns the
 * table, and load turns a failure kind into a message naming the path.
 */
#include "qvcam/pco.edge/pco_vendor.h"

#include "qvcam/qvcam_vendor.h"

namespace {

// The first symbol that cannot be resolved ends the fill with false.
#define PCO_VENDOR_RESOLVE(name, ret, args) \
  if (!QVCamResolveRequired(library, #name, &lib->name, reason)) return false;

bool resolveAll(void* library, PcoClSerLib* lib, std::string* reason) {
  PCO_CLSER_FUNCTIONS(PCO_VENDOR_RESOLVE)
  return true;
}

bool resolveAll(void* library, PcoFgLib* lib, std::string* reason) {
  PCO_FG_FUNCTIONS(PCO_VENDOR_RESOLVE)
  return true;
}
#undef PCO_VENDOR_RESOLVE

// The camera layer's messages name the library with each failure.
template <class Lib>
const Lib* load(const std::string& path, std::string* error) {
  QVCamVendorFailure failure = QVCamVendorFailure::None;
  std::string reason;
  // The explicit function-pointer type selects the resolveAll overload that matches Lib.
  bool (*fill)(void*, Lib*, std::string*) = &resolveAll;
  const Lib* lib = QVCamLoadVendorLib<Lib>(path, fill, &failure, &reason);
  // A load failure reads 'cannot load "path": reason'; any other failure, such as a missing
  // symbol, reads 'reason in "path"'.
  if (!lib && error) {
    *error = failure == QVCamVendorFailure::Load ? "cannot load \"" + path + "\": " + reason
                                                 : reason + " in \"" + path + "\"";
  }
  return lib;
}

}  // namespace

const PcoClSerLib* PCO_pLoadClSerLib(const std::string& path, std::string* error) {
  return load<PcoClSerLib>(path, error);
}

const PcoFgLib* PCO_pLoadFgLib(const std::string& path, std::string* error) {
  return load<PcoFgLib>(path, error);
}

const PcoClSerLib* PCO_pClSerLib(std::string* error) {
  return PCO_pLoadClSerLib(QVCamVendorPath(PCO_CLSER_ENV, PCO_CLSER_DEFAULT), error);
}

const PcoFgLib* PCO_pFgLib(std::string* error) {
  return PCO_pLoadFgLib(QVCamVendorPath(PCO_FG_ENV, PCO_FG_DEFAULT), error);
}
