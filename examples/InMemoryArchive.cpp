// InMemoryArchive: writes an archive into a byte stream, opens it again and reads an entry back.
//
// Shows who owns what: the TBytesStream belongs to this program and outlives both archive objects;
// the entry stream from Read belongs to the caller and is released before the archive closes; every
// failure is an exception carrying the system's message.
#include <cstdio>

#include "rtl/Streams.h"
#include "zip/AZip.h"

using namespace azip;

int main() {
  try {
    rtl::TBytesStream storage;

    TZipFile writer;
    writer.Open(storage, zmWrite);
    const TBytes greeting = {'h', 'e', 'l', 'l', 'o', '\n'};
    writer.Add(greeting, u"docs/hello.txt", zcDeflate);
    writer.Add(greeting, u"docs/stored.txt", zcStored);
    writer.SetComment(u"made by the example");
    writer.Close();  // writes the central directory and the end record

    storage.SetPosition(0);
    TZipFile reader;
    reader.Open(storage, zmRead);
    for (int i = 0; i < reader.FileCount(); ++i) {
      const TZipHeader info = reader.GetFileInfo(i);
      std::printf("%s\t%u\t%s\n", rtl::ToUtf8(reader.GetFileName(i)).c_str(), info.UncompressedSize,
                  rtl::ToUtf8(CompressionName(static_cast<TZipCompression>(info.CompressionMethod))).c_str());
    }

    TBytes content;
    reader.Read(u"DOCS/HELLO.TXT", content);  // names match without regard to ASCII case
    std::printf("%.*s", static_cast<int>(content.size()), reinterpret_cast<const char*>(content.data()));
    std::printf("comment: %s\n", rtl::ToUtf8(reader.Comment()).c_str());
    return content == greeting ? 0 : 1;
  } catch (const rtl::Exception& e) {
    std::fprintf(stderr, "example: %s\n", e.what());
    return 1;
  }
}
