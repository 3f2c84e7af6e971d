// Helpers of the archive reader's tests: the committed peer fixtures, a scratch folder, small files,
// and hand-made archives built byte by byte (with zlib for deflated data, never our own writer).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <typeinfo>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/Streams.h"
#include "tests/support/ScratchFolder.h"
#include "zip/AZip.h"

using namespace azip;

namespace ziptest {

inline String U(const std::string& utf8) { return rtl::FromUtf8(utf8); }
inline std::string N(const String& text) { return rtl::ToUtf8(text); }
inline TBytes B(const std::string& text) { return TBytes(text.begin(), text.end()); }

// FixtureSource: the path of a committed fixture archive, as the test program sees it (under Wine the
// Unix folder is on drive Z:).
inline String FixtureSource(const char* name) {
  String path = U(std::string(BRISOLT_ZIP_FIXTURES) + "/" + name);
#ifdef _WIN32
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  path = u"Z:" + path;
#endif
  return path;
}

inline TBytes ReadFile(const String& path);
inline void WriteFile(const String& path, const TBytes& bytes);
// Fixture: a private copy of a fixture archive, made on first use. Opening an archive by name keeps
// it unshared, so test programs running side by side must not open the committed file itself.
String Fixture(const char* name);

// The contents the fixture script packs.
inline TBytes Hello() { return B("hello world\n"); }
inline TBytes Numbers(int last = 5000) {
  std::string text;
  for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\n";
  return B(text);
}

// TScratchFolder: the shared scratch folder; `scratch / "a/b"` is the path of a/b inside it.
class TScratchFolder : public testsupport::ScratchFolder {
 public:
  String operator/(const std::string& relative) const { return At(relative); }
};

inline TBytes ReadFile(const String& path) {
  rtl::TFileStream file(path, rtl::fmOpenRead | rtl::fmShareDenyNone);
  TBytes bytes(static_cast<size_t>(file.Size()));
  if (!bytes.empty()) file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

inline void WriteFile(const String& path, const TBytes& bytes) {
  rtl::TFileStream file(path, rtl::fmCreate);
  if (!bytes.empty()) file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Relative paths of every file below `root`, "/"-separated and sorted.
inline std::vector<std::string> FilesBelow(const String& root) {
  std::vector<std::string> found;
  const size_t skip = rtl::IncludeTrailingPathDelimiter(root).size();
  for (const String& file : rtl::ListFilesRecursive(root)) {
    std::string relative = N(file.substr(skip));
    for (char& c : relative)
      if (c == '\\') c = '/';
    found.push_back(relative);
  }
  std::sort(found.begin(), found.end());
  return found;
}

inline String Fixture(const char* name) {
  static TScratchFolder copies;
  const String copy = copies / name;
  if (!rtl::FileExists(copy)) WriteFile(copy, ReadFile(FixtureSource(name)));
  return copy;
}

inline TBytes RawDeflate(const TBytes& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  TBytes out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline uint32_t Crc(const TBytes& data) {
  return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// TRawEntry: one entry of a hand-made archive. Data is stored as given for method 0 and raw-deflated
// for method 8; other methods store it as given. With bit 3 in `flag` the local header's CRC and sizes
// are zero and a data descriptor follows the data.
struct TRawEntry {
  TRawEntry(std::string name, TBytes content, uint16_t method = zcStored, uint16_t flag = 0, std::string comment = {})
      : name(std::move(name)), content(std::move(content)), method(method), flag(flag), comment(std::move(comment)) {}
  std::string name;  // bytes as they go into the archive
  TBytes content;
  uint16_t method;
  uint16_t flag;
  std::string comment;
};

// TRawArchive: the bytes of a hand-made archive and where its records lie, counted from its start.
struct TRawArchive {
  TBytes bytes;
  std::vector<size_t> localOffsets;
  std::vector<size_t> centralOffsets;
  size_t directoryOffset = 0;
  size_t endOffset = 0;
};

inline void Put16(TBytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(TBytes& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
inline void PutText(TBytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

inline TRawArchive MakeArchive(const std::vector<TRawEntry>& entries, const std::string& comment = "") {
  TRawArchive a;
  TBytes& out = a.bytes;
  struct TSizes { uint32_t crc, compressed, size; };
  std::vector<TSizes> sizes;
  for (const TRawEntry& e : entries) {
    const TBytes data = e.method == zcDeflate ? RawDeflate(e.content) : e.content;
    const TSizes s{Crc(e.content), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(e.content.size())};
    sizes.push_back(s);
    const bool descriptor = (e.flag & 0x0008) != 0;
    a.localOffsets.push_back(out.size());
    Put32(out, 0x04034B50);
    Put16(out, 20);
    Put16(out, e.flag);
    Put16(out, e.method);
    Put32(out, 0x3C210000);  // 2010-01-01 00:00
    Put32(out, descriptor ? 0 : s.crc);
    Put32(out, descriptor ? 0 : s.compressed);
    Put32(out, descriptor ? 0 : s.size);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, 0);
    PutText(out, e.name);
    out.insert(out.end(), data.begin(), data.end());
    if (descriptor) {
      Put32(out, 0x08074B50);
      Put32(out, s.crc);
      Put32(out, s.compressed);
      Put32(out, s.size);
    }
  }
  a.directoryOffset = out.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    const TRawEntry& e = entries[i];
    a.centralOffsets.push_back(out.size());
    Put32(out, 0x02014B50);
    Put16(out, 20);
    Put16(out, 20);
    Put16(out, e.flag);
    Put16(out, e.method);
    Put32(out, 0x3C210000);
    Put32(out, sizes[i].crc);
    Put32(out, sizes[i].compressed);
    Put32(out, sizes[i].size);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(e.comment.size()));
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(a.localOffsets[i]));
    PutText(out, e.name);
    PutText(out, e.comment);
  }
  a.endOffset = out.size();
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(a.endOffset - a.directoryOffset));
  Put32(out, static_cast<uint32_t>(a.directoryOffset));
  Put16(out, static_cast<uint32_t>(comment.size()));
  PutText(out, comment);
  return a;
}

// EXPECT_ZIP_THROW: `statement` throws exactly the exception type E with `message`.
#define EXPECT_ZIP_THROW(statement, E, message)                                           \
  do {                                                                                    \
    try {                                                                                 \
      statement;                                                                          \
      ADD_FAILURE() << "no exception from " #statement;                                   \
    } catch (const E& e) {                                                                \
      EXPECT_EQ(typeid(e), typeid(E)) << #statement << " threw " << typeid(e).name();     \
      EXPECT_EQ(::ziptest::N(e.Message()), ::ziptest::N(String(message))) << #statement; \
    } catch (const std::exception& e) {                                                   \
      ADD_FAILURE() << "wrong exception type from " #statement ": " << e.what();          \
    }                                                                                     \
  } while (false)

}  // namespace ziptest
