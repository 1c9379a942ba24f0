#pragma once
#include <filesystem>
#include <string>

// A non-blocking Unix socket of the type (SOCK_SEQPACKET, SOCK_STREAM) listening at path. A
// socket file that nobody serves any more (left by a run that was killed) is replaced; a
// live one or any other file is not. -1 with the reason in error.
int SIM_iListen(const std::filesystem::path& path, int type, std::string& error);
