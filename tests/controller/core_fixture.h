#pragma once
// Shared by the controller's unit tests: one root folder for the whole test program (the
// INI file name is fixed on its first use) and a way to run one command in-process.
#include <cstdlib>
#include <string>

#include "common/cfg.h"
#include "controller/com_command.h"
#include "controller/com_dispatch.h"
#include "controller/com_reply.h"
#include "tests/support/temp_dir.h"

namespace rktest {

inline const TempDir& coreRoot() {
  static TempDir* root = [] {
    auto* dir = new TempDir();
    setenv("rk200_qv", dir->str().c_str(), 1);
    return dir;
  }();
  return *root;
}

// Writes the INI file below the shared root (network disabled unless the text sets a port).
inline void writeCoreIni(const std::string& body) {
  coreRoot().write("config/rk200_qv.ini", body);
  CFG_vDropCache();
}

// Parses and dispatches one command as the command input does; the reply stays in g_Response.
inline int runCommand(const std::string& line, int portType = COM_PORT_CONSOLE) {
  COM_vResetResponse();
  COM_iParseCommand(line.c_str());
  return COM_iDispatchCommand(g_pCommand, portType);
}

}  // namespace rktest
