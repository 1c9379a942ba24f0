#pragma once
#include <type_traits>
// One entry of a table of functions loaded at run time. A call through it answers the
// library's status like any of our own status functions: a caller that drops it does not
// compile, and a deliberate discard is written (void) with its reason (an attribute on a
// plain function-pointer member cannot be silenced that way).

template <class Signature>
struct QVCamVendorFn;

template <class R, class... P>
struct QVCamVendorFn<R(P...)> {
  using Pointer = R (*)(P...);
  Pointer fn = nullptr;

  QVCamVendorFn() = default;
  // Implicit: tables and test doubles are filled from plain functions and captureless lambdas.
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, Pointer>>>
  QVCamVendorFn(F f) : fn(f) {}
  [[nodiscard]] R operator()(P... a) const { return fn(a...); }
  // Optional entries are null when the library lacks them.
  explicit operator bool() const { return fn != nullptr; }
};

// A function without a result has nothing to drop.
template <class... P>
struct QVCamVendorFn<void(P...)> {
  using Pointer = void (*)(P...);
  Pointer fn = nullptr;

  QVCamVendorFn() = default;
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, Pointer>>>
  QVCamVendorFn(F f) : fn(f) {}
  void operator()(P... a) const { fn(a...); }
  explicit operator bool() const { return fn != nullptr; }
};

// The table member for an entry X(name, result, (arguments)) of a function list.
#define QVCAM_VENDOR_MEMBER(name, ret, args) QVCamVendorFn<ret args> name;
