// TZipFile's own extraction: Extract, ExtractAll and ExtractZipFile, entry by entry, with the folders
// made so far kept in the archive's std::set. Apart from the reader so that a program that extracts
// through the parallel extractor (the launcher) compiles no std::set code at all.
#include <atomic>
#include <set>

#include "zip/AZip.h"
#include "zip/ZipErrors.h"
#include "zip/ZipExtraction.h"

namespace azip {

namespace {

// TForcedFolders: an archive's record of the folders Extract has made, as zipread::TMadeFolders.
class TForcedFolders final : public zipread::TMadeFolders {
 public:
  explicit TForcedFolders(std::set<String>& folders) : folders_(folders) {}
  bool Contains(const String& folder) const override { return folders_.count(folder) != 0; }
  void Add(const String& folder) override { folders_.insert(folder); }

 private:
  std::set<String>& folders_;
};

}  // namespace

void TZipFile::Extract(int Index, const String& Path, bool CreateSubdirs) {
  zipread::TCopyControl control;
  if (FCancelFlag != nullptr) {
    control.stopping = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
    control.stoppingContext = const_cast<std::atomic<bool>*>(FCancelFlag);
  }
  TForcedFolders madeFolders(FForcedFolders);
  zipread::Noted(*this, Index, [&] {
    if (!zipread::ExtractEntry(*this, *FStream, zipread::LocateEntry(*this, Index), Path, CreateSubdirs,
                               madeFolders, control))
      throw rtl::EAbort();
  });
}

void TZipFile::Extract(const String& FileName, const String& Path, bool CreateSubdirs) {
  const int index = IndexOf(FileName);
  zipread::Noted(*this, index, [&] { Extract(index, Path, CreateSubdirs); }, &FileName);
}

void TZipFile::ExtractAll(const String& Path) {
  if (FMode != zmRead && FMode != zmReadWrite) ziperrors::ThrowZipError(zipmsg::kMustBeOpenForReading);
  const int count = FileCount();
  for (int i = 0; i < count; ++i) Extract(i, Path, true);
}

void TZipFile::ExtractZipFile(const String& ZipFileName, const String& Path) {
  TZipFile archive;
  archive.Open(ZipFileName, zmRead);
  archive.ExtractAll(Path);
  archive.Close();
}

}  // namespace azip
