// The reading half of TZipFile: life, opening, the end-record search, the central directory, the
// queries, entry streams and extraction.
#include <algorithm>
#include <cstring>

#include "rtl/Files.h"
#include "zip/AZip.h"
#include "zip/ZipEntryPath.h"
#include "zip/ZipFormat.h"
#include "zip/ZipRecordIO.h"

using namespace zipformat;

namespace {

constexpr char16_t kUnsafeEntryName[] = u"Entry name leads outside the target folder: ";
constexpr int64_t kDirectoryReadChunk = 0x10000;
constexpr size_t kContentFirstChunk = 0x10000;  // Read into bytes: the first piece, then doubling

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
  int64_t Write(const void*, int64_t) override { throw rtl::EWriteError(); }
  int64_t Seek(int64_t, rtl::TSeekOrigin) override { throw rtl::EStreamError(rtl::msg::kSeekBeforeStart); }

 private:
  rtl::TStream& source_;
  TBytes buffer_;
  size_t next_ = 0;
  size_t filled_ = 0;
};

// EntryText: an entry's name or comment. An entry that declares UTF-8 (bit 11) is decoded as UTF-8
// whatever the archive setting became; the others follow the archive setting.
String EntryText(const TZipFile& archive, const TZipHeader& header, const TBytes& bytes) {
  if ((header.Flag & kFlagUtf8) != 0) return rtl::Utf8Decode(bytes);
  return DecodeName(archive, bytes);
}

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameNameIgnoringAsciiCase(const String& a, const String& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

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
  uint16_t fileMode;
  switch (OpenMode) {
    case zmRead: fileMode = rtl::fmOpenRead; break;
    case zmReadWrite: fileMode = rtl::fmOpenReadWrite; break;
    case zmWrite: fileMode = rtl::fmCreate; break;
    default: throw EZipException(zipmsg::kInvalidArgument);
  }
  auto file = std::make_unique<rtl::TFileStream>(ZipFileName, fileMode | rtl::fmShareExclusive);
  Open(*file, OpenMode);
  FFileStream = std::move(file);
}

void TZipFile::Open(rtl::TStream& ZipFileStream, TZipMode OpenMode) {
  Close();
  if (OpenMode != zmRead && OpenMode != zmReadWrite && OpenMode != zmWrite) {
    throw EZipException(zipmsg::kInvalidArgument);
  }
  if (OpenMode == zmRead && ZipFileStream.Size() == 0) throw EZipException(zipmsg::kStreamRead);
  FStream = &ZipFileStream;
  FStartFileData = ZipFileStream.Position();
  FEndFileData = 0;
  if (IsReadable(OpenMode)) {
    // Each archive read starts from UTF-8, so one archive's names never change how the next decode.
    FUTF8Support = true;
    try {
      ReadDirectory();
    } catch (...) {
      FStream = nullptr;
      throw;
    }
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
      archive.FStream = nullptr;
      archive.FFileStream.reset();
    }
  } endClosed{*this};
  if (FMode == zmReadWrite || FMode == zmWrite) WriteDirectory();
}

// ---- the directory ----

bool TZipFile::FindDirectoryEnd(TZipDirectoryEnd& DirectoryEnd) {
  struct TCandidate {
    int64_t at;  // the signature's position in the stream
    TZipDirectoryEnd end;
  };
  const int64_t size = FStream->Size();

  // A plausible record: its comment ends inside the stream and its directory offset holds a central
  // header, or it records an empty directory that ends right where the record starts.
  auto plausible = [&](const TCandidate& c) {
    if (c.at + kEndRecordSize + c.end.CommentLength > size) return false;
    if (c.end.TotalEntries == 0) {
      return FStartFileData + int64_t{c.end.DirectoryOffset} + c.end.DirectorySize == c.at;
    }
    uint8_t signature[kSignatureSize] = {};
    FStream->SetPosition(FStartFileData + c.end.DirectoryOffset);
    return FStream->Read(signature, kSignatureSize) == kSignatureSize &&
           zipio::GetU32(signature) == kCentralHeaderSignature;
  };

  const int64_t maxBack = std::min(size, kEndSearchReach);
  uint8_t buffer[kEndSearchBuffer];
  int64_t back = kSignatureSize;
  int64_t lowestSeen = size;  // windows overlap: each signature is weighed once
  bool haveNearest = false;
  TCandidate nearest{};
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
      if (plausible(candidate)) {
        chosen = candidate;
        found = true;
        break;
      }
      if (!haveNearest) {
        nearest = candidate;
        haveNearest = true;
      }
    }
  }
  if (!found) {
    if (!haveNearest) return false;
    chosen = nearest;  // a damaged archive then fails as its nearest record leads it to
  }

  DirectoryEnd = chosen.end;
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

void TZipFile::ReadDirectory() {
  FFiles.clear();
  if (FStream->Size() == 0) return;
  TZipDirectoryEnd end;
  if (!FindDirectoryEnd(end)) throw EZipException(zipmsg::kErrorReading);
  const int64_t directoryStart = FStartFileData + end.DirectoryOffset;
  FStream->SetPosition(directoryStart);
  FEndFileData = end.DirectoryOffset;

  // Reserve no more than the bytes there could hold, whatever the count claims.
  const int64_t room = std::max<int64_t>(FStream->Size() - directoryStart, 0) / kCentralHeaderSize;
  FFiles.reserve(static_cast<size_t>(std::min<int64_t>(end.TotalEntries, room)));
  TForwardReader in(*FStream);
  for (int k = 0; k < end.TotalEntries; ++k) {
    uint8_t signature[kSignatureSize] = {};
    in.Read(signature, kSignatureSize);  // unchecked: a short read is a wrong signature
    if (zipio::GetU32(signature) != kCentralHeaderSignature) throw EZipException(zipmsg::kInvalidCentralHeader);
    uint8_t fixed[kCentralHeaderSize - kSignatureSize];
    ReadExact(in, fixed, sizeof fixed);
    TZipHeader header;
    zipio::TFieldReader fields(fixed, sizeof fixed);
    zipio::ReadCentralFixed(fields, header);
    ReadField(in, header.FileName, header.FileNameLength);
    ReadField(in, header.ExtraField, header.ExtraFieldLength);
    ReadField(in, header.FileComment, header.FileCommentLength);
    if ((header.Flag & kFlagUtf8) == 0) FUTF8Support = false;
    FFiles.push_back(std::move(header));
  }
}

// ---- queries ----

namespace {
void RequireOpen(TZipMode mode) {
  if (mode == zmClosed) throw EZipException(zipmsg::kMustBeOpen);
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
  for (const TZipHeader& header : FFiles) names.push_back(EntryText(*this, header, header.FileName));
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
  return EntryText(*this, header, header.FileName);
}

String TZipFile::GetFileComment(int Index) const {
  const TZipHeader header = GetFileInfo(Index);
  return EntryText(*this, header, header.FileComment);
}

String TZipFile::Comment() const {
  RequireOpen(FMode);
  return DecodeName(*this, FComment);
}

int TZipFile::IndexOf(const String& FileName) const {
  for (size_t i = 0; i < FFiles.size(); ++i) {
    if (SameNameIgnoringAsciiCase(EntryText(*this, FFiles[i], FFiles[i].FileName), FileName)) {
      return static_cast<int>(i);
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
    return archive.FindDirectoryEnd(end);
  } catch (const rtl::EStreamError&) {
    return false;
  }
}

// ---- reading ----

void TZipFile::Read(int Index, std::unique_ptr<rtl::TStream>& Stream, TZipHeader& LocalHeader) {
  Read(nullptr, Index, Stream, LocalHeader);
}

void TZipFile::Read(rtl::TStream* Source, int Index, std::unique_ptr<rtl::TStream>& Stream, TZipHeader& LocalHeader) {
  if (!IsReadable(FMode)) throw EZipException(zipmsg::kMustBeOpenForReading);
  if (Index < 0 || static_cast<size_t>(Index) >= FFiles.size()) throw EZipException(zipmsg::kFileNotFound);
  const TZipHeader& central = FFiles[static_cast<size_t>(Index)];
  rtl::TStream& source = Source != nullptr ? *Source : *FStream;
  LocalHeader.MadeByVersion = 0;
  LocalHeader.FileCommentLength = 0;
  LocalHeader.DiskNumberStart = 0;
  LocalHeader.InternalAttributes = 0;
  LocalHeader.ExternalAttributes = 0;
  LocalHeader.LocalHeaderOffset = 0;
  LocalHeader.FileComment.clear();

  source.SetPosition(FStartFileData + central.LocalHeaderOffset);
  // Unchecked reads, as the local header is only a guide: what a short read misses stays zero.
  uint8_t fixed[kLocalHeaderSize] = {};
  source.Read(fixed, kLocalHeaderSize);
  if (zipio::GetU32(fixed) != kLocalHeaderSignature) throw EZipException(zipmsg::kInvalidLocalHeader);
  zipio::TFieldReader fields(fixed + kSignatureSize, kLocalHeaderSize - kSignatureSize);
  zipio::ReadLocalFixed(fields, LocalHeader);
  // Name and extra field in one read; the stream then stands at the entry's data.
  TBytes variable(size_t{LocalHeader.FileNameLength} + LocalHeader.ExtraFieldLength, 0);
  if (!variable.empty()) source.Read(variable.data(), static_cast<int64_t>(variable.size()));
  LocalHeader.ExtraField.assign(variable.begin() + LocalHeader.FileNameLength, variable.end());
  variable.resize(LocalHeader.FileNameLength);
  LocalHeader.FileName = std::move(variable);

  const auto method = static_cast<TZipCompression>(central.CompressionMethod & 0xFF);
  Stream = CompressionHandlers()[method].Value(source, *this, LocalHeader);
}

void TZipFile::Read(const String& FileName, std::unique_ptr<rtl::TStream>& Stream, TZipHeader& LocalHeader) {
  Read(IndexOf(FileName), Stream, LocalHeader);
}

void TZipFile::Read(int Index, TBytes& Bytes) {
  std::unique_ptr<rtl::TStream> stream;
  TZipHeader local;
  Read(Index, stream, local);
  const TZipHeader& central = FFiles[static_cast<size_t>(Index)];
  const bool sizesGiven = (local.Flag & kFlagDataDescriptor) == 0;
  if (sizesGiven) {
    // The array grows as the data comes, so a size that a damaged or hostile header inflates to
    // gigabytes fails with "Error reading zip file" at the data's end instead of allocating it all.
    const size_t size = central.UncompressedSize;
    Bytes.clear();
    for (size_t step = kContentFirstChunk; Bytes.size() < size; step = Bytes.size()) {
      const size_t done = Bytes.size();
      Bytes.resize(done + std::min(size - done, step));
      ReadExact(*stream, Bytes.data() + done, static_cast<int64_t>(Bytes.size() - done));
    }
    return;
  }
  // The local header does not give the sizes: read until the entry's data ends. Stored data has no
  // end of its own, so it stops at the central directory's size rather than run into what follows.
  const bool bounded = (central.CompressionMethod & 0xFF) == zcStored;
  const size_t limit = bounded ? central.UncompressedSize : SIZE_MAX;
  Bytes.assign(std::min<size_t>(0x1000, limit), 0);
  size_t start = 0;
  for (;;) {
    const size_t ask = Bytes.size() - start;
    const int64_t n = ask > 0 ? stream->Read(Bytes.data() + start, static_cast<int64_t>(ask)) : 0;
    start += static_cast<size_t>(std::max<int64_t>(n, 0));
    if (static_cast<size_t>(n) < ask || Bytes.size() == limit) break;
    Bytes.resize(std::min(Bytes.size() * 2, limit));
  }
  Bytes.resize(start);
}

void TZipFile::Read(const String& FileName, TBytes& Bytes) {
  Bytes.clear();
  Read(IndexOf(FileName), Bytes);
}

// ---- extraction ----

void TZipFile::Extract(int Index, const String& Path, bool CreateSubdirs) {
  Extract(Index, Path, CreateSubdirs, TZipExtractContext{});
}

bool TZipFile::Extract(int Index, const String& Path, bool CreateSubdirs, const TZipExtractContext& Context) {
  std::unique_ptr<rtl::TStream> stream;
  TZipHeader local;
  Read(Context.Source, Index, stream, local);
  const TZipHeader& central = FFiles[static_cast<size_t>(Index)];

  const String entryName = EntryText(*this, central, central.FileName);
  String name = entryName;
  std::replace(name.begin(), name.end(), u'/', rtl::PathDelim);
  const String part = CreateSubdirs ? name : rtl::ExtractFileName(name);
  if (!zipentry::IsContainedEntryPath(part)) throw EZipException(kUnsafeEntryName + entryName);
  const String target = part.empty() ? Path : rtl::PathCombine(Path, part);

  if (CreateSubdirs) {
    const String folder = rtl::ExtractFileDir(target);
    if (!folder.empty() && Context.MakeFolder) {
      Context.MakeFolder(folder);
    } else if (!folder.empty() && FForcedFolders.count(folder) == 0) {
      rtl::ForceDirectories(folder);
      FForcedFolders.insert(folder);
    }
  }
  if (target.empty() || rtl::IsPathDelimiter(target.back())) return true;  // a folder entry

  rtl::TFileStream file(target, rtl::fmCreate);
  int64_t left = central.UncompressedSize;
  if (left == 0) return true;
  const int64_t chunk = std::min(left, std::clamp<int64_t>(Context.ChunkSize, 1, kCopyChunk));
  const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(chunk));
  while (left > 0) {
    if (Context.Stopping && Context.Stopping()) return false;
    const int64_t n = std::min(left, chunk);
    stream->ReadBuffer(buffer.get(), n);
    file.WriteBuffer(buffer.get(), n);
    left -= n;
  }
  return true;
}

void TZipFile::Extract(const String& FileName, const String& Path, bool CreateSubdirs) {
  Extract(IndexOf(FileName), Path, CreateSubdirs);
}

void TZipFile::ExtractAll(const String& Path) {
  if (!IsReadable(FMode)) throw EZipException(zipmsg::kMustBeOpenForReading);
  const int count = FileCount();
  for (int i = 0; i < count; ++i) Extract(i, Path, true);
}

void TZipFile::ExtractZipFile(const String& ZipFileName, const String& Path) {
  TZipFile archive;
  archive.Open(ZipFileName, zmRead);
  archive.ExtractAll(Path);
  archive.Close();
}
