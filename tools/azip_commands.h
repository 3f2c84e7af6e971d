// The azip subcommands. Each takes the arguments after its own name, does its work over TZipFile,
// and returns the process exit code; failures escape as exceptions, which the dispatcher reports
// as one line on standard error and turns into exit code 1.
#pragma once

#include <functional>
#include <vector>

#include "rtl/Text.h"
#include "zip/ZipParallelDeflate.h"

using namespace azip;

using AzipArgs = std::vector<String>;

// Reading side (azip.cpp).
int CmdList(const AzipArgs& args);     // azip list ARCHIVE
int CmdExtract(const AzipArgs& args);  // azip extract ARCHIVE FOLDER [-j N]
int CmdTest(const AzipArgs& args);     // azip test ARCHIVE

// Writing side (azip_write_commands.cpp).
// azip create ARCHIVE FOLDER [--store] [-j N]; `progress`, when set, hears of each entry written, on
// the calling thread, and `written` of the archive in place, before the warnings about its names.
int CmdCreate(const AzipArgs& args, const std::function<void(const TDeflateProgress&)>& progress = {},
              const std::function<void()>& written = {});
int CmdAdd(const AzipArgs& args);     // azip add ARCHIVE FILE [NAME]

// Usage: prints the usage text to standard error and returns exit code 2.
int Usage();
