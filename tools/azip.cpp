// azip: lists, tests and extracts archives (and creates and extends them, azip_write_commands.cpp).
//
//   azip list ARCHIVE            one line an entry: name, size, compressed size, method (tab-separated)
//   azip extract ARCHIVE FOLDER  every entry under FOLDER, with its folders; on N threads with -j N
//                                anywhere after `extract` (default: one per processor, fewer for
//                                small files)
//   azip create ARCHIVE FOLDER   packs FOLDER, deflating on N threads with -j N (default: one per
//                                processor; azip_write_commands.cpp)
//   azip test ARCHIVE            reads every entry and checks its CRC-32; names the first bad one
//   azip --help                  the usage of every command on standard output (also -h, help)
//
// On a terminal, extract, test and create show how far they are on standard error (tools/TerminalProgress.h).
// list, test and extract read a launcher as the package it carries (publish/LauncherReader.h).
// An entry azip cannot read (a method without a handler, a name that says it is UTF-8 and is not) is
// named in the error, as is an empty file given as an archive.
// Output is UTF-8. Failures print "azip: <message>" on standard error; exit code 0 on success, 1 on
// failure, 2 for a wrong command line.
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "publish/LauncherReader.h"
#include "rtl/Interruption.h"
#include "rtl/Warnings.h"
#include "tools/TerminalProgress.h"
#include "tools/ThreadCountArgument.h"
#include "tools/azip_commands.h"
#include "zip/AZip.h"
#include "zip/ZipFormat.h"
#include "zip/ZipParallelExtract.h"

using namespace azip;

namespace {

void Print(std::FILE* to, const String& line) {
  const std::string bytes = rtl::ToUtf8(line + u"\n");
  std::fwrite(bytes.data(), 1, bytes.size(), to);
}

String Decimal(uint64_t value) { return rtl::Decimal(static_cast<int64_t>(value)); }

String Hex32(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return rtl::FromUtf8(text);
}

String MethodName(uint16_t method) {
  return method <= 0xFF ? CompressionName(static_cast<TZipCompression>(method)) : String(u"Unknown");
}

// The length of the UTF-8 sequence a byte leads, 0 for a byte that leads none.
size_t SequenceLength(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Escaped: the bytes of a name as far as they are UTF-8, every byte that is not shown as \xNN.
String Escaped(const TBytes& bytes) {
  String text;
  for (size_t i = 0; i < bytes.size();) {
    const uint8_t lead = bytes[i];
    const size_t length = SequenceLength(lead);
    if (length > 0 && i + length <= bytes.size()) {
      try {
        text += rtl::Utf8Decode(bytes.data() + i, length);
        i += length;
        continue;
      } catch (const rtl::EEncodingError&) {
        // shown byte by byte below
      }
    }
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(lead));
    text += rtl::FromUtf8(hex);
    ++i;
  }
  return text;
}

// TEntryName: an entry's name as azip shows it. A name that says it is UTF-8 and is not cannot be
// decoded: it is shown escaped, with the message that names the entry.
struct TEntryName {
  String shown;
  String error;  // empty when the name decodes
};

TEntryName EntryName(TZipFile& archive, int index) {
  try {
    return {archive.GetFileName(index), String()};
  } catch (const rtl::EEncodingError&) {
    const String shown = Escaped(archive.GetFileInfo(index).FileName);
    return {shown, shown + u": the name is not valid UTF-8 (entry " + Decimal(static_cast<uint64_t>(index) + 1) +
                       u" of " + Decimal(static_cast<uint64_t>(archive.FileCount())) + u")"};
  }
}

// Described: the library's message, after the name of the entry it failed on (as the listing shows
// it) unless the message names it already or no entry is concerned.
String Described(TZipFile& archive, const rtl::Exception& e) {
  const String name = e.EntryIndex() >= 0 ? EntryName(archive, e.EntryIndex()).shown : e.EntryName();
  if (name.empty() || e.Message().find(name) != String::npos) return e.Message();
  return name + u": " + e.Message();
}

// RequireReadable: what the library would refuse only with "Item not found", or with an encoding
// error that names nothing, is refused here naming the entry: a method without a handler, a name
// that does not decode.
void RequireReadable(TZipFile& archive, int index) {
  const TEntryName name = EntryName(archive, index);
  if (!name.error.empty()) throw rtl::Exception(name.error);
  const uint16_t method = archive.GetFileInfo(index).CompressionMethod;
  if (!CompressionHandlers().ContainsKey(static_cast<TZipCompression>(method & 0xFF))) {
    throw rtl::Exception(name.shown + u": compression method " + MethodName(method) + u" (" + Decimal(method) +
                         u") is not supported");
  }
}

// TArchiveSource: what an archive opened for reading is read from: the file, or the package of the
// launcher that the file is. Lives as long as the archive is open.
struct TArchiveSource {
  std::unique_ptr<rtl::TStream> stream;
  std::optional<TCarriedPackage> package;
};

// OpenForReading: the archive in the file at `path`, shared for reading (so that each extracting
// thread can open it again). A file that is not an archive from its start but a launcher is read as
// the package it carries, found as the launcher finds it, and a line on standard error says so. Any
// other prefix keeps the reader's "Error reading zip file": an archive behind a foreign program is
// read only when its offsets count from the file's start. An empty file is said to be one, where
// the library's "Stream read error" would leave the user guessing.
TArchiveSource OpenForReading(TZipFile& archive, const String& path) {
  auto file = std::make_unique<rtl::TFileStream>(path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  try {
    archive.Open(*file, zmRead);
    return {std::move(file), std::nullopt};
  } catch (const EZipException& e) {
    if (e.Message() == zipmsg::kStreamRead) throw rtl::Exception(path + u": the file is empty, not a zip archive");
    if (e.Message() != zipmsg::kErrorReading) throw;
    const std::optional<TCarriedPackage> package = FindCarriedPackage(*file);
    if (!package) throw;
    TArchiveSource source{std::make_unique<TPackageStream>(std::move(file), *package), package};
    archive.Open(*source.stream, zmRead);
    Print(stderr, path + u": the package of a launcher (" +
                      (package->Form == pfResource ? u"resource form), " : u"appended form), ") +
                      rtl::FromUtf8(Grouped(archive.FileCount())) + u" entries");
    return source;
  }
}

// Sources: new streams over the same bytes as `source`, for the extracting threads.
TZipSourceOpener Sources(const String& path, const TArchiveSource& source) {
  if (!source.package) return FileSources(path);
  return [path, package = *source.package]() -> std::unique_ptr<rtl::TStream> {
    return std::make_unique<TPackageStream>(
        std::make_unique<rtl::TFileStream>(path, rtl::fmOpenRead | rtl::fmShareDenyNone), package);
  };
}

// EntryCrc: the CRC-32 of the entry's content as far as its central size reaches. Read(n) is told
// the bytes read so far after each chunk. The entry stream checks the CRC-32 itself on its last read,
// which fills the buffer before it fails: the content's CRC-32 is still computed, for the message.
uint32_t EntryCrc(TZipFile& archive, int index, uint32_t size, const std::function<void(int64_t)>& read) {
  std::unique_ptr<rtl::TStream> stream;
  TZipHeader local;
  archive.Read(index, stream, local);
  uLong crc = crc32(0, nullptr, 0);
  if (size == 0) return static_cast<uint32_t>(crc);
  const int64_t chunk = std::min<int64_t>(size, zipformat::kCopyChunk);
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(chunk));
  for (int64_t left = size; left > 0;) {
    const int64_t n = std::min(left, chunk);
    try {
      stream->ReadBuffer(buffer.get(), n);
    } catch (const EZipException& e) {
      if (left != n || e.Message().rfind(zipmsg::kCrcMismatch, 0) != 0) throw;
    }
    crc = crc32(crc, buffer.get(), static_cast<uInt>(n));
    left -= n;
    read(size - left);
  }
  return static_cast<uint32_t>(crc);
}

bool IsHelpOption(const String& arg) { return arg == u"--help" || arg == u"-h"; }

// The command lines, for the usage and the help alike.
const char16_t* const kSynopsis =
    u"usage: azip list ARCHIVE\n"
    u"       azip extract ARCHIVE FOLDER [-j N]\n"
    u"       azip test ARCHIVE\n"
    u"       azip create ARCHIVE FOLDER [--store] [-j N]\n"
    u"       azip add ARCHIVE FILE [NAME]\n"
    u"       azip --help | --version";

// Help: what each command does, in 80 columns, on standard output.
int Help() {
  Print(stdout,
        String(u"azip: lists, tests, extracts, creates and extends zip archives.\n\n") + kSynopsis +
            u"\n\n"
            u"  list     a line an entry: name, size, compressed size, method (tab-separated)\n"
            u"  extract  every entry under FOLDER, with its folders\n"
            u"  test     reads every entry and checks its CRC-32; names the first bad one\n"
            u"  create   every file under FOLDER, named relative to it, deflated (or stored);\n"
            u"           warns of names Windows cannot hold or folds together\n"
            u"  add      a copy of ARCHIVE with FILE appended, deflated, as NAME (by default\n"
            u"           its file name)\n"
            u"  -j N     on N threads (by default one per processor; extract takes fewer\n"
            u"           for small files)\n"
            u"\n"
            u"list, test and extract also read the package of a launcher that brisolt-pack\n"
            u"made, in either form.\n"
            u"create and add write the new archive beside ARCHIVE and rename it into place\n"
            u"once it is complete. On a terminal, extract, test and create show their\n"
            u"progress on standard error. Output is UTF-8. Exit code: 0 on success, 1 on\n"
            u"failure, 2 for a wrong command line.");
  return 0;
}

// CreateWithProgress: azip create, its progress line drawn once the folder has been listed.
int CreateWithProgress(const AzipArgs& args) {
  std::optional<TTerminalProgress> progress;
  const int code = CmdCreate(args, [&progress](const TDeflateProgress& done) {
    if (!progress) progress.emplace(u"creating", done.EntriesTotal, done.BytesTotal);
    progress->Update(done.EntriesDone, done.BytesDone);
  }, [&progress] { if (progress) progress->Finish(); });
  if (progress) progress->Finish();
  return code;
}

bool IsCommand(const String& name) {
  return name == u"list" || name == u"extract" || name == u"test" || name == u"create" || name == u"add";
}

void PrintWarning(const String& text) { Print(stderr, u"azip: warning: " + text); }

int Run(const AzipArgs& all) {
  rtl::RemoveTemporaryFilesOnInterrupt();  // an interrupted create or add leaves no temporary file
  rtl::SetWarningHandler(PrintWarning);
  if (all.empty()) return Usage();
  const String& command = all[0];
  const AzipArgs args(all.begin() + 1, all.end());
  if (IsHelpOption(command) || command == u"help") return Help();
  if (command == u"--version") {
    Print(stdout, u"azip " BRISOLT_VERSION);
    return 0;
  }
  if (IsCommand(command) && !args.empty() && IsHelpOption(args[0])) return Help();
  try {
    if (command == u"list") return CmdList(args);
    if (command == u"extract") return CmdExtract(args);
    if (command == u"test") return CmdTest(args);
    if (command == u"create") return CreateWithProgress(args);
    if (command == u"add") return CmdAdd(args);
    return Usage();
  } catch (const rtl::Exception& e) {
    Print(stderr, u"azip: " + e.Message());
  } catch (const std::exception& e) {
    Print(stderr, u"azip: " + rtl::FromUtf8(e.what()));
  }
  return 1;
}

}  // namespace

int Usage() {
  Print(stderr, kSynopsis);
  return 2;
}

// A name that does not decode is listed escaped, the listing goes on, and the first such entry is
// reported at its end with exit code 1.
int CmdList(const AzipArgs& args) {
  if (args.size() != 1) return Usage();
  TZipFile archive;
  const TArchiveSource source = OpenForReading(archive, args[0]);
  String firstError;
  for (int i = 0; i < archive.FileCount(); ++i) {
    const TZipHeader info = archive.GetFileInfo(i);
    const TEntryName name = EntryName(archive, i);
    if (firstError.empty()) firstError = name.error;
    Print(stdout, name.shown + u"\t" + Decimal(info.UncompressedSize) + u"\t" + Decimal(info.CompressedSize) + u"\t" +
                      MethodName(info.CompressionMethod));
  }
  if (firstError.empty()) return 0;
  Print(stderr, u"azip: " + firstError);
  return 1;
}

int CmdExtract(const AzipArgs& args) {
  int threads = 0;  // one per processor
  AzipArgs paths;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != u"-j") {
      paths.push_back(args[i]);
    } else if (++i == args.size() || !ParseThreadCount(args[i], threads)) {
      return Usage();
    }
  }
  if (paths.size() != 2) return Usage();
  TZipFile archive;
  const TArchiveSource source = OpenForReading(archive, paths[0]);
  TParallelExtractOptions options;
  options.Threads = threads > 0 ? threads : AutomaticExtractThreads(archive);
  options.OpenSource = Sources(paths[0], source);
  options.CheckEntry = [&archive](int index) { RequireReadable(archive, index); };
  // Taken before the threads start, which then share the directory. A sum of 32-bit sizes over an
  // int's worth of entries stays below 2^63.
  const int count = archive.FileCount();
  std::vector<int64_t> sizes(static_cast<size_t>(count));
  int64_t bytesTotal = 0;
  for (int i = 0; i < count; ++i) {
    sizes[static_cast<size_t>(i)] = archive.GetFileInfo(i).UncompressedSize;
    bytesTotal += sizes[static_cast<size_t>(i)];
  }
  TTerminalProgress progress(u"extracting", count, bytesTotal);
  int64_t bytesDone = 0;
  options.Progress = [&](int index) {
    bytesDone += sizes[static_cast<size_t>(index)];
    progress.Update(index + 1, bytesDone);
  };
  try {
    ExtractAllParallel(archive, paths[1], options);
  } catch (const rtl::Exception& e) {
    throw rtl::Exception(Described(archive, e));
  }
  archive.Close();
  progress.Finish();
  return 0;
}

int CmdTest(const AzipArgs& args) {
  if (args.size() != 1) return Usage();
  TZipFile archive;
  const TArchiveSource source = OpenForReading(archive, args[0]);
  const int count = archive.FileCount();
  int64_t bytesTotal = 0;
  for (int i = 0; i < count; ++i) bytesTotal += archive.GetFileInfo(i).UncompressedSize;
  TTerminalProgress progress(u"testing", count, bytesTotal);
  int64_t bytesDone = 0;
  for (int i = 0; i < count; ++i) {
    const TZipHeader info = archive.GetFileInfo(i);
    RequireReadable(archive, i);
    const String name = archive.GetFileName(i);
    try {
      const uint32_t crc =
          EntryCrc(archive, i, info.UncompressedSize, [&](int64_t read) { progress.Update(i, bytesDone + read); });
      bytesDone += info.UncompressedSize;
      progress.Update(i + 1, bytesDone);
      if (crc != info.CRC32) {
        progress.Finish();
        Print(stderr, u"azip: " + name + u": CRC-32 mismatch (recorded " + Hex32(info.CRC32) + u", content " +
                          Hex32(crc) + u")");
        return 1;
      }
    } catch (const rtl::Exception& e) {
      progress.Finish();
      Print(stderr, u"azip: " + Described(archive, e));
      return 1;
    }
  }
  progress.Finish();
  Print(stdout, u"No errors in " + Decimal(static_cast<uint64_t>(count)) + u" entries");
  return 0;
}

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Arguments arrive as UTF-16; output goes out as UTF-8 bytes, unchanged (binary mode keeps "\n").
int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  AzipArgs args;
  for (int i = 1; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return Run(args);
}
#else
// Arguments arrive as UTF-8.
int main(int argc, char** argv) {
  AzipArgs args;
  for (int i = 1; i < argc; ++i) args.push_back(rtl::FromUtf8(argv[i]));
  return Run(args);
}
#endif
