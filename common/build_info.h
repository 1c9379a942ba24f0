#pragma once

// Build information, fixed when the build is configured.
const char* BUILD_sGetNumber();
const char* BUILD_sGetDate();
const char* BUILD_sGetTime();
const char* BUILD_sGetMachineName();
const char* BUILD_sGetUserName();

// Program version as printed with "%.2f", and its sub-version.
constexpr double RK_VERSION = 5.4;
constexpr const char* RK_SUBVERSION = "a";
