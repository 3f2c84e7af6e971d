// The writing subcommands of azip: create packs a folder into a new archive, add extends one.
#include "tools/azip_commands.h"
#include "zip/AZip.h"

namespace {
const String kStoreOption = u"--store";
}  // namespace

// azip create ARCHIVE FOLDER [--store]: every file under FOLDER, named relative to it, deflated
// unless --store is given.
int CmdCreate(const AzipArgs& args) {
  if (args.size() < 2 || args.size() > 3) return Usage();
  if (args.size() == 3 && args[2] != kStoreOption) return Usage();
  const TZipCompression method = args.size() == 3 ? zcStored : zcDeflate;
  TZipFile::ZipDirectoryContents(args[0], args[1], method);
  return 0;
}

// azip add ARCHIVE FILE [NAME]: appends FILE, deflated, as NAME (by default its file-name part).
int CmdAdd(const AzipArgs& args) {
  if (args.size() < 2 || args.size() > 3) return Usage();
  const String entryName = args.size() == 3 ? args[2] : String();
  TZipFile archive;
  archive.Open(args[0], zmReadWrite);
  archive.Add(args[1], entryName);
  // Closed explicitly so that a failure to write the directory is reported.
  archive.Close();
  return 0;
}
