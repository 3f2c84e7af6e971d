// The parallel deflater: threads take blocks in entry order from a shared cursor, each reading its
// block and deflating it; the calling thread takes the finished blocks in the same order and writes
// them. The blocks of one file are read in turn, straight through (TChain); files of one block, each
// on its own, at once.
#include "zip/ZipParallelDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "rtl/Files.h"
#include "rtl/ReplacementFile.h"
#include "zip/ZipCrc32.h"
#include "zip/ZipFormat.h"

namespace azip {

namespace {

constexpr int64_t kDictionary = 0x8000;  // deflate's window: what a block may refer back to
static_assert(kDeflateBlock >= kDictionary, "a block's dictionary lies within the block before");
constexpr int kRawWindowBits = -15;
constexpr int kMemoryLevel = 8;
constexpr int64_t kMaxSize32 = 0xFFFFFFFE;
constexpr size_t kFlushMarker = 16;  // room for a sync flush's empty stored block and bit padding

int64_t SourceSize(const TDeflateSource& source) {
  return source.Content && !source.Encoded ? static_cast<int64_t>(source.Content->size()) : source.Size;
}

int64_t BlockCount(const TDeflateSource& source) {
  if (source.Encoded) return 1;
  return std::max<int64_t>(1, (SourceSize(source) + kDeflateBlock - 1) / kDeflateBlock);
}

[[noreturn]] void ThrowChanged(const TDeflateSource& source) {
  throw EZipException(zipmsg::kSourceChanged + (source.Content ? source.EntryName : source.Path));
}

// TBlockDeflater: one thread's raw deflate, reset for every block.
class TBlockDeflater {
 public:
  TBlockDeflater() {
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
      throw EZipException(zipmsg::kErrorWriting);
  }
  ~TBlockDeflater() { deflateEnd(&z_); }
  TBlockDeflater(const TBlockDeflater&) = delete;
  TBlockDeflater& operator=(const TBlockDeflater&) = delete;

  // Deflate: `length` bytes after `dictionary` bytes of what precedes them; the last block of an
  // entry is finished, the others end on a byte boundary with a sync flush.
  TBytes Deflate(const uint8_t* data, size_t dictionary, size_t length, bool last) {
    if (deflateReset(&z_) != Z_OK) throw EZipException(zipmsg::kErrorWriting);
    if (dictionary > 0 && deflateSetDictionary(&z_, data, static_cast<uInt>(dictionary)) != Z_OK)
      throw EZipException(zipmsg::kErrorWriting);
    TBytes out(deflateBound(&z_, static_cast<uLong>(length)) + kFlushMarker);
    z_.next_in = const_cast<Bytef*>(data + dictionary);
    z_.avail_in = static_cast<uInt>(length);
    size_t produced = 0;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = out.data() + produced;
      z_.avail_out = static_cast<uInt>(out.size() - produced);
      const int result = deflate(&z_, flush);
      if (result == Z_STREAM_ERROR) throw EZipException(zipmsg::kErrorWriting);
      produced = out.size() - z_.avail_out;
      if (last ? result == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out > 0) break;
      if (z_.avail_out == 0) out.resize(out.size() * 2);
    }
    out.resize(produced);
    return out;
  }

 private:
  z_stream z_{};
};

// TUnit: one block of one entry, from being taken to being written.
struct TUnit {
  size_t entry = 0;
  int64_t offset = 0;
  int64_t length = 0;
  int64_t dictionary = 0;
  bool last = false;
  int64_t cost = 0;  // bytes charged to the budget
  bool done = false;
  std::exception_ptr error;
  TBytes payload;
  std::shared_ptr<const TBytes> encoded;  // in place of payload, for a source given encoded
  bool raw = false;  // payload is the block itself (stored)
  uint32_t crc = 0;
  uint32_t modified = 0;
  bool chained = false;  // a block of a file of several: read in its turn (TChain)
  uint64_t turn = 0;
};

// TChain: the reading of one file of several blocks, in block order, by whichever thread holds the
// block's turn. The file is opened once and read straight through; each block gets as its
// dictionary the last bytes of the block before, as they were read then, so whatever happens to the
// file meanwhile, the deflated blocks and their CRC-32s describe one and the same content.
struct TChain {
  std::unique_ptr<rtl::TFileStream> file;
  TBytes tail;  // the last kDictionary bytes read, or fewer
  int64_t next = 0;  // the offset of the block whose turn comes next
  uint32_t modified = 0;
};

// ReadSingle: a file of one block, opened and read on its own.
TBytes ReadSingle(const TDeflateSource& source, TUnit& unit) {
  TBytes input(static_cast<size_t>(unit.length));
  rtl::TFileStream file(source.Path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  if (file.Size() != source.Size) ThrowChanged(source);
  unit.modified = source.ModifiedGiven ? source.Modified : file.LastWriteDos();
  file.ReadBuffer(input.data(), unit.length);
  return input;
}

// ReadChained: a block of a file of several, its dictionary taken from the chain. What can still be
// seen of a change is checked: the size at every block, and at the last the time it was opened with.
TBytes ReadChained(const TDeflateSource& source, TUnit& unit, TChain& chain) {
  if (unit.offset == 0) {
    chain = {};
    if (source.Size > kMaxSize32) throw EZipException(zipmsg::kSizesTooLarge);
    chain.file = std::make_unique<rtl::TFileStream>(source.Path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    chain.modified = chain.file->LastWriteDos();
  } else if (!chain.file || chain.next != unit.offset) {
    ThrowChanged(source);  // the block before failed: this one is never written
  }
  unit.modified = source.ModifiedGiven ? source.Modified : chain.modified;
  if (chain.file->Size() != source.Size) ThrowChanged(source);
  TBytes input(static_cast<size_t>(unit.dictionary + unit.length));
  const auto dictionary = static_cast<std::ptrdiff_t>(unit.dictionary);  // within the tail: blocks are longer
  std::copy(chain.tail.end() - dictionary, chain.tail.end(), input.begin());
  chain.file->ReadBuffer(input.data() + unit.dictionary, unit.length);
  chain.next = unit.offset + unit.length;
  const size_t keep = static_cast<size_t>(std::min<int64_t>(kDictionary, static_cast<int64_t>(input.size())));
  chain.tail.assign(input.end() - static_cast<std::ptrdiff_t>(keep), input.end());
  if (unit.last) {
    const bool changed = chain.file->Size() != source.Size || chain.file->LastWriteDos() != chain.modified;
    chain = {};
    if (changed) ThrowChanged(source);
  }
  return input;
}

// DeflateUnit: the block's CRC-32 and payload from its input (its dictionary, then the block).
void DeflateUnit(const TDeflateSource& source, TUnit& unit, TBytes input, TBlockDeflater& deflater) {
  const uint8_t* block = input.data() + unit.dictionary;
  unit.crc = zipcrc::Crc32(0, block, static_cast<size_t>(unit.length));
  if (source.Method == zcStored) {
    if (unit.dictionary > 0) input.erase(input.begin(), input.begin() + unit.dictionary);
    unit.payload = std::move(input);
    unit.raw = true;
    return;
  }
  unit.payload = deflater.Deflate(input.data(), static_cast<size_t>(unit.dictionary),
                                  static_cast<size_t>(unit.length), unit.last);
  // An entry of one block is stored when deflate does not pay, and its bytes are at hand.
  if (unit.offset == 0 && unit.last && static_cast<int64_t>(unit.payload.size()) >= unit.length) {
    unit.payload = std::move(input);
    unit.raw = true;
  }
}

int ThreadCount(int asked, int64_t units) {
  int threads = asked > 0 ? asked : static_cast<int>(std::thread::hardware_concurrency());
  threads = std::clamp(threads, 1, kMaxPackThreads);
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(threads, units)));
}

}  // namespace

struct TDeflateFeed::TState {
  std::vector<TDeflateSource> sources;
  int64_t budget = 0;

  std::mutex lock;
  std::condition_variable roomFreed;  // a unit was written, or stopping: workers look again
  std::condition_variable unitDone;   // a unit is done: the consumer looks again
  std::deque<std::unique_ptr<TUnit>> units;  // taken and not yet written, in order
  size_t nextEntry = 0;
  int64_t nextOffset = 0;
  int64_t inFlight = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
  size_t threadsLost = 0;  // threads that could not make a deflater and take nothing
  std::unique_ptr<TBlockDeflater> ownDeflater;  // the calling thread's, when it works alone

  // Chained reads, one at a time in the order the blocks were taken. Every block taken is
  // processed by the thread that took it, so every turn comes.
  std::mutex chainLock;
  std::condition_variable chainTurnPassed;
  uint64_t chainTurn = 0;
  uint64_t chainTurnsGiven = 0;  // under `lock`
  TChain chain;

  // The consumer's place.
  size_t current = 0;
  TUnit* held = nullptr;  // the unit whose payload the consumer was last given
  bool entryEnded = false;
  uint32_t entryCrc = 0;
  int64_t entryCompressed = 0;
  bool entryRaw = false;
  size_t copyEntry = 0;
  uint32_t copyCrc = 0;

  ~TState() {
    {
      const std::lock_guard<std::mutex> hold(lock);
      stopping = true;
    }
    roomFreed.notify_all();
    for (std::thread& t : threads) t.join();
  }

  // TakeLocked: the next block in order, or nullptr when all are taken or (unless `force`) the
  // budget has no room for it while other blocks are out.
  TUnit* TakeLocked(bool force) {
    if (nextEntry >= sources.size()) return nullptr;
    const TDeflateSource& source = sources[nextEntry];
    const int64_t size = SourceSize(source);
    auto unit = std::make_unique<TUnit>();
    unit->entry = nextEntry;
    unit->offset = nextOffset;
    unit->length = source.Encoded ? size : std::min(kDeflateBlock, size - nextOffset);
    unit->dictionary = source.Method == zcStored ? 0 : std::min(kDictionary, nextOffset);
    unit->last = nextOffset + unit->length >= size;
    unit->cost = source.Encoded ? 0 : unit->dictionary + 2 * unit->length + static_cast<int64_t>(kFlushMarker);
    if (!force && inFlight > 0 && inFlight + unit->cost > budget) return nullptr;
    inFlight += unit->cost;
    unit->chained = !source.Encoded && !source.Content && BlockCount(source) > 1;
    if (unit->chained) unit->turn = chainTurnsGiven++;
    if (unit->last) {
      ++nextEntry;
      nextOffset = 0;
    } else {
      nextOffset += unit->length;
    }
    units.push_back(std::move(unit));
    return units.back().get();
  }

  void Process(TUnit& unit, TBlockDeflater& deflater) {
    try {
      const TDeflateSource& source = sources[unit.entry];
      if (source.Encoded) {
        unit.encoded = source.Encoded;
        unit.crc = source.CRC32;
        unit.modified = source.Modified;
        return;
      }
      // A chained block fails only once it has its turn, which it must pass on (ReadInTurn).
      if (!unit.chained && unit.offset == 0 && SourceSize(source) > kMaxSize32)
        throw EZipException(zipmsg::kSizesTooLarge);
      TBytes input;
      if (source.Content) {
        const auto from = source.Content->begin() + static_cast<std::ptrdiff_t>(unit.offset - unit.dictionary);
        input.assign(from, from + static_cast<std::ptrdiff_t>(unit.dictionary + unit.length));
        unit.modified = source.Modified;
      } else if (unit.chained) {
        input = ReadInTurn(source, unit);
      } else {
        input = ReadSingle(source, unit);
      }
      DeflateUnit(source, unit, std::move(input), deflater);
    } catch (...) {
      unit.error = std::current_exception();
    }
  }

  TBytes ReadInTurn(const TDeflateSource& source, TUnit& unit) {
    std::unique_lock<std::mutex> hold(chainLock);
    chainTurnPassed.wait(hold, [&] { return chainTurn == unit.turn; });
    struct TPassTurn {
      TState& s;
      ~TPassTurn() {
        ++s.chainTurn;
        s.chainTurnPassed.notify_all();
      }
    } pass{*this};
    try {
      return ReadChained(source, unit, chain);
    } catch (...) {
      chain = {};
      throw;
    }
  }

  // Settles a processed unit's charge: its input is gone, its output stays until written.
  void FinishLocked(TUnit& unit) {
    const int64_t held = static_cast<int64_t>(unit.payload.capacity());
    inFlight += held - unit.cost;
    unit.cost = held;
    unit.done = true;
  }

  void Work() {
    std::unique_ptr<TBlockDeflater> deflater;
    try {
      deflater = std::make_unique<TBlockDeflater>();
    } catch (...) {
      // Without a deflater this thread takes nothing; the others, or the consumer, do the work.
    }
    std::unique_lock<std::mutex> hold(lock);
    if (!deflater) {
      ++threadsLost;
      unitDone.notify_all();
    }
    while (deflater) {
      TUnit* unit = nullptr;
      roomFreed.wait(hold, [&] { return stopping || nextEntry >= sources.size() || (unit = TakeLocked(false)); });
      if (unit == nullptr) return;
      hold.unlock();
      Process(*unit, *deflater);
      hold.lock();
      FinishLocked(*unit);
      unitDone.notify_all();
    }
  }

  // Front: the next unit to write, once it is done. Working alone, the consumer does it itself; it
  // also does when no thread is left to (none could start a deflater).
  TUnit& Front() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      if (!units.empty() && units.front()->done) return *units.front();
      if (units.empty() && (threadsLost == threads.size() || ownDeflater)) {
        if (!ownDeflater) ownDeflater = std::make_unique<TBlockDeflater>();
        TUnit* unit = TakeLocked(true);
        if (unit == nullptr) throw EZipException(zipmsg::kErrorReading);  // read past the last entry
        hold.unlock();
        Process(*unit, *ownDeflater);
        hold.lock();
        FinishLocked(*unit);
        continue;
      }
      unitDone.wait(hold);
    }
  }

  // PopFront: the written unit's room goes back. The workers, who wait only while the budget is
  // full, are woken once half of it is free again: woken at every unit, they would crowd the lock
  // the writer needs, thousands of times for small files. Half is always reached: taken units end.
  void PopFront() {
    bool wake;
    {
      const std::lock_guard<std::mutex> hold(lock);
      inFlight -= units.front()->cost;
      units.pop_front();
      wake = inFlight <= budget / 2;
    }
    if (wake) roomFreed.notify_all();
  }
};

TDeflateFeed::TDeflateFeed(const std::vector<TDeflateSource>& Sources, const TParallelDeflateOptions& Options)
    : state_(std::make_unique<TState>()) {
  TState& s = *state_;
  s.sources = Sources;
  s.budget = Options.MemoryBudget;
  int64_t units = 0;
  for (const TDeflateSource& source : s.sources) units += BlockCount(source);
  const int threads = ThreadCount(Options.Threads, units);
  if (threads > 1) {
    s.threads.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) s.threads.emplace_back([&s] { s.Work(); });
  }
}

TDeflateFeed::~TDeflateFeed() = default;

uint32_t TDeflateFeed::Begin() {
  TState& s = *state_;
  TUnit& unit = s.Front();
  if (unit.error) std::rethrow_exception(unit.error);
  s.held = nullptr;
  s.entryEnded = false;
  s.entryCrc = 0;
  s.entryCompressed = 0;
  s.entryRaw = false;
  return unit.modified;
}

bool TDeflateFeed::Next(TDeflatedPart& Part) {
  TState& s = *state_;
  if (s.entryEnded) return false;
  if (s.held != nullptr) {
    const bool last = s.held->last;
    s.held = nullptr;
    s.PopFront();
    if (last) {
      s.entryEnded = true;
      return false;
    }
  }
  TUnit& unit = s.Front();
  if (unit.error) std::rethrow_exception(unit.error);
  s.entryCrc = unit.offset == 0 ? unit.crc
                                : static_cast<uint32_t>(crc32_combine(s.entryCrc, unit.crc, static_cast<z_off_t>(unit.length)));
  const TBytes& data = unit.encoded ? *unit.encoded : unit.payload;
  s.entryCompressed += static_cast<int64_t>(data.size());
  s.entryRaw = unit.raw;
  Part = {data.data(), data.size()};
  s.held = &unit;
  return true;
}

TDeflatedEntry TDeflateFeed::End() {
  TState& s = *state_;
  TDeflatedPart ignored;
  while (Next(ignored)) {
  }
  const TDeflateSource& source = s.sources[s.current];
  TDeflatedEntry entry;
  entry.CRC32 = s.entryCrc;
  entry.Size = SourceSize(source);
  entry.CompressedSize = s.entryCompressed;
  if (source.Encoded) {
    entry.Method = source.Method;
  } else if (s.entryRaw) {
    entry.Method = zcStored;
  } else if (s.entryCompressed < entry.Size) {
    entry.Method = zcDeflate;
  } else {
    entry.Method = zcStored;
    entry.StoreFromSource = true;
    entry.CompressedSize = entry.Size;
  }
  s.copyEntry = s.current;
  s.copyCrc = s.entryCrc;
  ++s.current;
  return entry;
}

void TDeflateFeed::CopyStored(rtl::TStream& Out) {
  TState& s = *state_;
  const TDeflateSource& source = s.sources[s.copyEntry];
  const int64_t size = SourceSize(source);
  uint32_t crc = 0;
  if (source.Content) {
    crc = zipcrc::Crc32(0, source.Content->data(), source.Content->size());
    WriteExact(Out, source.Content->data(), size);
  } else {
    rtl::TFileStream file(source.Path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    if (file.Size() != size) ThrowChanged(source);
    TBytes buffer(static_cast<size_t>(std::min<int64_t>(size, zipformat::kCopyChunk)));
    for (int64_t left = size; left > 0;) {
      const int64_t n = std::min<int64_t>(left, zipformat::kCopyChunk);
      file.ReadBuffer(buffer.data(), n);
      crc = zipcrc::Crc32(crc, buffer.data(), static_cast<size_t>(n));
      WriteExact(Out, buffer.data(), n);
      left -= n;
    }
  }
  if (crc != s.copyCrc) ThrowChanged(source);
}

std::vector<TDeflateSource> ListDirectorySources(const String& Path, TZipCompression Method, const String& Except) {
  const std::vector<String> files = rtl::ListFilesRecursive(Path);
  const auto excepted = Except.empty() ? std::nullopt : rtl::FileIdentity(Except);
  const String prefix = rtl::IncludeTrailingPathDelimiter(Path);
  std::vector<TDeflateSource> sources;
  sources.reserve(files.size());
  for (const String& file : files) {
    if (excepted.has_value() && rtl::FileIdentity(file) == excepted) continue;
    TDeflateSource source;
    source.EntryName = file.substr(prefix.size());
    std::replace_if(source.EntryName.begin(), source.EntryName.end(), rtl::IsPathDelimiter, u'/');
    source.Path = file;
    source.Size = rtl::TFileStream(file, rtl::fmOpenRead | rtl::fmShareDenyWrite).Size();
    source.Method = Method;
    sources.push_back(std::move(source));
  }
  return sources;
}

void AddParallel(TZipFile& Archive, const std::vector<TDeflateSource>& Sources, const TParallelDeflateOptions& Options) {
  TDeflateProgress progress;
  progress.EntriesTotal = static_cast<int64_t>(Sources.size());
  for (const TDeflateSource& source : Sources) progress.BytesTotal += SourceSize(source);
  if (Options.Progress) Options.Progress(progress);
  TDeflateFeed feed(Sources, Options);
  for (const TDeflateSource& source : Sources) {
    const uint32_t modified = feed.Begin();
    Archive.AddEncoded(source.EntryName, source.Method, modified, [&feed](rtl::TStream& out, TZipHeader& header) {
      const int64_t start = out.Position();
      TDeflatedPart part;
      while (feed.Next(part)) WriteExact(out, part.Data, static_cast<int64_t>(part.Size));
      const TDeflatedEntry entry = feed.End();
      if (entry.StoreFromSource) {
        out.SetPosition(start);
        feed.CopyStored(out);
      }
      header.CompressionMethod = entry.Method;
      header.CRC32 = entry.CRC32;
      header.UncompressedSize = static_cast<uint32_t>(entry.Size);
    });
    ++progress.EntriesDone;
    progress.BytesDone += SourceSize(source);
    if (Options.Progress) Options.Progress(progress);
  }
}

void ZipDirectoryContentsParallel(const String& ZipFileName, const String& Path, TZipCompression Method,
                                  const TParallelDeflateOptions& Options) {
  // Listed before the new file exists, so a missing Path or an unreadable file fails first.
  const std::vector<TDeflateSource> sources = ListDirectorySources(Path, Method, ZipFileName);
  rtl::TReplacementFile replacement(ZipFileName);
  {
    TZipFile archive;
    archive.Open(replacement.Stream(), zmWrite);
    AddParallel(archive, sources, Options);
    archive.Close();
  }
  replacement.Commit();
}

}  // namespace azip
