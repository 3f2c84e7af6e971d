// The records of the archive format: method names, checked transfers, the archive encoding of names
// and comments, and the little-endian field readers and writers of zip/ZipRecordIO.h.
#include <algorithm>

#include "zip/AZip.h"
#include "zip/ZipErrors.h"
#include "zip/ZipFormat.h"
#include "zip/ZipRecordIO.h"

namespace azip {

// Turns archive records and text into values and back. The transfer functions move whole byte
// blocks between a stream and memory; the field readers then split such a block into header
// fields, and the field writers append fields in the same order. Reader and writer of a record
// keep no tags or field names between them, so the order of the calls is the format. Text goes
// separately: an entry's UTF-8 flag is asked first, then the archive's own setting. Input that
// runs short ends in an exception, not in a partly filled result passed off as whole.
String CompressionName(TZipCompression code) {
  switch (code) {
    case zcStored: return u"Stored";
    case zcShrunk: return u"Shrunk";
    case zcReduce1: return u"Reduced1";
    case zcReduce2: return u"Reduced2";
    case zcReduce3: return u"Reduced3";
    case zcReduce4: return u"Reduced4";
    case zcImplode: return u"Imploded";
    case zcTokenize: return u"Tokenized";
    case zcDeflate: return u"Deflated";
    case zcDeflate64: return u"Deflated64";
    case zcPKImplode: return u"Imploded(TERSE)";
    case zcBZIP2: return u"BZIP2";
    case zcLZMA: return u"LZMA";
    case zcTERSE: return u"TERSE";
    case zcLZ77: return u"LZ77";
    case zcWavePack: return u"WavPack";
    case zcPPMdI1: return u"PPMd version I, Rev 1";
  }
  // A code without a case above ends here, so a message built from the name still reads properly.
  return u"Unknown";
}

String MethodNotRegisteredMessage(TZipCompression code) {
  String message = zipmsg::kMethodNotRegistered;
  // The message must contain %s: without it find gives npos and replace throws std::out_of_range.
  message.replace(message.find(u"%s"), 2, CompressionName(code));
  return message;
}

// Streams may hand over less than asked before their end (a pipe, a decoder at a buffer boundary),
// so both transfers go on until the count is met or the stream stops giving.
void ReadExact(rtl::TStream& stream, void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = stream.Read(out, count);
    // Zero counts as failure too, or a stream at its end would loop forever. Bytes already read
    // stay in the buffer and the stream stays advanced. A count of 0 never gets here.
    if (n <= 0) ziperrors::ThrowZipError(zipmsg::kErrorReading);
    out += n;
    count -= n;
  }
}

void WriteExact(rtl::TStream& stream, const void* buffer, int64_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    const int64_t n = stream.Write(in, count);
    if (n <= 0) ziperrors::ThrowZipError(zipmsg::kErrorWriting);
    in += n;
    count -= n;
  }
}

// ReadDirectory drops UTF8Support at the first entry without the UTF-8 flag, so a single such
// entry makes the archive comment decode as code page 437.
String DecodeName(const TZipFile& archive, const TBytes& bytes) {
  return archive.UTF8Support() ? rtl::Utf8Decode(bytes) : rtl::Cp437Decode(bytes);
}

TBytes EncodeName(const TZipFile& archive, const String& text) {
  return archive.UTF8Support() ? rtl::Utf8Encode(text) : rtl::Cp437Encode(text);
}

// The entry's flag wins over the archive's setting, so flagged names decode properly in an archive
// that mixes both encodings.
String DecodeEntryText(const TZipFile& archive, const TZipHeader& header, const TBytes& bytes) {
  if ((header.Flag & zipformat::kFlagUtf8) != 0) return rtl::Utf8Decode(bytes);
  return DecodeName(archive, bytes);
}

// Tests in the same order as DecodeEntryText, so text encoded for a header decodes the same way
// under that header and setting.
TBytes EncodeEntryText(const TZipFile& archive, const TZipHeader& header, const String& text) {
  if ((header.Flag & zipformat::kFlagUtf8) != 0) return rtl::Utf8Encode(text);
  return EncodeName(archive, text);
}

namespace {
char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
}  // namespace

// Only A to Z are folded: README.TXT equals readme.txt, but É and é differ. IndexOf finds entries
// by this rule.
bool SameTextIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

namespace zipio {

const uint8_t* TFieldReader::Take(size_t count) {
  // Compares with what is left rather than adding to offset_, so a large count cannot overflow.
  // With 18 bytes and 16 taken, a U16 fits; the next sees 0 < 2 and throws, leaving offset_
  // unmoved.
  if (size_ - offset_ < count) ziperrors::ThrowZipError(zipmsg::kErrorReading);
  const uint8_t* field = data_ + offset_;
  offset_ += count;
  return field;
}

uint16_t TFieldReader::U16() {
  const uint8_t* p = Take(2);
  // Low byte first: 34 12 gives 0x1234.
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t TFieldReader::U32() { return GetU32(Take(4)); }

void TFieldWriter::U16(uint16_t value) {
  bytes_.push_back(static_cast<uint8_t>(value));
  bytes_.push_back(static_cast<uint8_t>(value >> 8));
}

// Low half first: 0x12345678 is appended as 78 56 34 12.
void TFieldWriter::U32(uint32_t value) {
  U16(static_cast<uint16_t>(value));
  U16(static_cast<uint16_t>(value >> 16));
}

void ReadLocalFixed(TFieldReader& in, TZipHeader& header) {
  header.RequiredVersion = in.U16();
  header.Flag = in.U16();
  header.CompressionMethod = in.U16();
  header.ModifiedDateTime = in.U32();
  header.CRC32 = in.U32();
  header.CompressedSize = in.U32();
  header.UncompressedSize = in.U32();
  header.FileNameLength = in.U16();
  header.ExtraFieldLength = in.U16();
}

void WriteLocalFixed(TFieldWriter& out, const TZipHeader& header) {
  out.U16(header.RequiredVersion);
  out.U16(header.Flag);
  out.U16(header.CompressionMethod);
  out.U32(header.ModifiedDateTime);
  out.U32(header.CRC32);
  out.U32(header.CompressedSize);
  out.U32(header.UncompressedSize);
  out.U16(header.FileNameLength);
  out.U16(header.ExtraFieldLength);
}

// Begins with MadeByVersion, which a local header lacks, so the two layouts are shifted by two
// bytes and their readers cannot be swapped.
void ReadCentralFixed(TFieldReader& in, TZipHeader& header) {
  header.MadeByVersion = in.U16();
  header.RequiredVersion = in.U16();
  header.Flag = in.U16();
  header.CompressionMethod = in.U16();
  header.ModifiedDateTime = in.U32();
  header.CRC32 = in.U32();
  header.CompressedSize = in.U32();
  header.UncompressedSize = in.U32();
  header.FileNameLength = in.U16();
  header.ExtraFieldLength = in.U16();
  header.FileCommentLength = in.U16();
  header.DiskNumberStart = in.U16();
  header.InternalAttributes = in.U16();
  header.ExternalAttributes = in.U32();
  header.LocalHeaderOffset = in.U32();
}

void WriteCentralFixed(TFieldWriter& out, const TZipHeader& header) {
  out.U16(header.MadeByVersion);
  out.U16(header.RequiredVersion);
  out.U16(header.Flag);
  out.U16(header.CompressionMethod);
  out.U32(header.ModifiedDateTime);
  out.U32(header.CRC32);
  out.U32(header.CompressedSize);
  out.U32(header.UncompressedSize);
  out.U16(header.FileNameLength);
  out.U16(header.ExtraFieldLength);
  out.U16(header.FileCommentLength);
  out.U16(header.DiskNumberStart);
  out.U16(header.InternalAttributes);
  out.U32(header.ExternalAttributes);
  out.U32(header.LocalHeaderOffset);
}

// DirectoryOffset counts from where the archive starts in its stream; ReadDirectory adds
// FStartFileData to it.
void ReadDirectoryEnd(TFieldReader& in, TZipDirectoryEnd& end) {
  end.DiskNumber = in.U16();
  end.DirectoryDisk = in.U16();
  end.DiskEntries = in.U16();
  end.TotalEntries = in.U16();
  end.DirectorySize = in.U32();
  end.DirectoryOffset = in.U32();
  end.CommentLength = in.U16();
}

// Appends the comment's length only; neither the signature nor the comment's bytes are written
// here.
void WriteDirectoryEnd(TFieldWriter& out, const TZipDirectoryEnd& end) {
  out.U16(end.DiskNumber);
  out.U16(end.DirectoryDisk);
  out.U16(end.DiskEntries);
  out.U16(end.TotalEntries);
  out.U32(end.DirectorySize);
  out.U32(end.DirectoryOffset);
  out.U16(end.CommentLength);
}

}  // namespace zipio

}  // namespace azip
