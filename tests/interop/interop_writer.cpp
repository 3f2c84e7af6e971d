// interop_writer ARCHIVE SOURCE OFFSET: writes ARCHIVE as OFFSET bytes of filler (byte i is i % 251)
// followed by an archive made in that same stream at OFFSET. It holds every file under SOURCE,
// named relative to it with "/", deflated and stored in turn (the first deflated), each with the
// entry comment "Comment on <name>", and the archive comment kArchiveComment. It covers what azip
// cannot do from its command line: entry comments and an archive that starts inside a stream.
// Paths are taken as UTF-8. Exit code 0 on success, 1 with a message on failure, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "rtl/Files.h"
#include "zip/AZip.h"

using namespace azip;

namespace {

const String kArchiveComment = u"Archive comment: caf\u00E9, \u6CE8\u91CA";

void Write(const String& archivePath, const String& source, int64_t offset) {
  rtl::TFileStream file(archivePath, rtl::fmCreate);
  for (int64_t i = 0; i < offset; ++i) {
    const uint8_t filler = static_cast<uint8_t>(i % 251);
    file.WriteBuffer(&filler, 1);
  }
  TZipFile archive;
  archive.Open(file, zmWrite);
  const String prefix = rtl::IncludeTrailingPathDelimiter(source);
  int index = 0;
  for (const String& path : rtl::ListFilesRecursive(source)) {
    String name = path.substr(prefix.size());
    for (char16_t& c : name) {
      if (rtl::IsPathDelimiter(c)) c = u'/';
    }
    archive.Add(path, name, index % 2 == 0 ? zcDeflate : zcStored);
    archive.SetFileComment(index, u"Comment on " + name);
    ++index;
  }
  archive.SetComment(kArchiveComment);
  archive.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: interop_writer ARCHIVE SOURCE OFFSET\n", stderr);
    return 2;
  }
  try {
    Write(rtl::FromUtf8(argv[1]), rtl::FromUtf8(argv[2]), std::atoll(argv[3]));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "interop_writer: %s\n", e.what());
    return 1;
  }
}
