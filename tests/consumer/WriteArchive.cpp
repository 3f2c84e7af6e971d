// write_archive ARCHIVE: writes a small archive through the installed library (a deflated entry, a
// stored one in a folder, a comment), then opens it again and checks what it reads back. It has an
// rtl/Text.h, a String and an OnInterrupt of its own, as any program may: the library's names are
// all in the namespace azip and its headers include only each other.
#include "rtl/Text.h"

#include <azip/AZip.h>

#include <cstdio>
#include <string>

extern "C" void OnInterrupt(int) {}

int main(int argc, char** argv) {
  const String usage = {"usage: write_archive ARCHIVE\n", 28};
  if (argc != 2) {
    std::fwrite(usage.text, 1, usage.size, stderr);
    return 2;
  }
  try {
    const azip::String path = azip::rtl::FromUtf8(argv[1]);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a text that deflates well\n";
    const azip::TBytes deflated(text.begin(), text.end());
    const azip::TBytes stored = {0x00, 0x01, 0x02, 0xFF};

    azip::TZipFile writer;
    writer.Open(path, azip::zmWrite);
    writer.Add(deflated, u"text.txt", azip::zcDeflate);
    writer.Add(stored, u"data/bytes.bin", azip::zcStored);
    writer.SetComment(u"made by the consumer");
    writer.Close();

    azip::TZipFile reader;
    reader.Open(path, azip::zmRead);
    azip::TBytes back;
    reader.Read(u"text.txt", back);
    if (reader.FileCount() != 2 || back != deflated) {
      std::fprintf(stderr, "write_archive: the archive read back differs\n");
      return 1;
    }
    std::printf("wrote %d entries\n", reader.FileCount());
    return 0;
  } catch (const azip::rtl::Exception& e) {
    std::fprintf(stderr, "write_archive: %s\n", e.what());
    return 1;
  }
}
