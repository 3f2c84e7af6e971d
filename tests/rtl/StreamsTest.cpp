// Streams: positions and growth of the in-memory streams, the all-or-nothing transfers and their
// errors, and the file stream's open errors, share modes, truncation and 64-bit positions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "tests/support/ExpectThrows.h"
#include "tests/support/ScratchFolder.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace azip;

namespace {

using testsupport::ScratchFolder;

using rtl::TSeekOrigin;

using testsupport::ExpectThrows;

// Error codes for a missing file and a missing folder on the host.
#ifdef _WIN32
constexpr unsigned long kFileNotFound = ERROR_FILE_NOT_FOUND;
constexpr unsigned long kPathNotFound = ERROR_PATH_NOT_FOUND;
#else
// POSIX has one code for both cases: ENOENT also covers a missing folder on the way to the file,
// so the two constants coincide here.
constexpr unsigned long kFileNotFound = ENOENT;
constexpr unsigned long kPathNotFound = ENOENT;
#endif

// Reads from the current position to the end in one all-or-nothing transfer and leaves the
// position there. The position must not lie past the end: the difference would be negative and
// turn into a huge size_t.
std::string ReadAll(rtl::TStream& stream) {
  std::string text(static_cast<size_t>(stream.Size() - stream.Position()), '\0');
  stream.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
  return text;
}

TEST(BytesStream, WritingPastTheEndGrowsAndFillsTheGapWithZeros) {
  rtl::TBytesStream stream;
  stream.WriteBuffer("abc", 3);
  EXPECT_EQ(stream.Size(), 3);
  EXPECT_EQ(stream.Seek(2, TSeekOrigin::soEnd), 5);  // past the end is allowed
  char byte = 0;
  // Standing past the end reads as end of data, a count of 0 and no error. The gap is not filled
  // by the seek but by the next write, which takes the size from 3 to 6 with zeros at 3 and 4.
  EXPECT_EQ(stream.Read(&byte, 1), 0);
  stream.WriteBuffer("Z", 1);
  EXPECT_EQ(stream.Bytes(), (TBytes{'a', 'b', 'c', 0, 0, 'Z'}));
  stream.SetPosition(1);
  stream.WriteBuffer("XY", 2);  // overwrites in place
  EXPECT_EQ(stream.Bytes(), (TBytes{'a', 'X', 'Y', 0, 0, 'Z'}));
  EXPECT_EQ(stream.Position(), 3);

  // Many small writes keep every byte in order.
  rtl::TBytesStream many;
  for (int i = 0; i < 100000; ++i) {
    // The value wraps every 256 bytes, so the last one, 99999, is stored as 159.
    const uint8_t b = static_cast<uint8_t>(i);
    many.WriteBuffer(&b, 1);
  }
  ASSERT_EQ(many.Size(), 100000);
  EXPECT_EQ(many.Bytes()[99999], static_cast<uint8_t>(99999));
}

TEST(BytesStream, WriteOrSizeBeyondWhatMemoryCanHoldFailsCleanly) {
  // A position past what a byte array can index must not wrap around into a wild write.
  std::vector<int64_t> positions = {INT64_MAX - 1, INT64_MAX};
  if (sizeof(size_t) < sizeof(int64_t)) positions.push_back((int64_t{5} << 30) + 1);  // wraps to 1 GiB + 1
  for (const int64_t position : positions) {
    SCOPED_TRACE(position);
    rtl::TBytesStream stream(TBytes{'a', 'b'});
    stream.SetPosition(position);
    // Two more bytes at either of the first two positions pass INT64_MAX, so an end computed
    // before the range check would overflow. Write reports the refusal as a count of 0, and
    // WriteBuffer turns that short count into the exception.
    EXPECT_EQ(stream.Write("xy", 2), 0);
    ExpectThrows<rtl::EWriteError>([&] { stream.WriteBuffer("xy", 2); }, u"Stream write error");
    EXPECT_EQ(stream.Bytes(), (TBytes{'a', 'b'}));
  }
  if (sizeof(size_t) < sizeof(int64_t)) {
    rtl::TBytesStream stream(TBytes{'a', 'b'});
    // Cut to a 32-bit size_t, this size would be 1 and the stream would quietly lose its second
    // byte, which is why the content is compared afterwards.
    ExpectThrows<rtl::EStreamError>([&] { stream.SetSize((int64_t{4} << 30) + 1); }, rtl::msg::kSizeNotSupported);
    EXPECT_EQ(stream.Bytes(), (TBytes{'a', 'b'}));
  }
}

TEST(BytesStream, SetSizeCutsAndExtendsKeepingThePosition) {
  rtl::TBytesStream stream(TBytes{'0', '1', '2', '3', '4', '5'});
  stream.SetPosition(5);
  stream.SetSize(2);
  EXPECT_EQ(stream.Size(), 2);
  // Cutting does not pull the position back, so it now lies three bytes past the end and the read
  // below finds nothing.
  EXPECT_EQ(stream.Position(), 5);
  char byte;
  EXPECT_EQ(stream.Read(&byte, 1), 0);
  stream.SetSize(4);
  // The regrown bytes are zeros: the '2' and '3' cut off before must not come back.
  EXPECT_EQ(stream.Bytes(), (TBytes{'0', '1', 0, 0}));
}

TEST(ReadOnlyMemoryStream, ReadsTheCallersBytesAndRefusesWrites) {
  static const char kData[] = "resource bytes";
  // The count of 14 leaves out the literal's closing zero.
  rtl::TReadOnlyMemoryStream stream(kData, 14);
  EXPECT_EQ(stream.Size(), 14);
  // The same address shows that the stream reads the caller's memory and makes no copy, so that
  // memory must outlive the stream.
  EXPECT_EQ(stream.Memory(), reinterpret_cast<const uint8_t*>(kData));
  stream.Seek(-5, TSeekOrigin::soEnd);
  // Five bytes arrive from offset 9 (14 - 5). The zeros set here end the string for EXPECT_STREQ,
  // as the stream supplies no terminator.
  char tail[8] = {};
  EXPECT_EQ(stream.Read(tail, 8), 5);  // fewer at the end of data
  EXPECT_STREQ(tail, "bytes");
  // Here Write itself throws, unlike TBytesStream::Write above, which returns 0 when it cannot
  // store the bytes.
  ExpectThrows<rtl::EWriteError>([&] { stream.Write("x", 1); }, u"Stream write error");
  ExpectThrows<rtl::EWriteError>([&] { stream.WriteBuffer("x", 1); }, u"Stream write error");
  ExpectThrows<rtl::EStreamError>([&] { stream.SetSize(3); }, rtl::msg::kSizeNotSupported);
  EXPECT_EQ(stream.Position(), 14);
}

TEST(Streams, SeekBeforeTheStartFailsAndKeepsThePosition) {
  ScratchFolder folder;
  static const char kData[] = "0123456789";
  struct Case {
    const char* name;
    // A factory lets each stream be made only when its case runs. The file case captures the
    // folder by reference, so the folder has to outlive the loop.
    std::function<std::unique_ptr<rtl::TStream>()> make;
  };
  const Case cases[] = {
      {"Bytes", [] { return std::make_unique<rtl::TBytesStream>(TBytes(kData, kData + 10)); }},
      {"Memory", [] { return std::make_unique<rtl::TReadOnlyMemoryStream>(kData, 10); }},
      {"File",
       [&] {
         folder.Write("seek.bin", kData);
         return std::make_unique<rtl::TFileStream>(folder.At("seek.bin"), rtl::fmOpenRead);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = c.make();
    stream->SetPosition(4);
    ExpectThrows<rtl::EStreamError>([&] { stream->Seek(-1, TSeekOrigin::soBeginning); },
                                           u"Cannot seek before the start of the stream");
    // From position 4 this lands on -1, as does -11 from the end of ten bytes below: both are the
    // nearest offsets that must fail.
    ExpectThrows<rtl::EStreamError>([&] { stream->Seek(-5, TSeekOrigin::soCurrent); },
                                           u"Cannot seek before the start of the stream");
    ExpectThrows<rtl::EStreamError>([&] { stream->Seek(-11, TSeekOrigin::soEnd); },
                                           u"Cannot seek before the start of the stream");
    EXPECT_EQ(stream->Position(), 4);
    // Exactly the start is still allowed, 10 - 10 = 0. The next seek counts from there and may go
    // past the end.
    EXPECT_EQ(stream->Seek(-10, TSeekOrigin::soEnd), 0);
    EXPECT_EQ(stream->Seek(20, TSeekOrigin::soCurrent), 20);
    char byte;
    EXPECT_EQ(stream->Read(&byte, 1), 0);
  }
}

TEST(Streams, ShortTransfersFailWithTheStreamErrors) {
  rtl::TBytesStream source(TBytes{1, 2, 3});
  char buffer[4];
  ExpectThrows<rtl::EReadError>([&] { source.ReadBuffer(buffer, 4); }, u"Stream read error");
  // The failed read above may have moved the position, so it is set back before the checks that
  // depend on it.
  source.SetPosition(0);
  source.ReadBuffer(buffer, 0);  // nothing asked, nothing read
  EXPECT_EQ(source.Position(), 0);

  rtl::TBytesStream target;
  // Four bytes are asked for in chunks of two and the source has three: 1 and 2 are copied, then
  // the second chunk comes up short. The copy is not undone, and the lone 3 never reaches the
  // target.
  ExpectThrows<rtl::EReadError>([&] { target.CopyFrom(source, 4, 2); }, u"Stream read error");
  EXPECT_EQ(target.Bytes(), (TBytes{1, 2}));  // the first whole chunk arrived

  ScratchFolder folder;
  folder.Write("readonly.bin", "abc");
  rtl::TFileStream readOnly(folder.At("readonly.bin"), rtl::fmOpenRead);
  ExpectThrows<rtl::EWriteError>([&] { readOnly.WriteBuffer("x", 1); }, u"Stream write error");
}

TEST(Streams, CopyFromMovesExactlyTheCountInChunks) {
  TBytes data(1000);
  // Multiples of 7 modulo 256 repeat only after 256 bytes, so a 64-byte chunk lost, doubled or
  // swapped with its neighbour shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  rtl::TBytesStream source(data);
  source.SetPosition(100);
  rtl::TBytesStream target;
  // A byte already in the target shows that CopyFrom writes at the target's position and does not
  // start it afresh.
  target.WriteBuffer("H", 1);
  // 850 is thirteen chunks of 64 and a last one of 18, so the partial final chunk is covered too.
  target.CopyFrom(source, 850, 64);
  EXPECT_EQ(source.Position(), 950);
  ASSERT_EQ(target.Size(), 851);
  EXPECT_TRUE(std::equal(target.Bytes().begin() + 1, target.Bytes().end(), data.begin() + 100));
  // The source still has 50 bytes left, so a count of 0 taken to mean "the whole stream" or "the
  // rest" would show in the size.
  target.CopyFrom(source, 0);
  EXPECT_EQ(target.Size(), 851);
}

TEST(Streams, ReadTextUtf8DecodesTheRestStrictly) {
  rtl::TBytesStream good(TBytes{'x', 0xEF, 0xBB, 0xBF, 0xC3, 0xA9});
  // Decoding starts at the current position, so the 'x' is left out. The byte order mark is kept
  // as U+FEFF and not stripped.
  good.SetPosition(1);
  EXPECT_EQ(rtl::ReadTextUtf8(good), u"\uFEFF\u00E9");
  // 0xC3 opens a two-byte sequence that the end of data cuts short. This must throw, not yield
  // "ok" or a replacement character.
  rtl::TBytesStream bad(TBytes{'o', 'k', 0xC3});
  ExpectThrows<rtl::EEncodingError>([&] { rtl::ReadTextUtf8(bad); }, rtl::msg::kNoMapping);
}

TEST(FileStream, OpenAndCreateErrorsNameTheFileAndTheSystemReason) {
  ScratchFolder folder;
  const String missing = folder.At("missing.bin");
  ExpectThrows<rtl::EFOpenError>([&] { rtl::TFileStream(missing, rtl::fmOpenRead); },
                                        u"Cannot open file \"" + missing + u"\". " + rtl::SysErrorMessage(kFileNotFound));
  const String inMissingFolder = folder.At("no/such/folder.bin");
  ExpectThrows<rtl::EFCreateError>(
      [&] { rtl::TFileStream(inMissingFolder, rtl::fmCreate); },
      u"Cannot create file \"" + inMissingFolder + u"\". " + rtl::SysErrorMessage(kPathNotFound));
  // A folder is not a file, for opening or creating.
  EXPECT_THROW(rtl::TFileStream(folder.Path(), rtl::fmOpenRead), rtl::EFOpenError);
  EXPECT_THROW(rtl::TFileStream(folder.Path(), rtl::fmCreate), rtl::EFCreateError);
  // Both are stream errors, which callers catch as a plain "cannot".
  EXPECT_THROW(rtl::TFileStream(missing, rtl::fmOpenReadWrite | rtl::fmShareDenyNone), rtl::EStreamError);
}

TEST(FileStream, SystemMessagesHaveNoTrailingFullStopOrLineBreak) {
  for (unsigned long code : {kFileNotFound, kPathNotFound}) {
    const String text = rtl::SysErrorMessage(code);
    ASSERT_FALSE(text.empty());
    // The text is put at the end of longer messages, such as "Cannot open file", while Windows
    // ends its own messages with a full stop and a line break.
    EXPECT_NE(text.back(), u'.');
    EXPECT_NE(text.back(), u'\n');
    EXPECT_NE(text.back(), u'\r');
  }
#ifndef _WIN32
  EXPECT_EQ(rtl::SysErrorMessage(ENOENT), u"No such file or directory");
#endif
}

TEST(FileStream, CreateReplacesAndSetSizeTruncates) {
  ScratchFolder folder;
  const String file = folder.Write("data.bin", "old content that is long");
  {
    rtl::TFileStream stream(file, rtl::fmCreate);
    EXPECT_EQ(stream.Size(), 0);
    stream.WriteBuffer("0123456789", 10);
    stream.SetSize(4);  // cut after the "end record"
    EXPECT_EQ(stream.Size(), 4);
    // As with the memory stream, cutting leaves the position where it was, now past the end.
    EXPECT_EQ(stream.Position(), 10);
  }
  rtl::TFileStream stream(file, rtl::fmOpenReadWrite);
  EXPECT_EQ(ReadAll(stream), "0123");
  stream.SetSize(6);
  // ReadAll left the position at the old end, so without this only the two new zeros would be
  // read.
  stream.SetPosition(0);
  // The explicit length is needed: built from the literal alone, the string would stop at the
  // first zero and hold four characters.
  EXPECT_EQ(ReadAll(stream), std::string("0123\0\0", 6));
  EXPECT_EQ(stream.FileName(), file);
}

TEST(FileStream, PositionsBeyondFourGigabytes) {
  ScratchFolder folder;
  // Cut to 32 bits this would be 1 GiB + 3, so a narrowed offset shows in the results. Where the
  // file system does not keep holes sparse, the file may take the full 5 GiB of disk.
  const int64_t beyond = (int64_t{5} << 30) + 3;
  rtl::TFileStream stream(folder.At("large.bin"), rtl::fmCreate);
  EXPECT_EQ(stream.Seek(beyond, TSeekOrigin::soBeginning), beyond);
  stream.WriteBuffer("end", 3);
  EXPECT_EQ(stream.Size(), beyond + 3);
  EXPECT_EQ(stream.Seek(-3, TSeekOrigin::soEnd), beyond);
  char tail[3];
  stream.ReadBuffer(tail, 3);
  EXPECT_EQ(std::string(tail, 3), "end");
  stream.SetSize(beyond - 1);
  EXPECT_EQ(stream.Size(), beyond - 1);
  stream.SetSize(0);
  EXPECT_EQ(stream.Size(), 0);
}

// DosParts: a MS-DOS date and time as comparable seconds (months taken as 31 days).
int64_t DosSeconds(uint32_t dos) {
  // The packed fields are, from the top, 7 bits of years since 1980, 4 of month, 5 of day, 5 of
  // hour, 6 of minute and 5 of two-second steps. For example, 0x58210000 gives 44, 1, 1 and zeros:
  // midnight on 1 January 2024. Taking months as 31 days keeps the order of times, but differences
  // across the end of a shorter month come out too large.
  const int64_t year = 1980 + (dos >> 25), month = (dos >> 21) & 15, day = (dos >> 16) & 31;
  const int64_t hour = (dos >> 11) & 31, minute = (dos >> 5) & 63, second = (dos & 31) * 2;
  return ((((year * 12 + month) * 31 + day) * 24 + hour) * 60 + minute) * 60 + second;
}

TEST(FileStream, LastWriteTimeIsLocalDosForm) {
  ScratchFolder folder;
  const uint32_t before = rtl::NowDos();
  const String file = folder.Write("time.bin", "x");
  rtl::TFileStream stream(file, rtl::fmOpenRead);
  const uint32_t written = stream.LastWriteDos();
  const uint32_t after = rtl::NowDos();
  // The form counts in steps of two seconds, so a stamp may be rounded differently from the clock
  // reading; one step of slack is allowed on either side.
  EXPECT_GE(DosSeconds(written), DosSeconds(before) - 2);
  EXPECT_LE(DosSeconds(written), DosSeconds(after) + 2);
  // Compares the year field alone, so an unset stamp, which would read as 1980, fails. It also
  // relies on the machine's clock being right.
  EXPECT_GE(written >> 25, 2020u - 1980u);
}

#ifdef _WIN32
TEST(FileStream, ShareModesDecideWhoElseMayOpen) {
  ScratchFolder folder;
  const String file = folder.Write("shared.bin", "x");
  struct Case {
    const char* name;
    uint16_t first;
    uint16_t second;
    bool secondOpens;
  };
  // The second open denies nothing in every row, so a refusal can only come from the mode of the
  // first.
  const Case cases[] = {
      {"ExclusiveRefusesReaders", rtl::fmOpenRead | rtl::fmShareExclusive, rtl::fmOpenRead | rtl::fmShareDenyNone, false},
      {"NoShareBitsIsExclusive", rtl::fmOpenRead, rtl::fmOpenRead | rtl::fmShareDenyNone, false},
      {"DenyWriteAllowsReaders", rtl::fmOpenRead | rtl::fmShareDenyWrite, rtl::fmOpenRead | rtl::fmShareDenyNone, true},
      {"DenyWriteRefusesWriters", rtl::fmOpenRead | rtl::fmShareDenyWrite, rtl::fmOpenReadWrite | rtl::fmShareDenyNone,
       false},
      {"DenyNoneAllowsWriters", rtl::fmOpenRead | rtl::fmShareDenyNone, rtl::fmOpenReadWrite | rtl::fmShareDenyNone, true},
      {"CreateIsExclusive", rtl::fmCreate, rtl::fmOpenRead | rtl::fmShareDenyNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stay open while the second open is tried; it closes at the end of each round, so no
    // case blocks the next.
    rtl::TFileStream first(file, c.first);
    if (c.secondOpens) {
      EXPECT_NO_THROW(rtl::TFileStream(file, c.second));
    } else {
      ExpectThrows<rtl::EFOpenError>([&] { rtl::TFileStream(file, c.second); },
                                            u"Cannot open file \"" + file + u"\". " +
                                                rtl::SysErrorMessage(ERROR_SHARING_VIOLATION));
    }
  }
}
#endif

}  // namespace
