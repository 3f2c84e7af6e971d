// What the two fuzz targets share: a private scratch folder for the process, and the way a broken
// property is reported (a message, then abort, which libFuzzer keeps as a crash input).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/Text.h"

using namespace azip;

namespace fuzzsupport {

// Broken: the property does not hold for this input.
[[noreturn]] inline void Broken(const std::string& what) {
  std::fprintf(stderr, "property broken: %s\n", what.c_str());
  std::abort();
}

// TScratchRoot: a folder of this process's own in the temporary folder, removed at exit.
class TScratchRoot {
 public:
  TScratchRoot() {
    const String temp = rtl::TempFolder();
    for (unsigned attempt = 0;; ++attempt) {
      path_ = rtl::PathCombine(temp, rtl::FromUtf8("brisolt-fuzz-" + std::to_string(std::rand()) + "-" +
                                                   std::to_string(attempt)));
      if (rtl::CreateDirectoryPrivate(path_)) return;
      if (attempt > 1000) Broken("no scratch folder can be made");
    }
  }
  ~TScratchRoot() { rtl::DeleteTree(path_); }
  const String& Path() const { return path_; }

 private:
  String path_;
};

}  // namespace fuzzsupport
