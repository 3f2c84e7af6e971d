// Fuzz target: bytes opened as an archive for reading, listed, every entry read into bytes and through
// its entry stream, then everything extracted into a scratch folder three levels down.
//
// The property: every failure is an exception of the run-time layer (the archive's own included);
// content read whole has exactly its recorded size; the entry stream gives no more than the entry's
// data could hold; nothing is written outside the target folder.
#include <filesystem>
#include <memory>

#include "FuzzSupport.h"
#include "rtl/Streams.h"
#include "zip/AZip.h"

using namespace azip;

namespace {

template <typename Step>
bool Attempt(Step&& step) {
  try {
    step();
    return true;
  } catch (const rtl::Exception&) {
    return false;
  }
}

// The most an entry could rightly give: every byte of the input inflated at deflate's largest ratio.
uint64_t MostContent(size_t size) { return 1032 * uint64_t{size} + 0x10000; }

void CheckNothingOutside(const String& root) {
  const std::filesystem::path base(rtl::ToUtf8(root));
  for (const auto& item : std::filesystem::recursive_directory_iterator(base)) {
    const std::string name = std::filesystem::relative(item.path(), base).generic_string();
    if (name == "a" || name == "a/b" || name == "a/b/target") continue;
    if (name.rfind("a/b/target/", 0) != 0) fuzzsupport::Broken("written outside the target folder: " + name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzsupport::TScratchRoot scratch;
  rtl::TReadOnlyMemoryStream stream(data, static_cast<int64_t>(size));
  TZipFile archive;
  if (!Attempt([&] { archive.Open(stream, zmRead); })) return 0;
  const int count = archive.FileCount();
  Attempt([&] { archive.Comment(); });
  Attempt([&] { archive.FileNames(); });
  for (int i = 0; i < count; ++i) {
    const TZipHeader info = archive.GetFileInfo(i);
    Attempt([&] { archive.GetFileName(i); });
    Attempt([&] { archive.GetFileComment(i); });
    TBytes content;
    if (Attempt([&] { archive.Read(i, content); }) && content.size() != info.UncompressedSize)
      fuzzsupport::Broken("entry " + std::to_string(i) + " read with another size than recorded");
    Attempt([&] {
      std::unique_ptr<rtl::TStream> entry;
      TZipHeader local;
      archive.Read(i, entry, local);
      uint8_t buffer[0x4000];
      uint64_t total = 0;
      for (int64_t n; (n = entry->Read(buffer, sizeof buffer)) > 0;) {
        total += static_cast<uint64_t>(n);
        if (total > MostContent(size)) fuzzsupport::Broken("entry stream " + std::to_string(i) + " does not end");
      }
    });
  }
  const String target = rtl::PathCombine(scratch.Path(), rtl::FromUtf8("a/b/target"));
  rtl::ForceDirectories(target);
  Attempt([&] { archive.ExtractAll(target); });
  archive.Close();
  CheckNothingOutside(scratch.Path());
  rtl::DeleteTree(rtl::PathCombine(scratch.Path(), u"a"));
  return 0;
}
