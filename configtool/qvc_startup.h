#pragma once
// Where the tool's files are, and the migrations that run before the dialogs.
#include <string>

#include "configtool/qvc_tool.h"

struct CT_Paths {
  std::string ini;    // <software folder>/config/rk200_qv.ini
  std::string pvcam;  // <software folder>/bin/PVCAM.INI
};

// folder: the "-d" folder (empty for the default), or nullptr without "-d"; env: the value
// of $rk200_qv, or nullptr when unset. Returns 1 when a path would be too long.
int CT_iMakePaths(const std::string* folder, const char* env, CT_Paths* out);

// Renames the old section headings, migrates a file of the parallel IO controller's
// shutter wiring and takes the stage motor system's default (101 becomes 102).
void CT_vApplyMigrations(CT_Tool& t);
