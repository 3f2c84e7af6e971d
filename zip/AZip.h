// AZip: reads, extracts, creates and extends ZIP archives.
//
// Single-disk archives, no encryption, no ZIP64, 32-bit sizes and offsets; entries stored (method 0)
// or raw-deflated (method 8), other methods through RegisterCompressionHandler. A TZipFile reads and
// writes through an rtl::TStream. It owns a file stream only when it opened the file itself by name;
// a stream handed to Open stays the caller's and must outlive the archive's use of it. Entry streams
// returned by Read belong to the caller and must be freed before the archive is closed.
//
// Failures are exceptions: EZipException with the fixed messages below, and the run-time layer's
// stream, file, encoding and list errors passed through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Streams.h"
#include "rtl/Text.h"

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
String CompressionName(TZipCompression code);
// MethodNotRegisteredMessage: "Support for compression method not registered: <name>".
String MethodNotRegisteredMessage(TZipCompression code);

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
class EZipException : public rtl::Exception {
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
}  // namespace zipmsg

// ReadExact / WriteExact: transfer exactly `count` bytes or fail with EZipException
// "Error reading zip file" / "Error writing zip file". A count of 0 transfers nothing.
void ReadExact(rtl::TStream& stream, void* buffer, int64_t count);
void WriteExact(rtl::TStream& stream, const void* buffer, int64_t count);

class TZipFile;

// DecodeName / EncodeName: names and comments by the archive's UTF8Support: UTF-8 while it is on
// (DecodeName fails with EEncodingError on invalid bytes), else code page 437 (never fails;
// EncodeName writes '?' for what it lacks).
String DecodeName(const TZipFile& archive, const TBytes& bytes);
TBytes EncodeName(const TZipFile& archive, const String& text);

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
class TCompressionHandlers {
 public:
  bool ContainsKey(TZipCompression method) const { return handlers_.count(method) != 0; }
  // The pair of `method`; a method without one fails with rtl::EListError "Item not found".
  const TCompressionHandler& operator[](TZipCompression method) const;
  void AddOrSetValue(TZipCompression method, TCompressionHandler handler);

 private:
  std::map<uint8_t, TCompressionHandler> handlers_;
};
TCompressionHandlers& CompressionHandlers();

// TStoredStream: the pass-through stream of method 0. A view with no bounds of its own: size, position
// and end of data are the wrapped stream's. Does not own the wrapped stream.
class TStoredStream : public rtl::TStream {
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

// TZipExtractContext: how Extract(Index, Path, CreateSubdirs, Context) reads and copies one entry, for
// callers that extract the entries of one archive on several threads (zip/ZipParallelExtract.h).
struct TZipExtractContext {
  // Source: a stream over the same bytes as the archive's own, at the same positions (its own handle
  // on the same file, its own view of the same memory); not owned. nullptr reads the archive's own.
  rtl::TStream* Source = nullptr;
  // ChunkSize: the most bytes one step of the copy moves; 1 MiB at most, which is the default.
  int64_t ChunkSize = 0x100000;
  // Stopping: when set, asked before each chunk of the entry's data; true ends the copy there.
  std::function<bool()> Stopping;
  // MakeFolder: when set, makes the entry's folder with its parents (rtl::ForceDirectories), in place
  // of the archive's own record of the folders it has made, which only one thread may use.
  std::function<void(const String& Folder)> MakeFolder;
};

// TZipFile: one archive object. Used by one thread at a time, except for Extract with a context.
class TZipFile {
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
  // "Invalid argument"; zmRead on an empty stream with "Stream read error"; a stream without an end
  // record with "Error reading zip file". A failed Open leaves the object closed.
  void Open(rtl::TStream& ZipFileStream, TZipMode OpenMode);
  // Close: in zmReadWrite and zmWrite writes the central directory and end record first. Always ends
  // closed, even when writing fails. Safe when already closed.
  void Close();

  TZipMode Mode() const { return FMode; }
  // The queries fail with "File must be open" when closed; an index outside the list fails with
  // rtl::EArgumentOutOfRangeException "Argument out of range".
  int FileCount() const;
  std::vector<String> FileNames() const;
  std::vector<TZipHeader> FileInfos() const;
  TZipHeader GetFileInfo(int Index) const;
  String GetFileName(int Index) const;
  String GetFileComment(int Index) const;
  String Comment() const;
  // SetComment: stores the comment (cut to 65,535 bytes), then fails with "File must be open for
  // writing" unless writable.
  void SetComment(const String& Value);
  // UTF8Support: the archive encoding switch, on by default and at every Open for reading; reading an
  // entry without bit 11 turns it off. Setting it to a new value needs a writable, empty archive
  // ("File must be open for writing", "Zip file must be empty").
  bool UTF8Support() const { return FUTF8Support; }
  void SetUTF8Support(bool Value);
  // IndexOf: the first entry whose decoded name equals FileName, ASCII letters compared without case;
  // -1 when none. No mode check.
  int IndexOf(const String& FileName) const;
  // IsValid: the named file has an end record where opening looks for one; false when it cannot be
  // opened or read.
  static bool IsValid(const String& ZipFileName);

  // Read: a decompressing stream over entry Index (caller frees it, before Close) and the entry's
  // local header. Needs zmRead or zmReadWrite ("File must be open for reading"); a bad index or an
  // unknown name fails with "The specified file was not found"; a bad local header with "Invalid Zip
  // Local Header signature"; a method without a handler with rtl::EListError "Item not found".
  void Read(int Index, std::unique_ptr<rtl::TStream>& Stream, TZipHeader& LocalHeader);
  void Read(const String& FileName, std::unique_ptr<rtl::TStream>& Stream, TZipHeader& LocalHeader);
  // Read: the entry's whole content. Sized by the central directory; entries with bit 3 set in their
  // local header are read to the end of their data.
  void Read(int Index, TBytes& Bytes);
  void Read(const String& FileName, TBytes& Bytes);

  // Extract: writes the entry under Path (with CreateSubdirs its folders too, else the last part of
  // its name only), replacing any file there. A name that would land outside Path fails with
  // EZipException and writes nothing. The file gets the current time and default attributes.
  void Extract(int Index, const String& Path, bool CreateSubdirs = true);
  void Extract(const String& FileName, const String& Path, bool CreateSubdirs = true);
  // Extract with a context: the same, reading through Context.Source, copying Context.ChunkSize bytes
  // at a time, asking Context.Stopping before each chunk and making folders with Context.MakeFolder.
  // Returns true once the entry is written, false when Stopping ended the copy (the file is left cut
  // short). Several threads may extract entries of one archive at once this way, each through a
  // Source of its own and all with a MakeFolder that is safe for that, while nothing else uses the
  // archive.
  bool Extract(int Index, const String& Path, bool CreateSubdirs, const TZipExtractContext& Context);
  // ExtractAll: every entry in order with CreateSubdirs; the first failure stops it.
  void ExtractAll(const String& Path);
  static void ExtractZipFile(const String& ZipFileName, const String& Path);

  // Add: needs zmWrite or zmReadWrite ("File must be open for writing") and a registered method
  // ("Support for compression method not registered: <name>"). The file overload reads the file
  // unshared and takes its last-write time; the stream overload adds from the stream's position to
  // its end with the current time. Entry names are encoded by UTF8Support (bit 11 set while on).
  void Add(const String& FileName, const String& EntryName = String(), TZipCompression Method = zcDeflate);
  void Add(const TBytes& Data, const String& EntryName, TZipCompression Method = zcDeflate);
  void Add(rtl::TStream& Data, const String& EntryName, TZipCompression Method = zcDeflate);
  // Add (core): with a caller-made local header, and optionally a central header to record instead of
  // it. Needs zmWrite or zmReadWrite like the others; no method check of its own (an unknown method
  // fails with "Item not found"). Any Add whose sizes or offsets would pass 32 bits fails with
  // EZipException "Zip file too large: sizes and offsets must stay below 4 GiB".
  void Add(rtl::TStream& Data, TZipHeader LocalHeader, PZipHeader CentralHeader = nullptr);
  // SetFileComment: needs a writable archive; the comment is cut to 65,535 bytes.
  void SetFileComment(int Index, const String& Value);
  // ZipDirectoryContents: a new archive of every file under Path, named relative to it with "/".
  static void ZipDirectoryContents(const String& ZipFileName, const String& Path, TZipCompression Method = zcDeflate);

  // RegisterCompressionHandler: stores (or replaces) the factories of a method, process-wide.
  static void RegisterCompressionHandler(TZipCompression Method, TStreamConstructor Compressor,
                                         TStreamConstructor Decompressor);

 private:
  bool FindDirectoryEnd(TZipDirectoryEnd& DirectoryEnd);
  // Read through `Source` (nullptr: the archive's own stream).
  void Read(rtl::TStream* Source, int Index, std::unique_ptr<rtl::TStream>& Stream, TZipHeader& LocalHeader);
  void ReadDirectory();
  void WriteDirectory();

  TZipMode FMode = zmClosed;
  rtl::TStream* FStream = nullptr;
  std::unique_ptr<rtl::TFileStream> FFileStream;
  int64_t FStartFileData = 0;
  int64_t FEndFileData = 0;
  std::vector<TZipHeader> FFiles;
  TBytes FComment;
  bool FUTF8Support = true;
  std::set<String> FForcedFolders;  // folders Extract has made while this archive is open
};
