// ZipParallelExtract: extracts every entry of an open archive on several threads, keeping what a
// caller of the one-by-one loop (Extract(i, Path, true) for i = 0, 1, ...) can see of it. Built as
// the library azip_parallel, beside azip_core or azip_decoder.
//
// - Each entry is written by the routine behind TZipFile::Extract (zip/ZipExtraction.h), so names,
//   refusals, CRC-32 and link checks and errors are the same; everything made is inside Path.
// - Files go through rtl::TStagedFile: one whose name is taken is written under a short temporary
//   name beside it (".xxxxxx.tmp") and moved over it only once its CRC-32 matched and every entry
//   before it is checked; a new one is made under its own name and removed unless the same holds.
//   So a failure leaves the folder as one thread leaves it: the failed entry's name and those of
//   the entries after it as they were, no temporary file (WriteInPlace turns this off).
// - Entries whose targets are one file on this host (names folded as it folds them: case on
//   Windows, "a/./b" and "x/../a/b" as "a/b"), and entries below a file entry's name ("d" and
//   "d/x"), form a group that one thread writes in entry order: the last entry of a name wins, as on
//   one thread. On Windows an archive with a name in the form of an NTFS short name ("LONGFI~1.TXT",
//   which may be another name's file) is extracted on one thread.
// - The folders are made first, on the calling thread, in entry order, each once and spelt as its
//   first entry spells it; what one thread would not have reached by the entry that settles a failure
//   or a stop is removed again (when empty).
// - Progress(i) is called once for each entry, in entry order, once entries 0 to i are all written.
// - The failure reported is the first in entry order: entries are started in order, so when entry k
//   fails, every entry before it has started; they are let finish, and the lowest failed index wins.
//   Its exception is rethrown unchanged (same type, same message). Entries already written stay;
//   of those after the failed one, only the members of a group of several (moved into place as
//   their thread goes) may have replaced their files.
// - No entry starts after a failure or once Stopping has said true, and entries after a failed one
//   (or all entries, once Stopping said true) stop within one chunk of their data.
//
// Threads: every thread reads through a stream of its own (the first through the archive's, the
// others through streams from OpenSource) and all share the archive's parsed directory; nothing
// else may use the archive meanwhile. An entry whose folders the first pass could not settle as one
// thread would (a refused name, a link, a folder an earlier entry makes a file) and every entry
// after it make their own folders, each thread keeping its own record of those it made: making a
// folder that another thread made already changes nothing. The calling thread names and groups the
// entries and makes the folders (time linear in the names' total length), starts the threads, waits
// and reports Progress; it returns only after every thread has ended.
//
// Memory does not grow with the entries' sizes: a large entry streams through its thread's copy
// buffer. The copy buffers of all threads together take at most BufferBudget (8 MiB by default;
// each gets BufferBudget / threads, between 16 KiB and 1 MiB), and each thread takes besides at
// most about kExtractBytesPerThread: the inflater's input (256 KiB), the entry's local name and
// extra field (up to 128 KiB), zlib's state (about 40 KiB), names and paths; plus its stack. Only
// the records that grow with the directory grow with the archive: each entry's decoded and folded
// name, its state and group, the tree of its folders, beside the archive's own entry list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "rtl/Streams.h"
#include "rtl/Text.h"
#include "zip/AZip.h"

namespace azip {

// TZipSourceOpener: makes a new stream over the same bytes as the archive's stream, at the same
// positions; the extractor owns and frees what it returns. Called on the calling thread.
using TZipSourceOpener = std::function<std::unique_ptr<rtl::TStream>()>;

// FileSources: opens `FileName` again for reading, sharing it with readers and writers. On Windows
// the archive's own stream must share reading too (TZipFile::Open by name does not: open the file
// with fmShareDenyWrite or fmShareDenyNone and open the archive on that stream).
TZipSourceOpener FileSources(const String& FileName);
// MemorySources: read-only views of the `Size` bytes at `Data`, which must outlive the extraction.
TZipSourceOpener MemorySources(const void* Data, int64_t Size);

// More threads than this gain nothing on the machines the launcher meets, and each costs a stack.
inline constexpr int kMaxExtractThreads = 32;
inline constexpr int64_t kDefaultExtractBudget = int64_t{8} << 20;
inline constexpr int64_t kExtractBytesPerThread = int64_t{512} << 10;

struct TParallelExtractOptions {
  // Threads: 0 takes one per processor; at most kMaxExtractThreads, and no more than the entries.
  int Threads = 0;
  // BufferBudget: the bytes the copy buffers of all threads may take together.
  int64_t BufferBudget = kDefaultExtractBudget;
  // OpenSource: the other threads' streams. Without it the work stays on the calling thread.
  TZipSourceOpener OpenSource;
  // Progress: called on the calling thread with i, in order, once entries 0 to i are written.
  std::function<void(int Index)> Progress;
  // Stopping: asked before each entry and each chunk of an entry's data, by the extracting threads
  // (several at once, so it must be safe to call from any thread); once it says true nothing more
  // starts and the entries under way stop within one chunk.
  std::function<bool()> Stopping;
  // CheckEntry: when set, called with an entry's index just before it starts, on the thread that
  // extracts it (several at once); what it throws is that entry's failure.
  std::function<void(int Index)> CheckEntry;
  // WriteInPlace: write each file under its own name from its first byte, for a folder that holds
  // nothing to keep (the launcher's fresh one). By default each file is written under a temporary
  // name beside it and moved into place only once its CRC-32 matched (see above).
  bool WriteInPlace = false;
};

// AutomaticExtractThreads: the threads worth having for `Archive`: one per processor, but fewer for
// small entries, which more threads only slow down (a thread for each 4 KiB of the mean entry, at
// least 2).
int AutomaticExtractThreads(const TZipFile& Archive);

// ExtractAllParallel: every entry of `Archive` under `Path`, with its folders. The first entry in
// order that is not written settles the outcome: none, true; one that failed, its exception; one
// that Stopping cut short or kept from starting, false. Fails like ExtractAll with "File must be
// open for reading" when the archive is not open for reading; a failure of OpenSource, before any
// entry starts, passes through. With one thread it is that loop itself, on the calling thread
// through the archive's own stream.
bool ExtractAllParallel(TZipFile& Archive, const String& Path, const TParallelExtractOptions& Options = {});

}  // namespace azip
