// AZip: reads, extracts, creates and extends ZIP archives.
//
// Single-disk archives, no encryption, no ZIP64, 32-bit sizes and offsets; entries stored (method 0)
// or raw-deflated (method 8), other methods through RegisterCompressionHandler. A TZipFile reads and
// writes through an rtl::TStream. It owns a file stream only when it opened the file itself by name;
// a stream handed to Open stays the caller's and must outlive the archive's use of it. Entry streams
// returned by Read belong to the caller and must be freed before the archive is closed.
//
// Failures are exceptions: EZipException with the fixed messages below, and the run-time layer's
// stream, file, encoding and list errors passed through unchanged. Both say where they failed beside
// their fixed message (rtl::Exception): ArchiveName() is the archive's file (ArchiveFileName below;
// empty for an archive on a stream that is not a file), EntryIndex() and EntryName() the entry an
// operation on one entry failed on (its index from 0 and its name; for a name that no entry has,
// -1 and that name), else -1 and empty. The operations on one entry are Read, Extract (also each
// entry of ExtractAll and ExtractZipFile), GetFileName, GetFileComment, FileNames (the entry whose
// name does not decode), Add and AddEncoded (the entry being added: the index it was to take).
//
// Every name is in the namespace azip, the run-time layer's in azip::rtl (String, TBytes and the
// stream classes among them). The headers include each other by paths relative to their own folder:
// the folder that holds azip/ is the only include folder a consumer needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Text.h"
#include "zip/ZipEntryNames.h"

namespace azip {

// TZipMode: the state of an archive object.
enum TZipMode : uint8_t { zmClosed, zmRead, zmReadWrite, zmWrite };

// TZipCompression: the one-byte ZIP compression method number. Any byte is a valid value; the named
// ones are those CompressionName knows.
enum TZipCompression : uint8_t {
  zcStored = 0,
  zcShrunk = 1,
  zcReduce1 = 2,
  zcReduce2 = 3,
  zcReduce3 = 4,
  zcReduce4 = 5,
  zcImplode = 6,
  zcTokenize = 7,
  zcDeflate = 8,
  zcDeflate64 = 9,
  zcPKImplode = 10,
  zcBZIP2 = 12,
  zcLZMA = 14,
  zcTERSE = 18,
  zcLZ77 = 19,
  zcWavePack = 97,
  zcPPMdI1 = 98,
};

// CompressionName: the display name of a method code ("Stored", "Deflated", ...; "Unknown" for codes
// without a name).
AZIP_API String CompressionName(TZipCompression code);
// MethodNotRegisteredMessage: "Support for compression method not registered: <name>".
AZIP_API String MethodNotRegisteredMessage(TZipCompression code);

// TZipHeader: one entry's header as held in memory. Fields marked (central) have no place in a local
// header. The byte arrays hold the name and comments in the archive encoding.
struct TZipHeader {
  uint16_t MadeByVersion = 0;  // (central)
  uint16_t RequiredVersion = 0;
  uint16_t Flag = 0;
  uint16_t CompressionMethod = 0;
  uint32_t ModifiedDateTime = 0;  // MS-DOS date (high 16 bits) and time (low 16 bits), local time
  uint32_t CRC32 = 0;
  uint32_t CompressedSize = 0;
  uint32_t UncompressedSize = 0;
  uint16_t FileNameLength = 0;
  uint16_t ExtraFieldLength = 0;
  uint16_t FileCommentLength = 0;   // (central)
  uint16_t DiskNumberStart = 0;     // (central)
  uint16_t InternalAttributes = 0;  // (central)
  uint32_t ExternalAttributes = 0;  // (central)
  uint32_t LocalHeaderOffset = 0;   // (central) counted from the archive start
  TBytes FileName;
  TBytes ExtraField;  // raw, never interpreted
  TBytes FileComment;  // (central)
};
using PZipHeader = TZipHeader*;

// TZipDirectoryEnd: the 18 bytes after the end-of-central-directory signature.
struct TZipDirectoryEnd {
  uint16_t DiskNumber = 0;
  uint16_t DirectoryDisk = 0;
  uint16_t DiskEntries = 0;
  uint16_t TotalEntries = 0;  // the count the reader uses
  uint32_t DirectorySize = 0;
  uint32_t DirectoryOffset = 0;  // counted from the archive start
  uint16_t CommentLength = 0;
};

// EZipException: the archive error.
class AZIP_API EZipException : public rtl::Exception {
  using rtl::Exception::Exception;
};

namespace zipmsg {
inline constexpr char16_t kErrorReading[] = u"Error reading zip file";
inline constexpr char16_t kErrorWriting[] = u"Error writing zip file";
inline constexpr char16_t kInvalidLocalHeader[] = u"Invalid Zip Local Header signature";
inline constexpr char16_t kInvalidCentralHeader[] = u"Invalid Zip Central Header signature";
inline constexpr char16_t kMethodNotRegistered[] = u"Support for compression method not registered: %s";
inline constexpr char16_t kMustBeOpen[] = u"File must be open";
inline constexpr char16_t kMustBeOpenForWriting[] = u"File must be open for writing";
inline constexpr char16_t kMustBeOpenForReading[] = u"File must be open for reading";
inline constexpr char16_t kMustBeEmpty[] = u"Zip file must be empty";
inline constexpr char16_t kFileNotFound[] = u"The specified file was not found";
inline constexpr char16_t kInvalidArgument[] = u"Invalid argument";
inline constexpr char16_t kStreamRead[] = u"Stream read error";
// The module's own, for what the format's fixed messages do not cover. Those ending in ": " are
// followed by the entry or file name.
inline constexpr char16_t kUnsafeEntryName[] = u"Entry name leads outside the target folder: ";
inline constexpr char16_t kSizesTooLarge[] = u"Zip file too large: sizes and offsets must stay below 4 GiB";
inline constexpr char16_t kTooManyEntries[] = u"Zip file too large: at most 65,535 entries";
inline constexpr char16_t kNameTooLong[] = u"Entry name too long: at most 65,535 bytes";
inline constexpr char16_t kExtraFieldTooLong[] = u"Extra field too long: at most 65,535 bytes";
inline constexpr char16_t kEntryCommentTooLong[] = u"Entry comment too long: at most 65,535 bytes";
inline constexpr char16_t kAddsItself[] = u"Cannot add the archive to itself: ";
// Reading refuses what it cannot read faithfully. The messages ending in ": " are followed by the
// entry's name.
inline constexpr char16_t kCrcMismatch[] = u"CRC-32 mismatch in entry: ";
inline constexpr char16_t kEncryptedEntry[] = u"Encrypted entries are not supported: ";
inline constexpr char16_t kEntryThroughLink[] = u"Entry would be written through a link in the target folder: ";
inline constexpr char16_t kOverlappingEntries[] = u"Zip file entries overlap";
inline constexpr char16_t kZip64NotSupported[] = u"ZIP64 archives are not supported";
inline constexpr char16_t kMoreEntriesThanCounted[] =
    u"Zip file holds more entries than its end record counts (at most 65,535 are supported)";
inline constexpr char16_t kNotWritableInPlace[] =
    u"Zip file cannot be opened for writing: its directory and end record are not the last bytes of the stream";
}  // namespace zipmsg

// ReadExact / WriteExact: transfer exactly `count` bytes or fail with EZipException
// "Error reading zip file" / "Error writing zip file". A count of 0 transfers nothing.
AZIP_API void ReadExact(rtl::TStream& stream, void* buffer, int64_t count);
AZIP_API void WriteExact(rtl::TStream& stream, const void* buffer, int64_t count);

class TZipFile;
namespace zipread {
struct TEntryLocation;
TEntryLocation LocateEntry(const TZipFile& archive, int index);
}  // namespace zipread

// DecodeName / EncodeName: names and comments by the archive's UTF8Support: UTF-8 while it is on
// (DecodeName fails with EEncodingError on invalid bytes), else code page 437 (never fails;
// EncodeName writes '?' for what it lacks).
AZIP_API String DecodeName(const TZipFile& archive, const TBytes& bytes);
AZIP_API TBytes EncodeName(const TZipFile& archive, const String& text);
// DecodeEntryText / EncodeEntryText: an entry's name or comment. An entry that declares UTF-8 (bit 11)
// is read and written as UTF-8 whatever the archive setting became; the others follow the archive.
AZIP_API String DecodeEntryText(const TZipFile& archive, const TZipHeader& header, const TBytes& bytes);
AZIP_API TBytes EncodeEntryText(const TZipFile& archive, const TZipHeader& header, const String& text);
// SameTextIgnoringAsciiCase: equal when only the case of the letters A to Z and a to z differs.
AZIP_API bool SameTextIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

// TStreamConstructor: makes a compressing (writing) or decompressing (reading) stream over the
// archive stream, positioned where the entry's data is to go or begins. The caller owns the result;
// the archive stream is not owned by it. Releasing a compressing stream finishes its encoding.
using TStreamConstructor =
    std::function<std::unique_ptr<rtl::TStream>(rtl::TStream& stream, TZipFile& archive, const TZipHeader& header)>;

struct TCompressionHandler {
  TStreamConstructor Key;    // compressor
  TStreamConstructor Value;  // decompressor
};

// TCompressionHandlers: the process-wide registry of methods, filled with Stored and Deflated before
// first use. Not locked: register before archives are used on other threads.
class AZIP_API TCompressionHandlers {
 public:
  bool ContainsKey(TZipCompression method) const { return handlers_.count(method) != 0; }
  // The pair of `method`; a method without one fails with rtl::EListError "Item not found".
  const TCompressionHandler& operator[](TZipCompression method) const;
  void AddOrSetValue(TZipCompression method, TCompressionHandler handler);

 private:
  std::map<uint8_t, TCompressionHandler> handlers_;
};
AZIP_API TCompressionHandlers& CompressionHandlers();

// TStoredStream: the pass-through stream of method 0. A view with no bounds of its own: size, position
// and end of data are the wrapped stream's. Does not own the wrapped stream.
class AZIP_API TStoredStream : public rtl::TStream {
 public:
  explicit TStoredStream(rtl::TStream& stream);
  int64_t GetSize() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override;

 private:
  rtl::TStream& FStream;
  int64_t FPos;
};

// TZipFile: one archive object. Used by one thread at a time.
class AZIP_API TZipFile {
 public:
  TZipFile() = default;
  // Closes, writing the directory when open for writing; a failure there is swallowed (call Close to
  // see it).
  ~TZipFile();
  TZipFile(const TZipFile&) = delete;
  TZipFile& operator=(const TZipFile&) = delete;

  // Open by name: zmRead opens the file for reading, zmReadWrite for reading and writing, zmWrite
  // creates or replaces it; not shared with other processes while open. Any other mode fails with
  // "Invalid argument" before the file is touched. File errors are EFOpenError / EFCreateError.
  void Open(const String& ZipFileName, TZipMode OpenMode);
  // Open on the caller's stream, the archive starting at its current position. zmClosed fails with
  // "Invalid argument"; zmRead on an empty stream with "Stream read error"; a stream without a
  // plausible end record (one whose directory is there), or whose directory headers do not fill the
  // recorded directory size, with "Error reading zip file". Refused too: ZIP64 archives ("ZIP64
  // archives are not supported"), headers beyond the count ("Zip file holds more entries than ..."),
  // entries whose local ranges overlap ("Zip file entries overlap"); for zmReadWrite, a directory and
  // end record that are not the last bytes of the stream ("Zip file cannot be opened for writing:
  // ..."). A failed Open leaves the object closed.
  // Built with AZIP_READ_ONLY (the launcher), both Opens take zmRead only; other modes fail with
  // "Invalid argument" before anything is touched.
  void Open(rtl::TStream& ZipFileStream, TZipMode OpenMode);
  // Close: in zmReadWrite and zmWrite writes the central directory and end record first. Always ends
  // closed, even when writing fails; in zmReadWrite the stream is then put back as it was opened
  // (the old directory and end record at their place, cut to its old size where it can be cut), and
  // the entries added since go with the directory that could not be written. Safe when already closed.
  void Close();

  TZipMode Mode() const { return FMode; }
  // ArchiveFileName: the archive's file: the name it was opened by, or that of the rtl::TFileStream
  // it was opened on; empty when closed or on another kind of stream.
  String ArchiveFileName() const;
  // The queries fail with "File must be open" when closed; an index outside the list fails with
  // rtl::EArgumentOutOfRangeException "Argument out of range".
  int FileCount() const;
  std::vector<String> FileNames() const;
  std::vector<TZipHeader> FileInfos() const;
  TZipHeader GetFileInfo(int Index) const;
  String GetFileName(int Index) const;
  String GetFileComment(int Index) const;
  String Comment() const;
  // SetComment: stores the comment (cut to 65,535 bytes, before a character rather than through
  // one), then fails with "File must be open for writing" unless writable.
  void SetComment(const String& Value);
  // UTF8Support: the archive encoding switch, on by default and at every Open for reading; reading an
  // entry without bit 11 turns it off. Setting it to a new value needs a writable, empty archive
  // ("File must be open for writing", "Zip file must be empty").
  bool UTF8Support() const { return FUTF8Support; }
  void SetUTF8Support(bool Value);
  // IndexOf: the first entry whose decoded name equals FileName, ASCII letters compared without case;
  // -1 when none. No mode check.
  int IndexOf(const String& FileName) const;
  // IsValid: the named file has an end-record signature with a record's room behind it where opening
  // looks for one (whether the record is plausible, only opening asks); false when it cannot be
  // opened or read.
  static bool IsValid(const String& ZipFileName);

  // Read: a decompressing stream over entry Index (caller frees it, before Close) and the entry's
  // local header. The stream reads no further than the entry's data (its central CompressedSize).
  // It checks the content as it is read: the read that brings it to the central UncompressedSize
  // fails with "CRC-32 mismatch in entry: <name>" when the CRC-32 of all that was read differs from
  // the central header's (the bytes of that read are in the buffer all the same); a read that finds
  // the data ended before that size, or that would give bytes beyond it, fails with "Error reading
  // zip file". A stream never read to the end is not checked, nor one whose position was moved.
  // Needs zmRead or zmReadWrite ("File must be open for reading"); a bad index or an
  // unknown name fails with "The specified file was not found"; a bad local header with "Invalid Zip
  // Local Header signature"; a method without a handler with rtl::EListError "Item not found"; an
  // encrypted entry with "Encrypted entries are not supported: <name>".
  void Read(int Index, std::unique_ptr<rtl::TStream>& Stream, TZipHeader& LocalHeader);
  void Read(const String& FileName, std::unique_ptr<rtl::TStream>& Stream, TZipHeader& LocalHeader);
  // Read: the entry's whole content: exactly the central directory's UncompressedSize, in an array
  // sized once. Data that ends sooner or goes on longer fails with "Error reading zip file"; content
  // whose CRC-32 differs from the central directory's with "CRC-32 mismatch in entry: <name>".
  void Read(int Index, TBytes& Bytes);
  void Read(const String& FileName, TBytes& Bytes);

  // Extract: writes the entry under Path (with CreateSubdirs its folders too, else the last part of
  // its name only), replacing any file there. A name that would land outside Path, or pass through a
  // link (symbolic link, junction, other reparse point) below it, fails with EZipException and
  // writes nothing. Content that fails its CRC-32 fails like Read, after the file was written. The
  // file gets the current time and default attributes.
  void Extract(int Index, const String& Path, bool CreateSubdirs = true);
  void Extract(const String& FileName, const String& Path, bool CreateSubdirs = true);
  // SetCancelFlag: a flag that extraction reads before each chunk of an entry's data; once another
  // thread has set it, the extraction closes the file it writes and fails with rtl::EAbort
  // "Operation aborted". The flag is the caller's and must outlive its use; null (the default): none.
  void SetCancelFlag(const std::atomic<bool>* Flag) { FCancelFlag = Flag; }
  // ExtractAll: every entry in order with CreateSubdirs; the first failure stops it.
  void ExtractAll(const String& Path);
  static void ExtractZipFile(const String& ZipFileName, const String& Path);

  // Add: needs zmWrite or zmReadWrite ("File must be open for writing") and a registered method
  // ("Support for compression method not registered: <name>"). The file overload reads the file
  // unshared and takes its last-write time; the archive's own file is refused ("Cannot add the
  // archive to itself: <name>"). The stream overload adds from the stream's position to its end
  // with the current time. Entry names are encoded by UTF8Support (bit 11 set while on).
  //
  // Every Add refuses, before it writes anything, what the format's fields cannot hold: a 65,536th
  // entry ("Zip file too large: at most 65,535 entries"), a name, extra field or entry comment of
  // more than 65,535 bytes ("Entry name too long: ...", "Extra field too long: ...", "Entry comment
  // too long: ..."), sizes or offsets past 32 bits ("Zip file too large: sizes and offsets must
  // stay below 4 GiB"). A failed Add leaves the stream as it was before it: what it overwrote is
  // put back (in zmReadWrite, before the first entry is added, that is the old directory and end
  // record) and what it appended is cut off where the stream can be cut.
  void Add(const String& FileName, const String& EntryName = String(), TZipCompression Method = zcDeflate);
  void Add(const TBytes& Data, const String& EntryName, TZipCompression Method = zcDeflate);
  void Add(rtl::TStream& Data, const String& EntryName, TZipCompression Method = zcDeflate);
  // Add (core): with a caller-made local header, and optionally a central header to record instead of
  // it. Needs zmWrite or zmReadWrite like the others; no method check of its own (an unknown method
  // fails with "Item not found").
  void Add(rtl::TStream& Data, TZipHeader LocalHeader, PZipHeader CentralHeader = nullptr);
  // AddCompressed: adds an entry whose data is already in its method's encoded form (compressed
  // elsewhere, on other threads say): exactly LocalHeader.CompressedSize bytes are copied from Data's
  // position unchanged, and the CRC32 and both sizes are recorded as the caller gives them. The
  // central header (CentralHeader, or LocalHeader when none) gets the entry's offset, its lengths
  // from its arrays, and the local header's CRC32 and sizes. Checks and failures as for Add.
  void AddCompressed(rtl::TStream& Data, TZipHeader LocalHeader, PZipHeader CentralHeader = nullptr);
  // AddEncoded: adds the entry EntryName (named as by Add, with the time ModifiedDateTime) whose data
  // WriteData writes itself in its method's encoded form. WriteData gets the archive stream, positioned
  // where the data goes, and the local header to complete: it sets CRC32 and UncompressedSize, and may
  // change CompressionMethod; it may move back over what it wrote and write anew (the data ends at the
  // stream's position when it returns; what it wrote beyond that is cut off where it grew the stream).
  // The header is then rewritten with the final values. Checks and failures as for Add; what WriteData
  // throws fails the Add.
  using TEncodedDataWriter = std::function<void(rtl::TStream& Out, TZipHeader& Header)>;
  void AddEncoded(const String& EntryName, TZipCompression Method, uint32_t ModifiedDateTime,
                  const TEncodedDataWriter& WriteData);
  // CopyEntry: appends entry Index of Source (another archive, open for reading) as it stands: its
  // local header, data and data descriptor byte for byte, nothing decoded or recompressed; its
  // central header is recorded with only the offset changed. A bad index fails with "The specified
  // file was not found", a bad local header with "Invalid Zip Local Header signature", data cut
  // short with the stream's read error. Checks and failures as for Add.
  void CopyEntry(TZipFile& Source, int Index);
  // CopyComment: the archive comment of Source, its bytes unchanged. Needs a writable archive.
  void CopyComment(const TZipFile& Source);
  // SetFileComment: needs a writable archive; the comment is cut to 65,535 bytes like SetComment's.
  void SetFileComment(int Index, const String& Value);
  // ZipDirectoryContents: a new archive of every file under Path, named relative to it with "/". It
  // is written beside ZipFileName and takes its place only when complete (rtl::TReplacementFile): a
  // missing Path (rtl::EDirectoryNotFoundException "The specified path was not found") or any other
  // failure leaves a file of that name as it was. The archive it replaces, when it lies under Path,
  // is not packed.
  static void ZipDirectoryContents(const String& ZipFileName, const String& Path, TZipCompression Method = zcDeflate);

  // RegisterCompressionHandler: stores (or replaces) the factories of a method, process-wide.
  static void RegisterCompressionHandler(TZipCompression Method, TStreamConstructor Compressor,
                                         TStreamConstructor Decompressor);

 private:
  // FindDirectoryEnd: with RecordAt, the record nearest the end that is plausible (and where it lies);
  // without, the first signature with a record's room behind it.
  bool FindDirectoryEnd(TZipDirectoryEnd& DirectoryEnd, int64_t* RecordAt);
  // ReadDirectory: true when the directory, then the end record and its comment, end the stream.
  bool ReadDirectory(bool ForWriting);
  // WriteDirectory: the directory and end record at the end of data; when that fails in zmReadWrite,
  // the stream is put back as it was opened.
  void WriteDirectory();
  void WriteDirectoryRecords();
  void AddEncodedUnnoted(const String& EntryName, TZipCompression Method, uint32_t ModifiedDateTime,
                         const TEncodedDataWriter& WriteData);
  void RequireRoomForEntry() const;
  void KeepOldEnd();
  void UndoFailedAdd(int64_t sizeBefore) noexcept;
  void AppendRawEntry(const TBytes& localRecord, rtl::TStream& data, int64_t count, TZipHeader central);
  bool IsOwnFile(const String& FileName);

  TZipMode FMode = zmClosed;
  rtl::TStream* FStream = nullptr;
  std::unique_ptr<rtl::TFileStream> FFileStream;
  int64_t FStartFileData = 0;
  int64_t FEndFileData = 0;
  std::vector<TZipHeader> FFiles;
  TBytes FComment;
  bool FUTF8Support = true;
  std::set<String> FForcedFolders;  // folders Extract has made while this archive is open
  // Per entry: where its local range must end at the latest (the next entry's local header, counted
  // from the archive start), so that no two entries read the same bytes.
  std::vector<int64_t> FRangeLimits;

  friend zipread::TEntryLocation zipread::LocateEntry(const TZipFile& archive, int index);
  // Writing in place keeps what it may overwrite, from the first write to Close: the stream's size
  // and, in zmReadWrite, its bytes from the end of data (the old directory) to that size.
  bool FOldEndKept = false;
  int64_t FOldSize = 0;
  int64_t FOldEndAt = 0;
  TBytes FOldEnd;
  const std::atomic<bool>* FCancelFlag = nullptr;
};

}  // namespace azip
