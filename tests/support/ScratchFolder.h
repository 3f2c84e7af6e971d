// ScratchFolder: a new, empty folder in the temporary folder for one test, removed with all it holds
// when the object goes. The native, sanitizer and Windows test programs run side by side, so each
// folder is made by one atomic create under a fresh name, never cleared and reused.
#pragma once

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/Streams.h"

using namespace azip;

namespace testsupport {

class ScratchFolder {
 public:
  ScratchFolder() {
    static std::atomic<unsigned> counter{std::random_device{}()};
    const String temp = rtl::TempFolder();
    for (int attempt = 0; attempt < 1000; ++attempt) {
      path_ = rtl::PathCombine(temp, rtl::FromUtf8("brisolt-test-" + std::to_string(counter++)));
      if (rtl::CreateDirectoryPrivate(path_)) return;
    }
    throw rtl::Exception(u"Cannot make a scratch folder in " + temp);
  }
  ~ScratchFolder() { rtl::DeleteTree(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const String& Path() const { return path_; }

  // At: the path of `relative`, written with "/", inside the folder.
  String At(const std::string& relative) const {
    String text = rtl::FromUtf8(relative);
    for (char16_t& c : text)
      if (c == u'/') c = rtl::PathDelim;
    return rtl::PathCombine(path_, text);
  }

  // Write: makes the file `relative` (and its folders) holding `content`; returns its path.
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

// Content: the bytes of a file, as text; empty when it cannot be read.
inline std::string Content(const String& path) {
  std::ifstream in(rtl::ToUtf8(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline size_t FileCountIn(const String& folder) { return rtl::ListFilesRecursive(folder).size(); }

inline void WriteText(rtl::TStream& stream, const std::string& text) {
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

}  // namespace testsupport
