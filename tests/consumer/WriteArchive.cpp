// write_archive ARCHIVE: writes a small archive through the installed library (a deflated entry, a
// stored one in a folder, a comment), then opens it again and checks what it reads back.
#include <azip/AZip.h>

#include <cstdio>
#include <string>

using namespace azip;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_archive ARCHIVE\n");
    return 2;
  }
  try {
    const String path = rtl::FromUtf8(argv[1]);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a text that deflates well\n";
    const TBytes deflated(text.begin(), text.end());
    const TBytes stored = {0x00, 0x01, 0x02, 0xFF};

    TZipFile writer;
    writer.Open(path, zmWrite);
    writer.Add(deflated, u"text.txt", zcDeflate);
    writer.Add(stored, u"data/bytes.bin", zcStored);
    writer.SetComment(u"made by the consumer");
    writer.Close();

    TZipFile reader;
    reader.Open(path, zmRead);
    TBytes back;
    reader.Read(u"text.txt", back);
    if (reader.FileCount() != 2 || back != deflated) {
      std::fprintf(stderr, "write_archive: the archive read back differs\n");
      return 1;
    }
    std::printf("wrote %d entries\n", reader.FileCount());
    return 0;
  } catch (const rtl::Exception& e) {
    std::fprintf(stderr, "write_archive: %s\n", e.what());
    return 1;
  }
}
