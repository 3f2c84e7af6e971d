// Fuzz target: bytes opened as an archive for reading and writing (on a byte stream), one entry added,
// closed, and opened again for reading.
//
// The property: every failure is an exception of the run-time layer; an archive that opened for
// writing opens again after Close, holding its old entries (same names, and the same content for
// every entry that could be read before) and the new one after them, whose content reads back.
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "rtl/Streams.h"
#include "zip/AZip.h"

using namespace azip;

namespace {

struct TOldEntry {
  TBytes name;
  bool readable = false;
  TBytes content;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtl::TBytesStream stream(TBytes(data, data + size));
  std::vector<TOldEntry> old;
  // The new entry's content: some of the input, so that it differs from run to run.
  const TBytes added(data, data + std::min<size_t>(size, 300));
  {
    TZipFile archive;
    try {
      archive.Open(stream, zmReadWrite);
    } catch (const rtl::Exception&) {
      return 0;
    }
    for (int i = 0; i < archive.FileCount(); ++i) {
      TOldEntry entry;
      entry.name = archive.GetFileInfo(i).FileName;
      try {
        archive.Read(i, entry.content);
        entry.readable = true;
      } catch (const rtl::Exception&) {
      }
      old.push_back(std::move(entry));
    }
    try {
      archive.Add(added, u"fuzz-added.bin", zcDeflate);
      archive.Close();
    } catch (const rtl::Exception& e) {
      fuzzsupport::Broken("adding to a byte stream failed: " + rtl::ToUtf8(e.Message()));
    }
  }

  stream.SetPosition(0);
  TZipFile again;
  try {
    again.Open(stream, zmRead);
  } catch (const rtl::Exception& e) {
    fuzzsupport::Broken("the archive does not open after adding: " + rtl::ToUtf8(e.Message()));
  }
  if (again.FileCount() != static_cast<int>(old.size()) + 1) fuzzsupport::Broken("the entry count changed");
  for (size_t i = 0; i < old.size(); ++i) {
    const int index = static_cast<int>(i);
    if (again.GetFileInfo(index).FileName != old[i].name) fuzzsupport::Broken("entry " + std::to_string(i) + " renamed");
    if (!old[i].readable) continue;
    TBytes content;
    try {
      again.Read(index, content);
    } catch (const rtl::Exception& e) {
      fuzzsupport::Broken("entry " + std::to_string(i) + " no longer reads: " + rtl::ToUtf8(e.Message()));
    }
    if (content != old[i].content) fuzzsupport::Broken("entry " + std::to_string(i) + " changed");
  }
  TBytes content;
  try {
    again.Read(static_cast<int>(old.size()), content);
  } catch (const rtl::Exception& e) {
    fuzzsupport::Broken("the new entry does not read: " + rtl::ToUtf8(e.Message()));
  }
  if (content != added || again.GetFileName(static_cast<int>(old.size())) != u"fuzz-added.bin")
    fuzzsupport::Broken("the new entry is not what was added");
  return 0;
}
