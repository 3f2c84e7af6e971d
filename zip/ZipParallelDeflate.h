// ZipParallelDeflate: adds many files (or byte arrays) to an archive, deflating them on several
// threads and writing them in order. Built as the library azip_pack, beside azip_core.
//
// - The archive is the same, byte for byte, whatever the thread count: how data is cut into blocks
//   depends only on the data. An entry of up to kDeflateBlock bytes is one raw deflate stream, as
//   TZipFile::Add makes it; a longer one is deflated in blocks of kDeflateBlock bytes, each on its
//   own, primed with the 32 KiB before it and ended with a sync flush (the last one finished), so
//   the blocks joined are one valid deflate stream, a few bytes longer than one deflated whole.
// - A source of method zcDeflate is deflated when that makes it smaller and stored otherwise; one of
//   zcStored is stored. Deflate is zlib's raw deflate at its default level, whatever handler is
//   registered for method 8.
// - Memory: blocks are taken in entry order and the writer frees each once written; a thread takes
//   a new block only while the blocks taken and not yet written (their input and output) stay
//   within MemoryBudget (8 MiB by default), or when none is. Each thread has besides zlib's
//   deflate state (about 270 KiB) and its stack; no entry is ever held whole unless it is one block.
// - Failures: the first in entry order is the one thrown, unchanged (a file that cannot be opened,
//   a read error, the archive's own errors), once every thread has ended. A file whose size differs
//   from the one listed, or whose size or last-write time changes while it is read, fails with
//   EZipException kSourceChanged + its path. The archive is left with the entries written before
//   the failure.
// - A file is read once: a file of several blocks is opened once and read straight through, each
//   block primed with the end of the block before as it was read, so a change that the checks
//   cannot see still gives an entry whose data matches its CRC-32. Only an entry stored after its
//   blocks (CopyStored) is read again, and checked against the CRC-32 of the first reading.
// - Progress is called on the calling thread: once before the first entry and after each entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rtl/Text.h"
#include "zip/AZip.h"

namespace azip {

namespace zipmsg {
inline constexpr char16_t kSourceChanged[] = u"File changed while it was being added: ";
}  // namespace zipmsg

inline constexpr int64_t kDeflateBlock = int64_t{256} << 10;
inline constexpr int64_t kDefaultPackBudget = int64_t{8} << 20;
inline constexpr int kMaxPackThreads = 64;

// TDeflateSource: one entry to be. Its content is the file Path (Size bytes, its last-write time),
// or, when Content is set, those bytes with the time Modified. When Encoded is set, it is the
// entry's data already in Method's encoded form (an earlier pass made it), of Size bytes with the
// CRC-32 CRC32 once decoded, and the time Modified: it goes in as it is and nothing is read.
struct TDeflateSource {
  String EntryName;
  String Path;
  int64_t Size = 0;
  std::shared_ptr<const TBytes> Content;
  uint32_t Modified = 0;  // MS-DOS form; for Content and Encoded, and for a file when ModifiedGiven
  bool ModifiedGiven = false;  // the file's entry takes Modified rather than the file's own time
  TZipCompression Method = zcDeflate;
  std::shared_ptr<const TBytes> Encoded;
  uint32_t CRC32 = 0;  // for Encoded only
};

// ListDirectorySources: every file under Path, as ListFilesRecursive lists them, named relative to
// Path with "/", with their sizes. The file `Except` names, when it is one of them, is left out.
std::vector<TDeflateSource> ListDirectorySources(const String& Path, TZipCompression Method, const String& Except = {});

struct TDeflateProgress {
  int64_t EntriesDone = 0;
  int64_t EntriesTotal = 0;
  int64_t BytesDone = 0;  // uncompressed
  int64_t BytesTotal = 0;
};

struct TParallelDeflateOptions {
  // Threads: 0 takes one per processor; at most kMaxPackThreads. With 1 everything happens on the
  // calling thread.
  int Threads = 0;
  int64_t MemoryBudget = kDefaultPackBudget;
  std::function<void(const TDeflateProgress&)> Progress;
};

// TDeflatedEntry: what the deflating of one source came to, in entry order.
struct TDeflatedEntry {
  TZipCompression Method = zcStored;
  uint32_t CRC32 = 0;
  uint32_t Modified = 0;
  int64_t Size = 0;            // uncompressed
  int64_t CompressedSize = 0;  // as written
  // StoreFromSource: deflated in blocks, the entry came out no smaller; the parts given were deflated,
  // and the consumer stores the source instead (CopyStored).
  bool StoreFromSource = false;
};

// TDeflatedPart: a piece of an entry's encoded data, valid until the next call to the feed.
struct TDeflatedPart {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
};

// TDeflateFeed: the entries' encoded data, entry by entry in order, for a consumer on the calling
// thread (AddParallel is one; a caller that only wants the sizes is another). For each entry in
// order: Begin, then Next until it says false, then End. A source that fails throws from the call
// that reaches it. Destroying the feed stops and joins its threads.
class TDeflateFeed {
 public:
  TDeflateFeed(const std::vector<TDeflateSource>& Sources, const TParallelDeflateOptions& Options);
  ~TDeflateFeed();
  TDeflateFeed(const TDeflateFeed&) = delete;
  TDeflateFeed& operator=(const TDeflateFeed&) = delete;

  // Begin: the next entry's last-write time (for files, as read when it was opened).
  uint32_t Begin();
  // Next: the entry's next part, false once there is none. When the entry is deflated in blocks and
  // that did not make it smaller, the parts given were deflated and End says Stored: the consumer
  // stores the source itself (CopyStored).
  bool Next(TDeflatedPart& Part);
  TDeflatedEntry End();
  // CopyStored: the current entry's source, stored, into `Out`; its CRC-32 is checked against the
  // one its blocks gave (kSourceChanged when they differ).
  void CopyStored(rtl::TStream& Out);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// AddParallel: adds every source to Archive (open for writing), in order. Checks and failures of
// each entry as for TZipFile::Add, and those above.
void AddParallel(TZipFile& Archive, const std::vector<TDeflateSource>& Sources,
                 const TParallelDeflateOptions& Options = {});

// ZipDirectoryContentsParallel: TZipFile::ZipDirectoryContents through AddParallel: the same entries
// in the same order, each deflated only when that makes it smaller; written beside ZipFileName and
// put in its place only when complete, so a failure leaves a file of that name as it was.
void ZipDirectoryContentsParallel(const String& ZipFileName, const String& Path, TZipCompression Method = zcDeflate,
                                  const TParallelDeflateOptions& Options = {});

}  // namespace azip
