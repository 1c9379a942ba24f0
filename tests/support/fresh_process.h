#pragma once
// For a test that needs what only a new process has: a library's state that lives for the
// rest of the process once set (a singleton nothing resets), whatever tests ran before in
// the same test program.
namespace rktest {

// True in a new process of this test program that runs the current test alone; the test
// goes on there. Elsewhere it starts that process, waits for it (at most 4 minutes), adds
// a failure with its output unless it passed, and returns false: the test ends here.
bool inFreshProcess();

}  // namespace rktest
