// qvconfig: the interactive configuration tool of the Quorvane controller.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/cfg.h"
#include "configtool/qvc_console.h"
#include "configtool/qvc_prompt.h"
#include "configtool/qvc_tool.h"

namespace {
void printError(const char* text) { CT_iPrintError(text); }
}  // namespace

int main(int argc, char** argv) {
  // The INI module's warnings go to the error output; no key-wait hook is bound, so the
  // shared code never stops for a key.
  CFG_vSetErrorPrint(printError);
  CT_Console con(std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) ? STDIN_FILENO : -1);
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = CT_iMain(args, con);
  std::cout.flush();
  return rc;
}
