// zlib_bound: the benchmark's bound for extraction. zlib's raw inflate (and the CRC-32 that every
// extractor checks) on every entry of an archive, read with pread in 256 KiB pieces, with nothing
// else an archive class does: no streams, no encodings, no checks beyond size and CRC-32.
//
//   zlib_bound memory ARCHIVE [-j N]          inflate into a buffer, write nothing
//   zlib_bound write ARCHIVE FOLDER [-j N]    inflate and write each file under FOLDER
//
// N threads (default 1) take entries in archive order from a shared counter; in the write form the
// folders are made first, on the calling thread. Plain archives only (no ZIP64, no encryption);
// entry names are trusted apart from refusing ".." and a leading "/": this reads the benchmark's
// own corpora. Exit code 0 on success, 1 on a failure (named on standard error), 2 for a wrong
// command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// One file or folder as the central directory describes it. ReadDirectory fills it and the workers
// only read it afterwards. The ZIP fields for sizes and offset are 32 bits wide; holding them in
// 64 bits keeps later sums such as localOffset + 30 + name length from wrapping.
struct Entry {
  std::string name;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t packed = 0;
  uint64_t size = 0;
  uint64_t localOffset = 0;
};

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Assembles the value byte by byte, so neither alignment nor the host's byte order matters: bytes
// 34 12 give 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened to unsigned before the shift, because a 16-bit value promotes to
// signed int and could run into the sign bit. Bytes 50 4B 01 02 give 0x02014b50.
uint32_t Le32(const uint8_t* p) { return Le16(p) | static_cast<uint32_t>(Le16(p + 2)) << 16; }

// Owns one read-only descriptor that all workers share. ReadAt takes an explicit offset and
// changes no member, so concurrent calls do not disturb each other's position.
class ArchiveFile {
 public:
  explicit ArchiveFile(const char* path) : path_(path) {
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw Failure(std::string("cannot open ") + path + ": " + std::strerror(errno));
    struct stat info {};
    fstat(fd_, &info);
    size_ = static_cast<uint64_t>(info.st_size);
  }
  ~ArchiveFile() { close(fd_); }
  // A copy would close the same descriptor a second time.
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  uint64_t size() const { return size_; }
  // Fills exactly COUNT bytes or throws. pread may return fewer bytes than asked, so the loop
  // advances pointer and offset until nothing is left.
  void ReadAt(uint64_t offset, uint8_t* into, size_t count) const {
    if (offset + count > size_) throw Failure(path_ + ": read past the end");
    while (count > 0) {
      const ssize_t got = pread(fd_, into, count, static_cast<off_t>(offset));
      if (got <= 0) throw Failure(path_ + ": cannot read: " + std::strerror(errno));
      into += got;
      offset += static_cast<uint64_t>(got);
      count -= static_cast<size_t>(got);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Finds the end record at the tail of the file, loads the central directory it points to in one
// read, and walks its variable-length records. Names and methods are checked here, so later code
// can rely on a non-empty name and on method 0 or 8.
std::vector<Entry> ReadDirectory(const ArchiveFile& file) {
  if (file.size() < 22) throw Failure("not an archive: too short");
  // The end record is 22 bytes, followed by a comment of at most 65535, so its start must lie
  // within this tail. Smaller files are read whole.
  const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(file.size(), 22 + 65535));
  std::vector<uint8_t> tail(tailSize);
  file.ReadAt(file.size() - tailSize, tail.data(), tailSize);
  // Starts at the last place where a whole record fits and steps back over a possible comment. In
  // a 1000-byte archive with a 5-byte comment, the search starts at 978 and matches at 973.
  size_t end = tailSize - 22;
  while (Le32(&tail[end]) != 0x06054b50) {
    if (end == 0) throw Failure("not an archive: no end of central directory");
    --end;
  }
  const uint16_t count = Le16(&tail[end + 10]);
  const uint32_t directorySize = Le32(&tail[end + 12]);
  const uint32_t offset = Le32(&tail[end + 16]);
  // These all-ones values mark fields whose real value is kept in ZIP64 records.
  if (count == 0xFFFF || offset == 0xFFFFFFFF) throw Failure("ZIP64 archives are not supported");
  std::vector<uint8_t> directory(directorySize);
  file.ReadAt(offset, directory.data(), directorySize);
  const uint8_t* base = directory.data();
  const size_t size = directory.size();
  std::vector<Entry> entries;
  entries.reserve(count);
  size_t at = 0;
  for (uint16_t i = 0; i < count; ++i) {
    // The fixed 46 bytes must be present before any field is read; the name's length is checked
    // separately once it is known.
    if (at + 46 > size || Le32(base + at) != 0x02014b50) throw Failure("damaged central directory");
    Entry entry;
    entry.method = Le16(base + at + 10);
    entry.crc = Le32(base + at + 16);
    entry.packed = Le32(base + at + 20);
    entry.size = Le32(base + at + 24);
    const size_t nameLength = Le16(base + at + 28);
    // Extra field and entry comment together: neither is used, but both must be skipped to reach
    // the next record.
    const size_t extra = Le16(base + at + 30) + static_cast<size_t>(Le16(base + at + 32));
    entry.localOffset = Le32(base + at + 42);
    if (at + 46 + nameLength > size) throw Failure("damaged central directory");
    entry.name.assign(reinterpret_cast<const char*>(base + at + 46), nameLength);
    if (entry.name.empty() || entry.name[0] == '/' || entry.name.find("..") != std::string::npos)
      throw Failure("refusing the name " + entry.name);
    if (entry.method != 0 && entry.method != 8) throw Failure("unsupported method in " + entry.name);
    entries.push_back(std::move(entry));
    at += 46 + nameLength + extra;
  }
  return entries;
}

// Needs a non-empty name, which ReadDirectory guarantees.
bool IsFolder(const Entry& entry) { return entry.name.back() == '/'; }

// Collects every prefix that ends before a slash, so "a/b/c.txt" yields "a" and "a/b", and a
// folder entry "a/" yields "a". The set removes duplicates, and folders that have no entry of
// their own are still made.
void MakeFolders(const std::string& root, const std::vector<Entry>& entries) {
  std::set<std::string> folders;
  for (const Entry& entry : entries) {
    for (size_t slash = entry.name.find('/'); slash != std::string::npos; slash = entry.name.find('/', slash + 1))
      folders.insert(entry.name.substr(0, slash));
  }
  mkdir(root.c_str(), 0755);
  for (const std::string& folder : folders) {  // sorted: every parent before its children
    const std::string path = root + "/" + folder;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      throw Failure("cannot make " + path + ": " + std::strerror(errno));
  }
}

// One extracted file, created or emptied on construction and closed on destruction. Its parent
// folder must already exist, so MakeFolders has to run first.
class Output {
 public:
  Output(const std::string& root, const Entry& entry) : path_(root + "/" + entry.name) {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw Failure("cannot create " + path_ + ": " + std::strerror(errno));
  }
  ~Output() { close(fd_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // write may accept only part of the data, so the rest is offered again until all of it is taken.
  void Write(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t put = write(fd_, data, size);
      if (put < 0) throw Failure("cannot write " + path_ + ": " + std::strerror(errno));
      data += put;
      size -= static_cast<size_t>(put);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

constexpr size_t kChunk = 256 * 1024;

// Holds zlib's state and two buffers, reused from entry to entry to avoid allocating for each.
// Decode changes all of them, so each worker needs its own Inflater.
class Inflater {
 public:
  Inflater() : input_(std::make_unique<uint8_t[]>(kChunk)), output_(std::make_unique<uint8_t[]>(kChunk)) {
    // Negative window bits select raw deflate, without zlib header or trailer, which is how ZIP
    // stores its data.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw Failure("inflateInit2 failed");
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes one entry, handing each piece to OUT (when there is one), and checks size and CRC-32.
  void Decode(const ArchiveFile& file, const Entry& entry, Output* out) {
    uint8_t local[30];
    file.ReadAt(entry.localOffset, local, sizeof local);
    if (Le32(local) != 0x04034b50) throw Failure("damaged local header of " + entry.name);
    // The data follows the local header's own name and extra field, whose lengths are read here
    // because the extra field may differ from the central directory's. With offset 0, a 14-byte
    // name and no extra field, the data starts at 44.
    uint64_t at = entry.localOffset + 30 + Le16(local + 26) + Le16(local + 28);
    uint64_t left = entry.packed;
    uLong crc = crc32(0, nullptr, 0);
    uint64_t produced = 0;
    // Shared by stored and inflated data, so both are checksummed and counted alike, over the
    // uncompressed bytes.
    auto take = [&](const uint8_t* data, size_t size) {
      crc = crc32_z(crc, data, size);
      if (out) out->Write(data, size);
      produced += size;
    };
    // Clears the previous entry's decoding state but keeps zlib's allocations.
    if (entry.method == 8) inflateReset(&stream_);
    int status = Z_OK;
    // Stored data ends when its packed bytes run out; deflate data must also reach its end marker.
    // An empty stored entry skips the loop and passes with size 0 and CRC 0. Packed data of 600
    // KiB arrives in pieces of 256, 256 and 88 KiB.
    while (left > 0 || (entry.method == 8 && status != Z_STREAM_END)) {
      if (left == 0) throw Failure("truncated deflate data in " + entry.name);
      const size_t count = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      file.ReadAt(at, input_.get(), count);
      at += count;
      left -= count;
      if (entry.method == 0) {
        take(input_.get(), count);
        continue;
      }
      stream_.next_in = input_.get();
      stream_.avail_in = static_cast<uInt>(count);
      // A full output buffer can mean that zlib still holds decoded bytes although the input is
      // used up, so inflate is called again in that case.
      while (status != Z_STREAM_END && (stream_.avail_in > 0 || stream_.avail_out == 0)) {
        stream_.next_out = output_.get();
        stream_.avail_out = kChunk;
        status = inflate(&stream_, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
          throw Failure("damaged deflate data in " + entry.name);
        take(output_.get(), kChunk - stream_.avail_out);
        // No progress was possible: the extra call found nothing pending. This is not damage; the
        // outer loop fetches more input, or reports truncation if none is left.
        if (status == Z_BUF_ERROR) break;
      }
    }
    // Runs after the last piece was handed on, so in the write form a mismatch is found when the
    // file's contents are already written.
    if (produced != entry.size || crc != entry.crc) throw Failure("size or CRC-32 mismatch in " + entry.name);
  }

 private:
  z_stream stream_{};
  std::unique_ptr<uint8_t[]> input_;
  std::unique_ptr<uint8_t[]> output_;
};

int Usage() {
  std::fputs("usage: zlib_bound memory ARCHIVE [-j N]\n       zlib_bound write ARCHIVE FOLDER [-j N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  unsigned threads = 1;
  // The option may stand anywhere and is removed, leaving only positional arguments to count. A
  // value that is not a number becomes 0 in atoi and is raised to 1. A final -j without a value
  // stays and makes the count wrong.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-j" && i + 1 < args.size()) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(args[i + 1].c_str())));
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  const bool writing = !args.empty() && args[0] == "write";
  // The count is tested first, so args[0] is not touched when there are no arguments.
  if (args.size() != (writing ? 3u : 2u) || (!writing && args[0] != "memory")) return Usage();
  try {
    const ArchiveFile file(args[1].c_str());
    const std::vector<Entry> entries = ReadDirectory(file);
    const std::string root = writing ? args[2] : std::string();
    if (writing) MakeFolders(root, entries);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex messageLock;
    std::string message;
    // The body of every worker. Exceptions are caught inside, because one that left a thread's
    // function would end the whole program.
    auto work = [&] {
      try {
        Inflater inflater;
        // The atomic increment gives each index to one worker only. After a failure the others
        // finish their current entry and then stop.
        for (size_t i = next++; i < entries.size() && !failed; i = next++) {
          if (IsFolder(entries[i])) continue;
          if (writing) {
            // Opened before decoding, so an empty entry still produces a file; the scope closes it
            // before the next entry.
            Output out(root, entries[i]);
            inflater.Decode(file, entries[i], &out);
          } else {
            inflater.Decode(file, entries[i], nullptr);
          }
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(messageLock);
        // Only the first failure sets the message; later ones find the flag already set.
        if (!failed.exchange(true)) message = e.what();
      }
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread works too: -j 4 adds three threads.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
    // After the joins no worker can still be writing the message, so it is read without the lock.
    if (failed) throw Failure(message);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zlib_bound: %s\n", e.what());
    return 1;
  }
  return 0;
}
