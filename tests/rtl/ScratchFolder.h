// ScratchFolder: a fresh folder in the temporary folder for one test, removed at its end.
#pragma once

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "rtl/Files.h"
#include "rtl/Streams.h"

#ifdef _WIN32
#include <process.h>
#define RTL_TEST_PID _getpid()
#else
#include <unistd.h>
#define RTL_TEST_PID getpid()
#endif

class ScratchFolder {
 public:
  ScratchFolder() {
    static std::atomic<int> counter{0};
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string("rtl-") + (test ? test->name() : "test") + "-" +
                             std::to_string(RTL_TEST_PID) + "-" + std::to_string(counter++);
    path_ = rtl::PathCombine(rtl::TempFolder(), rtl::FromUtf8(name));
    rtl::DeleteTree(path_);
    rtl::ForceDirectories(path_);
  }
  ~ScratchFolder() { rtl::DeleteTree(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const String& Path() const { return path_; }
  // At: the path of `relative` (written with "/") inside the folder.
  String At(const std::string& relative) const {
    String text = rtl::FromUtf8(relative);
    for (char16_t& c : text)
      if (c == u'/') c = rtl::PathDelim;
    return rtl::PathCombine(path_, text);
  }
  // Write: makes the file `relative` (and its folders) holding `content`.
  String Write(const std::string& relative, const std::string& content = "") const {
    const String file = At(relative);
    rtl::ForceDirectories(rtl::ExtractFileDir(file));
    rtl::TFileStream stream(file, rtl::fmCreate);
    stream.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
    return file;
  }

 private:
  String path_;
};
