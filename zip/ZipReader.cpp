// The reading half of TZipFile: life, opening, the end-record search, the central directory, the
// queries and entry streams (its own extraction: ZipReaderExtract.cpp).
#include <algorithm>
#include <cstring>

#include "rtl/Files.h"
#include "zip/AZip.h"
#include "zip/ZipErrors.h"
#include "zip/ZipExtraction.h"
#include "zip/ZipFormat.h"
#include "zip/ZipRecordIO.h"

namespace azip {

using namespace zipformat;
using zipread::Noted;

namespace {

constexpr int64_t kDirectoryReadChunk = 0x10000;

bool IsReadable(TZipMode mode) { return mode == zmRead || mode == zmReadWrite; }

// TForwardReader: reads a stream forward from its position through a buffer of its own, so that the
// many small fields of the central directory cost few reads of the stream. Read gives fewer bytes only
// at the stream's end. Cannot write or seek.
class TForwardReader : public rtl::TStream {
 public:
  explicit TForwardReader(rtl::TStream& source) : source_(source), buffer_(kDirectoryReadChunk) {}

  int64_t Read(void* buffer, int64_t count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
      if (next_ == filled_) {
        const int64_t got = source_.Read(buffer_.data(), static_cast<int64_t>(buffer_.size()));
        if (got <= 0) break;
        next_ = 0;
        filled_ = static_cast<size_t>(got);
      }
      const size_t n = std::min(filled_ - next_, static_cast<size_t>(count - done));
      std::memcpy(out + done, buffer_.data() + next_, n);
      next_ += n;
      done += static_cast<int64_t>(n);
    }
    return done;
  }
  int64_t Write(const void*, int64_t) override { ziperrors::ThrowWriteError(); }
  int64_t Seek(int64_t, rtl::TSeekOrigin) override { ziperrors::ThrowStreamError(rtl::msg::kSeekBeforeStart); }

 private:
  rtl::TStream& source_;
  TBytes buffer_;
  size_t next_ = 0;
  size_t filled_ = 0;
};

void ReadField(rtl::TStream& stream, TBytes& field, uint16_t length) {
  field.resize(length);
  if (length > 0) ReadExact(stream, field.data(), length);
}

}  // namespace

// ---- life ----

TZipFile::~TZipFile() {
  try {
    Close();
  } catch (...) {
    // Close reports its failures to callers who call it; a destructor must not throw.
  }
}

void TZipFile::Open(const String& ZipFileName, TZipMode OpenMode) {
  Close();
#ifdef AZIP_READ_ONLY
  if (OpenMode != zmRead) ziperrors::ThrowZipError(zipmsg::kInvalidArgument);  // before the file is touched
#endif
  uint16_t fileMode;
  switch (OpenMode) {
    case zmRead: fileMode = rtl::fmOpenRead; break;
    case zmReadWrite: fileMode = rtl::fmOpenReadWrite; break;
    case zmWrite: fileMode = rtl::fmCreate; break;
    default: ziperrors::ThrowZipError(zipmsg::kInvalidArgument);
  }
  try {
    auto file = std::make_unique<rtl::TFileStream>(ZipFileName, fileMode | rtl::fmShareExclusive);
    Open(*file, OpenMode);
    FFileStream = std::move(file);
  } catch (rtl::Exception& e) {
    if (e.ArchiveName().empty()) e.SetArchiveName(ZipFileName);
    throw;
  }
}

void TZipFile::Open(rtl::TStream& ZipFileStream, TZipMode OpenMode) {
  Close();
  if (OpenMode != zmRead && OpenMode != zmReadWrite && OpenMode != zmWrite) {
    ziperrors::ThrowZipError(zipmsg::kInvalidArgument);
  }
#ifdef AZIP_READ_ONLY
  // The build for programs that only read (the launcher): no archive is ever open for writing, so
  // none of the writer is linked.
  if (OpenMode != zmRead) ziperrors::ThrowZipError(zipmsg::kInvalidArgument);
#endif
  if (OpenMode == zmRead && ZipFileStream.Size() == 0) ziperrors::ThrowZipError(zipmsg::kStreamRead);
  FStream = &ZipFileStream;
  FStartFileData = ZipFileStream.Position();
  FEndFileData = 0;
  if (IsReadable(OpenMode)) {
    // Each archive read starts from UTF-8, so one archive's names never change how the next decode.
    FUTF8Support = true;
    // A failure leaves the object closed, once the handler below has named the archive.
    struct TClosedOnFailure {
      TZipFile& archive;
      bool read = false;
      ~TClosedOnFailure() {
        if (read) return;
        archive.FFiles.clear();
        archive.FRangeLimits.clear();
        archive.FStream = nullptr;
      }
    } closedOnFailure{*this};
    try {
      // In place, a new entry goes where the directory starts and the directory after it: bytes
      // between the directory and its end record, or after the record, would be lost or left behind
      // (where an old record could then be taken for the new one).
      if (!ReadDirectory(OpenMode == zmReadWrite) && OpenMode == zmReadWrite)
        ziperrors::ThrowZipError(zipmsg::kNotWritableInPlace);
    } catch (rtl::Exception& e) {
      if (e.ArchiveName().empty()) e.SetArchiveName(ArchiveFileName());
      throw;
    }
    closedOnFailure.read = true;
  }
  FMode = OpenMode;
}

void TZipFile::Close() {
  struct TEndClosed {
    TZipFile& archive;
    ~TEndClosed() {
      archive.FMode = zmClosed;
      archive.FFiles.clear();
      archive.FForcedFolders.clear();
      archive.FRangeLimits.clear();
      archive.FStream = nullptr;
      archive.FFileStream.reset();
    }
  } endClosed{*this};
#ifndef AZIP_READ_ONLY
  if (FMode == zmReadWrite || FMode == zmWrite) Noted(*this, -1, [this] { WriteDirectory(); });
#endif
}

String TZipFile::ArchiveFileName() const {
  if (FFileStream) return FFileStream->FileName();
  const rtl::TFileStream* file = FStream != nullptr ? FStream->AsFileStream() : nullptr;
  return file != nullptr ? file->FileName() : String();
}

// ---- the directory ----

bool TZipFile::FindDirectoryEnd(TZipDirectoryEnd& DirectoryEnd, int64_t* RecordAt) {
  struct TCandidate {
    int64_t at;  // the signature's position in the stream
    TZipDirectoryEnd end;
  };
  const int64_t size = FStream->Size();
  const bool judge = RecordAt != nullptr;

  auto signatureAt = [&](int64_t at, uint32_t signature) {
    uint8_t bytes[kSignatureSize] = {};
    if (at < 0) return false;
    FStream->SetPosition(at);
    return FStream->Read(bytes, kSignatureSize) == kSignatureSize && zipio::GetU32(bytes) == signature;
  };
  // A plausible record: its comment ends inside the stream and its directory offset holds a central
  // header, or it records an empty directory that ends right where the record starts. A record that
  // a ZIP64 locator precedes belongs to an archive this module cannot read.
  auto plausible = [&](const TCandidate& c) {
    if (c.at + kEndRecordSize + c.end.CommentLength > size) return false;
    if (signatureAt(c.at - kZip64LocatorSize, kZip64LocatorSignature)) ziperrors::ThrowZipError(zipmsg::kZip64NotSupported);
    if (c.end.TotalEntries == 0) {
      return FStartFileData + int64_t{c.end.DirectoryOffset} + c.end.DirectorySize == c.at;
    }
    return signatureAt(FStartFileData + c.end.DirectoryOffset, kCentralHeaderSignature);
  };

  const int64_t maxBack = std::min(size, kEndSearchReach);
  uint8_t buffer[kEndSearchBuffer];
  int64_t back = kSignatureSize;
  int64_t lowestSeen = size;  // windows overlap: each signature is weighed once
  bool found = false;
  TCandidate chosen{};
  while (back < maxBack && !found) {
    back = std::min<int64_t>(back + kEndSearchBuffer - kSignatureSize, maxBack);
    const int64_t windowStart = size - back;
    const int64_t readSize = std::min<int64_t>(kEndSearchBuffer, back);
    FStream->SetPosition(windowStart);
    ReadExact(*FStream, buffer, readSize);
    for (int64_t i = readSize - kSignatureSize; i >= 0; --i) {
      const int64_t at = windowStart + i;
      if (at >= lowestSeen || zipio::GetU32(buffer + i) != kEndRecordSignature) continue;
      lowestSeen = at;
      if (size - at < kEndRecordSize) continue;  // too near the end to hold a record
      TCandidate candidate{at, {}};
      uint8_t record[kDirectoryEndSize];
      const uint8_t* fields = buffer + i + kSignatureSize;
      if (i + kEndRecordSize > readSize) {
        // The record runs past this window: its bytes are in the stream.
        FStream->SetPosition(at + kSignatureSize);
        ReadExact(*FStream, record, kDirectoryEndSize);
        fields = record;
      }
      zipio::TFieldReader in(fields, kDirectoryEndSize);
      zipio::ReadDirectoryEnd(in, candidate.end);
      // Only opening asks whether the record is plausible; the validity test takes the first.
      if (!judge || plausible(candidate)) {
        chosen = candidate;
        found = true;
        break;
      }
    }
  }
  if (!found) return false;

  DirectoryEnd = chosen.end;
  if (RecordAt != nullptr) *RecordAt = chosen.at;
  FComment.assign(chosen.end.CommentLength, 0);
  if (!FComment.empty()) {
    // Unchecked: a comment cut short by the stream's end keeps zeros for its missing bytes.
    FStream->SetPosition(chosen.at + kEndRecordSize);
    int64_t done = 0;
    const auto length = static_cast<int64_t>(FComment.size());
    while (done < length) {
      const int64_t n = FStream->Read(FComment.data() + done, length - done);
      if (n <= 0) break;
      done += n;
    }
  }
  return true;
}

namespace {

// LimitEntryRanges: per entry, where its local range must end: the next local header, in offset
// order. Entries whose ranges, at their least (header, name and compressed data), run into the next
// entry's overlap: two entries would read the same bytes. `last` is the limit of the last entry.
std::vector<int64_t> LimitEntryRanges(const std::vector<TZipHeader>& files, int64_t last) {
  std::vector<std::pair<int64_t, size_t>> byOffset(files.size());
  for (size_t i = 0; i < files.size(); ++i) byOffset[i] = {files[i].LocalHeaderOffset, i};
  // Writers lay the directory out in offset order: only another order is sorted, by heap sort, whose
  // code is a third of std::sort's.
  if (!std::is_sorted(byOffset.begin(), byOffset.end())) {
    std::make_heap(byOffset.begin(), byOffset.end());
    std::sort_heap(byOffset.begin(), byOffset.end());
  }
  std::vector<int64_t> limits(files.size());
  for (size_t k = 0; k < byOffset.size(); ++k) {
    const TZipHeader& header = files[byOffset[k].second];
    const int64_t leastEnd = byOffset[k].first + kLocalHeaderSize + header.FileNameLength + header.CompressedSize;
    const int64_t limit = k + 1 < byOffset.size() ? byOffset[k + 1].first : last;
    if (leastEnd > limit) ziperrors::ThrowZipError(zipmsg::kOverlappingEntries);
    limits[byOffset[k].second] = limit;
  }
  return limits;
}

bool IsZip64Marker(uint32_t value) { return value == 0xFFFFFFFF; }

}  // namespace

bool TZipFile::ReadDirectory(bool ForWriting) {
  FFiles.clear();
  FRangeLimits.clear();
  if (FStream->Size() == 0) return true;
  TZipDirectoryEnd end;
  int64_t recordAt = 0;
  if (!FindDirectoryEnd(end, &recordAt)) ziperrors::ThrowZipError(zipmsg::kErrorReading);
  if (IsZip64Marker(end.DirectoryOffset) || IsZip64Marker(end.DirectorySize))
    ziperrors::ThrowZipError(zipmsg::kZip64NotSupported);
  const int64_t directoryStart = FStartFileData + end.DirectoryOffset;
  FStream->SetPosition(directoryStart);
  FEndFileData = end.DirectoryOffset;

  // Reserve no more than the bytes there could hold, whatever the count claims (counted in 32 bits:
  // the count is 16).
  const int64_t bytes = std::clamp<int64_t>(FStream->Size() - directoryStart, 0, int64_t{kCentralHeaderSize} * 0xFFFF);
  FFiles.reserve(std::min<size_t>(end.TotalEntries, static_cast<uint32_t>(bytes) / kCentralHeaderSize));
  TForwardReader in(*FStream);
  int64_t directoryBytes = 0;
  for (int k = 0; k < end.TotalEntries; ++k) {
    uint8_t signature[kSignatureSize] = {};
    in.Read(signature, kSignatureSize);  // unchecked: a short read is a wrong signature
    if (zipio::GetU32(signature) != kCentralHeaderSignature) ziperrors::ThrowZipError(zipmsg::kInvalidCentralHeader);
    uint8_t fixed[kCentralHeaderSize - kSignatureSize];
    ReadExact(in, fixed, sizeof fixed);
    // Read in place: a failure clears the list (Open).
    TZipHeader& header = FFiles.emplace_back();
    zipio::TFieldReader fields(fixed, sizeof fixed);
    zipio::ReadCentralFixed(fields, header);
    if (IsZip64Marker(header.CompressedSize) || IsZip64Marker(header.UncompressedSize) ||
        IsZip64Marker(header.LocalHeaderOffset))
      ziperrors::ThrowZipError(zipmsg::kZip64NotSupported);
    ReadField(in, header.FileName, header.FileNameLength);
    ReadField(in, header.ExtraField, header.ExtraFieldLength);
    ReadField(in, header.FileComment, header.FileCommentLength);
    directoryBytes += kCentralHeaderSize + header.FileNameLength + header.ExtraFieldLength + header.FileCommentLength;
    if ((header.Flag & kFlagUtf8) == 0) FUTF8Support = false;
  }
  if (directoryBytes != end.DirectorySize) {
    // A count that wrapped (or was cut to 16 bits by a ZIP64 writer) leaves headers uncounted.
    uint8_t signature[kSignatureSize] = {};
    if (directoryBytes < end.DirectorySize && in.Read(signature, kSignatureSize) == kSignatureSize &&
        zipio::GetU32(signature) == kCentralHeaderSignature)
      ziperrors::ThrowZipError(zipmsg::kMoreEntriesThanCounted);
    ziperrors::ThrowZipError(zipmsg::kErrorReading);
  }
  // The end record follows the directory directly: bytes between them are no part of any record,
  // and the peer readers refuse them too. Only writing in place asks that nothing follows the record.
  const bool directoryMeetsRecord = directoryStart + end.DirectorySize == recordAt;
  if (!directoryMeetsRecord && !ForWriting) ziperrors::ThrowZipError(zipmsg::kErrorReading);
  // Written in place, the next entry goes where the directory starts: entries must all lie before it.
  FRangeLimits = LimitEntryRanges(FFiles, ForWriting ? int64_t{end.DirectoryOffset} : INT64_MAX);
  return directoryMeetsRecord && recordAt + kEndRecordSize + end.CommentLength == FStream->Size();
}

// ---- queries ----

namespace {
void RequireOpen(TZipMode mode) {
  if (mode == zmClosed) ziperrors::ThrowZipError(zipmsg::kMustBeOpen);
}
}  // namespace

int TZipFile::FileCount() const {
  RequireOpen(FMode);
  return static_cast<int>(FFiles.size());
}

std::vector<String> TZipFile::FileNames() const {
  RequireOpen(FMode);
  std::vector<String> names;
  names.reserve(FFiles.size());
  for (const TZipHeader& header : FFiles) {
    Noted(*this, static_cast<int>(names.size()),
          [&] { names.push_back(DecodeEntryText(*this, header, header.FileName)); });
  }
  return names;
}

std::vector<TZipHeader> TZipFile::FileInfos() const {
  RequireOpen(FMode);
  return FFiles;
}

TZipHeader TZipFile::GetFileInfo(int Index) const {
  RequireOpen(FMode);
  if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size()) throw rtl::EArgumentOutOfRangeException();
  return FFiles[static_cast<size_t>(Index)];
}

String TZipFile::GetFileName(int Index) const {
  const TZipHeader header = GetFileInfo(Index);
  return Noted(*this, Index, [&] { return DecodeEntryText(*this, header, header.FileName); });
}

String TZipFile::GetFileComment(int Index) const {
  const TZipHeader header = GetFileInfo(Index);
  return Noted(*this, Index, [&] { return DecodeEntryText(*this, header, header.FileComment); });
}

String TZipFile::Comment() const {
  RequireOpen(FMode);
  return Noted(*this, -1, [&] { return DecodeName(*this, FComment); });
}

int TZipFile::IndexOf(const String& FileName) const {
  for (size_t i = 0; i < FFiles.size(); ++i) {
    const auto index = static_cast<int>(i);
    if (SameTextIgnoringAsciiCase(Noted(*this, index, [&] { return DecodeEntryText(*this, FFiles[i], FFiles[i].FileName); }),
                                  FileName)) {
      return index;
    }
  }
  return -1;
}

bool TZipFile::IsValid(const String& ZipFileName) {
  try {
    TZipFile archive;
    archive.FFileStream = std::make_unique<rtl::TFileStream>(ZipFileName, rtl::fmOpenRead | rtl::fmShareExclusive);
    archive.FStream = archive.FFileStream.get();
    TZipDirectoryEnd end;
    return archive.FindDirectoryEnd(end, nullptr);
  } catch (const rtl::EStreamError&) {
    return false;
  }
}

// ---- reading ----

zipread::TEntryLocation zipread::LocateEntry(const TZipFile& archive, int index) {
  if (!IsReadable(archive.FMode)) ziperrors::ThrowZipError(zipmsg::kMustBeOpenForReading);
  if (index < 0 || static_cast<size_t>(index) >= archive.FFiles.size()) ziperrors::ThrowZipError(zipmsg::kFileNotFound);
  const auto at = static_cast<size_t>(index);
  // Entries added since opening have no limit recorded: nothing follows them but the directory.
  const int64_t limit = at < archive.FRangeLimits.size() ? archive.FRangeLimits[at] : INT64_MAX;
  return {&archive.FFiles[at], archive.FStartFileData, limit, archive.FStream, index};
}

void TZipFile::Read(int Index, std::unique_ptr<rtl::TStream>& Stream, TZipHeader& LocalHeader) {
  Noted(*this, Index, [&] {
    Stream = zipread::OpenEntryData(*this, *FStream, zipread::LocateEntry(*this, Index), LocalHeader);
  });
}

void TZipFile::Read(const String& FileName, std::unique_ptr<rtl::TStream>& Stream, TZipHeader& LocalHeader) {
  const int index = IndexOf(FileName);
  Noted(*this, index, [&] { Read(index, Stream, LocalHeader); }, &FileName);
}

void TZipFile::Read(int Index, TBytes& Bytes) {
  Noted(*this, Index, [&] { zipread::ReadEntryContent(*this, *FStream, zipread::LocateEntry(*this, Index), Bytes); });
}

void TZipFile::Read(const String& FileName, TBytes& Bytes) {
  Bytes.clear();
  const int index = IndexOf(FileName);
  Noted(*this, index, [&] { Read(index, Bytes); }, &FileName);
}

}  // namespace azip
