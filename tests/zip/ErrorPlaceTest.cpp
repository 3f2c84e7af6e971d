// Errors say where they failed beside their fixed message: the archive's file name, and the index and
// name of the entry an operation on one entry failed on, for the archive class's own errors and for
// those it passes on.
#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "ZipTestSupport.h"

using namespace azip;
using namespace ziptest;

namespace {

// entryIndex is -1 where the error belongs to no entry in the archive, yet entryName can still
// hold the name asked for. type refers to a typeid result, which lasts as long as the program, so
// the reference stays valid.
struct TPlaceCase {
  const char* name;
  bool badName;  // the archive holds "hell\xFF.txt" as its third entry
  std::function<void(const String& archiveFile)> action;  // on a copy of the archive below
  const std::type_info& type;
  String message;
  bool namesArchive;
  int entryIndex;
  String entryName;
};

// good.txt (stored), bad.bin (stored, its CRC-32 field wrong), "hell\xFF.txt" (says UTF-8, is not)
// or "other.txt", packed.bin (method 12, no handler).
TBytes PlacesArchive(bool badName = false) {
  // The cases rely on this order: their entry indexes 0 to 3 are positions in this list.
  TRawArchive a = MakeArchive({{"good.txt", Hello()},
                               {"bad.bin", Hello()},
                               badName ? TRawEntry{"hell\xFF.txt", Hello(), zcStored, 0x0800} : TRawEntry{"other.txt", Hello()},
                               {"packed.bin", Hello(), zcBZIP2}});
  // Offset 16 of a central directory record is the low byte of its CRC-32. The data stays as it
  // was, so the archive still opens and bad.bin fails only when its content is checked.
  a.bytes[a.centralOffsets[1] + 16] ^= 0xFF;
  return a.bytes;
}

std::vector<TPlaceCase> PlaceCases() {
  // These bytes are not valid UTF-8, so the errors are expected to name the entry by their CP437
  // reading instead.
  const String badName = rtl::Cp437Decode(B("hell\xFF.txt"));
  // The archive is a local, gone by the time the test catches the error, so the exception itself
  // has to carry the place.
  auto opened = [](const String& file, const std::function<void(TZipFile&)>& then) {
    TZipFile archive;
    archive.Open(file, zmRead);
    then(archive);
  };
  return {
      {"OpenNotAnArchive", false, [](const String& file) {
         { rtl::TFileStream(file, rtl::fmCreate).WriteBuffer("not a zip archive", 17); }
         TZipFile archive;
         archive.Open(file, zmRead);
       }, typeid(EZipException), zipmsg::kErrorReading, true, -1, u""},
      {"ReadNameNoEntryHas", false, [&](const String& file) {
         opened(file, [](TZipFile& a) { TBytes b; a.Read(u"missing.txt", b); });
       }, typeid(EZipException), zipmsg::kFileNotFound, true, -1, u"missing.txt"},
      {"ReadCrcMismatch", false, [&](const String& file) {
         opened(file, [](TZipFile& a) { TBytes b; a.Read(1, b); });
       }, typeid(EZipException), String(zipmsg::kCrcMismatch) + u"bad.bin", true, 1, u"bad.bin"},
      {"StreamCrcMismatch", false, [&](const String& file) {
         opened(file, [](TZipFile& a) {
           std::unique_ptr<rtl::TStream> s;
           TZipHeader local;
           // The look-up ignores case, and the error gives the name as the archive spells it.
           a.Read(u"BAD.BIN", s, local);
           TBytes b(100);
           // The buffer is larger than the entry, so this one read reaches the recorded size,
           // where the CRC-32 is checked. The stream, not the archive's Read, throws here.
           s->Read(b.data(), 100);
         });
       }, typeid(EZipException), String(zipmsg::kCrcMismatch) + u"bad.bin", true, 1, u"bad.bin"},
      {"NameNotUtf8", true, [&](const String& file) {
         opened(file, [](TZipFile& a) { a.GetFileName(2); });
       }, typeid(rtl::EEncodingError), rtl::msg::kNoMapping, true, 2, badName},
      {"ListingNameNotUtf8", true, [&](const String& file) {
         opened(file, [](TZipFile& a) { a.FileNames(); });
       }, typeid(rtl::EEncodingError), rtl::msg::kNoMapping, true, 2, badName},
      {"LookUpMeetsNameNotUtf8", true, [&](const String& file) {
         // The search decodes entry 2 on its way to packed.bin at 3, so the error places the entry
         // that stopped it, not the one asked for.
         opened(file, [](TZipFile& a) { TBytes b; a.Read(u"packed.bin", b); });
       }, typeid(rtl::EEncodingError), rtl::msg::kNoMapping, true, 2, badName},
      {"MethodWithoutHandler", false, [&](const String& file) {
         opened(file, [](TZipFile& a) { TBytes b; a.Read(3, b); });
       }, typeid(rtl::EListError), rtl::msg::kItemNotFound, true, 3, u"packed.bin"},
      {"ExtractCrcMismatch", false, [&](const String& file) {
         TScratchFolder out;
         opened(file, [&](TZipFile& a) { a.Extract(u"bad.bin", out.Path()); });
       }, typeid(EZipException), String(zipmsg::kCrcMismatch) + u"bad.bin", true, 1, u"bad.bin"},
      {"AddToArchiveOpenForReading", false, [&](const String& file) {
         // Entries 0 to 3 exist, so 4 is the index the new one would get.
         opened(file, [](TZipFile& a) { a.Add(Hello(), u"new.txt"); });
       }, typeid(EZipException), zipmsg::kMustBeOpenForWriting, true, 4, u"new.txt"},
      {"OnAStreamNoFileName", false, [](const String&) {
         rtl::TBytesStream bytes(PlacesArchive());
         TZipFile archive;
         archive.Open(bytes, zmRead);
         TBytes b;
         archive.Read(1, b);
       }, typeid(EZipException), String(zipmsg::kCrcMismatch) + u"bad.bin", false, 1, u"bad.bin"},
  };
}

TEST(ErrorPlaceTest, ErrorsNameTheArchiveAndTheEntry) {
  for (const TPlaceCase& c : PlaceCases()) {
    SCOPED_TRACE(c.name);
    TScratchFolder scratch;
    const String file = scratch / "places.zip";
    // Written anew for each case, since an action may overwrite the file, as OpenNotAnArchive
    // does.
    WriteFile(file, PlacesArchive(c.badName));
    try {
      c.action(file);
      ADD_FAILURE() << "nothing thrown";
    } catch (const rtl::Exception& e) {
      // Caught by reference, so typeid gives the class actually thrown; one derived from the
      // expected class would not match.
      EXPECT_EQ(typeid(e), c.type) << typeid(e).name();
      EXPECT_EQ(N(e.Message()), N(c.message));
      // The place travels in separate fields, so the text must equal the fixed message with
      // nothing appended.
      EXPECT_EQ(std::string(e.what()), N(c.message));
      EXPECT_EQ(N(e.ArchiveName()), c.namesArchive ? N(file) : "");
      EXPECT_EQ(e.EntryIndex(), c.entryIndex);
      EXPECT_EQ(N(e.EntryName()), N(c.entryName));
    }
  }
}

}  // namespace
