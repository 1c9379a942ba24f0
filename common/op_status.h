#pragma once
// The result of a device operation reached through a function pointer or a table of them (a
// replaceable stage move, a transport's exchange, a trigger pulse, a step of a list). An
// attribute on a function's declaration does not follow a call through a pointer; one on the
// result's type does: a caller that drops it does not compile, and a deliberate discard is
// written (void) with its reason.
struct [[nodiscard]] OpStatus {
  // The operation's own result: 0 for success unless the pointer's declaration says otherwise
  // (an exchange gives the count it received, negative when it failed).
  int code = 0;
  constexpr bool ok() const { return code == 0; }
};
