// The writing subcommands of azip: create packs a folder into a new archive, add extends one.
//
// Neither writes over the archive it is given: the new archive goes into a temporary file beside it
// and takes its place only once its end record is written and flushed, so a failure, a full disk
// or a kill part-way leaves the old archive byte for byte.
#include <cstdio>
#include <memory>
#include <string>

#include "rtl/Files.h"
#include "rtl/ReplacementFile.h"
#include "tools/ThreadCountArgument.h"
#include "tools/azip_commands.h"
#include "zip/AZip.h"

using namespace azip;

namespace {
const String kStoreOption = u"--store";
constexpr size_t kNameWarningsShown = 20;

void PrintWarning(const String& text) {
  const std::string bytes = rtl::ToUtf8(u"azip: warning: " + text + u"\n");
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
}

// WarnOfWindowsNames: the archive's names that Windows cannot hold or folds together, on standard
// error. Only a warning: an archive may be meant for other systems.
void WarnOfWindowsNames(const String& archivePath) {
  TZipFile archive;
  archive.Open(archivePath, zmRead);
  const auto problems = zipentry::FindWindowsNameProblems(archive.FileNames());
  if (problems.empty()) return;
  for (size_t i = 0; i < problems.size() && i < kNameWarningsShown; ++i)
    PrintWarning(problems[i].Name + u": " + problems[i].Reason);
  PrintWarning(rtl::FromUtf8(std::to_string(problems.size())) +
               (problems.size() == 1 ? u" name" : u" names") + u" that Windows cannot hold or folds together" +
               (problems.size() > kNameWarningsShown ? u" (the first 20 shown)" : u""));
}
}  // namespace

// azip create ARCHIVE FOLDER [--store] [-j N]: every file under FOLDER, named relative to it,
// deflated where that makes it smaller unless --store is given, on N threads (default: one per
// processor). The archive it replaces is left out when it lies under FOLDER. Names that Windows cannot
// hold or folds together are named in warnings on standard error; the exit code stays 0. An ARCHIVE
// that exists and is not a regular file (a folder, a FIFO, a device) is refused before anything else.
int CmdCreate(const AzipArgs& args, const std::function<void(const TDeflateProgress&)>& progress,
              const std::function<void()>& written) {
  TParallelDeflateOptions options;
  options.Progress = progress;
  TZipCompression method = zcDeflate;
  AzipArgs paths;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kStoreOption) {
      method = zcStored;
    } else if (args[i] != u"-j") {
      paths.push_back(args[i]);
    } else if (++i == args.size() || !ParseThreadCount(args[i], options.Threads)) {
      return Usage();
    }
  }
  if (paths.size() != 2) return Usage();
  rtl::TReplacementFile::CheckTarget(paths[0]);
  ZipDirectoryContentsParallel(paths[0], paths[1], method, options);
  if (written) written();
  WarnOfWindowsNames(paths[0]);
  return 0;
}

// azip add ARCHIVE FILE [NAME]: a copy of ARCHIVE with FILE appended, deflated, as NAME (by default
// its file-name part). The entries already there are copied as they stand, not recompressed; an
// empty ARCHIVE file is taken as an empty archive.
int CmdAdd(const AzipArgs& args) {
  if (args.size() < 2 || args.size() > 3) return Usage();
  const String& archivePath = args[0];
  const String& filePath = args[1];
  const String entryName = args.size() == 3 ? args[2] : String();
  // Before the archive is opened: a FIFO would hold the reading up, and a device is no archive.
  rtl::TReplacementFile::CheckTarget(archivePath);
  // Asked by identity, before anything is opened, so that every name of the archive is refused alike
  // here and on Windows, where its share mode would otherwise refuse it with another message.
  const auto archiveIdentity = rtl::FileIdentity(archivePath);
  if (archiveIdentity.has_value() && rtl::FileIdentity(filePath) == archiveIdentity)
    throw EZipException(zipmsg::kAddsItself + filePath);

  auto archiveFile = std::make_unique<rtl::TFileStream>(archivePath, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  {
    rtl::TFileStream file(filePath, rtl::fmOpenRead | rtl::fmShareDenyWrite);  // a missing FILE fails first
  }
  TZipFile source;
  if (archiveFile->Size() > 0) source.Open(*archiveFile, zmRead);

  rtl::TReplacementFile replacement(archivePath);
  {
    TZipFile archive;
    archive.Open(replacement.Stream(), zmWrite);
    if (source.Mode() != zmClosed) {
      // The new entry is named in the archive's encoding, as if it had been written in place.
      archive.SetUTF8Support(source.UTF8Support());
      for (int i = 0; i < source.FileCount(); ++i) archive.CopyEntry(source, i);
      archive.CopyComment(source);
    }
    archive.Add(filePath, entryName);
    // Closed explicitly so that a failure to write the directory is reported.
    archive.Close();
  }
  // Windows renames nothing over a file that is open.
  source.Close();
  archiveFile.reset();
  replacement.Commit();
  return 0;
}
