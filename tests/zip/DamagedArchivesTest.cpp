// Damaged and hostile archives: copies of peer-made fixtures, mutated in memory by a fixed-seed
// generator (bytes flipped; fields of the end record, central and local headers set to 0, 0xFFFF,
// 0xFFFFFFFF and values near them or near their own; the archive cut short; bytes duplicated or
// dropped), go through opening, listing, reading (into bytes and through the entry stream) and
// extraction. Whatever the damage, the reader either works or fails with an exception of the
// run-time layer (rtl::Exception and below, EZipException included). A fault is anything else:
// another exception type (a std::length_error or std::out_of_range from a bad index, a
// std::bad_alloc from a huge allocation), a crash or a sanitizer report, a file or folder outside
// the target folder, or a size field that makes the reader allocate or write far more than the
// archive could hold.
//
// The cases are deterministic: each trace names the fixture, the mutation index and what was changed;
// a copy's bytes follow from the fixture's place in kDamageCases and the index alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <sstream>

#include "ZipTestSupport.h"
#include "zip/ZipFormat.h"

using namespace azip;

using namespace ziptest;

// ---- the allocation cap ----
//
// While the cap is on, one allocation above kMaxAllocation fails with std::bad_alloc, which the test
// reports as a fault, so a size field inflated to gigabytes shows natively too (where a 4 GiB request
// might well succeed) instead of going unnoticed or exhausting the machine. Legitimate requests here
// stay far below it: the fixtures hold under 25 KB, and deflate data expands at most about 1,032
// times. The replacement is plain malloc and free when the cap is off. Under AddressSanitizer the
// sanitizer's own limit (max_allocation_size_mb, set by the test preset) does this job instead:
// replacing operator new there would blind its check of memory freed with the wrong call.

namespace {
std::atomic<size_t> gRefusedAllocation{0};  // the size of the request the cap refused last
}  // namespace

#ifdef __SANITIZE_ADDRESS__
namespace {
struct TAllocationCap {
  TAllocationCap() {}  // the sanitizer holds the limit
};
}  // namespace
#else
namespace {

constexpr size_t kMaxAllocation = size_t{256} << 20;
std::atomic<bool> gCapAllocations{false};

void* Allocate(size_t size) {
  if (gCapAllocations && size > kMaxAllocation) {
    gRefusedAllocation = size;
    throw std::bad_alloc();
  }
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* AllocateOrNull(size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

// TAllocationCap: the cap is on while this object lives.
struct TAllocationCap {
  TAllocationCap() { gCapAllocations = true; }
  ~TAllocationCap() { gCapAllocations = false; }
};

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace {

// ---- where the records of an undamaged fixture lie ----

uint32_t Get(const TBytes& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int k = width - 1; k >= 0; --k) value = value << 8 | bytes[at + static_cast<size_t>(k)];
  return value;
}

void Set(TBytes& bytes, size_t at, int width, uint32_t value) {
  for (int k = 0; k < width; ++k) bytes[at + static_cast<size_t>(k)] = static_cast<uint8_t>(value >> (8 * k));
}

// TLayout: the start of each record of an archive, found by walking it from its last end record.
struct TLayout {
  size_t end = 0;
  std::vector<size_t> centrals;
  std::vector<size_t> locals;
};

TLayout FindLayout(const TBytes& archive) {
  TLayout layout;
  size_t at = archive.size() - zipformat::kEndRecordSize;
  while (Get(archive, at, 4) != zipformat::kEndRecordSignature) --at;
  layout.end = at;
  // The end record: entries at 10, directory offset at 16.
  const uint32_t entries = Get(archive, at + 10, 2);
  size_t central = Get(archive, at + 16, 4);
  for (uint32_t k = 0; k < entries; ++k) {
    layout.centrals.push_back(central);
    // A central header: local header offset at 42; name, extra and comment lengths at 28, 30, 32.
    layout.locals.push_back(Get(archive, central + 42, 4));
    central += zipformat::kCentralHeaderSize + Get(archive, central + 28, 2) + Get(archive, central + 30, 2) + Get(archive, central + 32, 2);
  }
  return layout;
}

// TField: a field of a record, as its offset from the record's signature and its width in bytes.
struct TField {
  const char* name;
  size_t offset;
  int width;
};

constexpr TField kEndFields[] = {
    {"Signature", 0, 4},     {"DiskNumber", 4, 2},     {"DirectoryDisk", 6, 2},    {"DiskEntries", 8, 2},
    {"TotalEntries", 10, 2}, {"DirectorySize", 12, 4}, {"DirectoryOffset", 16, 4}, {"CommentLength", 20, 2},
};
constexpr TField kCentralFields[] = {
    {"Signature", 0, 4},          {"Flag", 8, 2},
    {"CompressionMethod", 10, 2}, {"CRC32", 16, 4},
    {"CompressedSize", 20, 4},    {"UncompressedSize", 24, 4},
    {"FileNameLength", 28, 2},    {"ExtraFieldLength", 30, 2},
    {"FileCommentLength", 32, 2}, {"DiskNumberStart", 34, 2},
    {"LocalHeaderOffset", 42, 4},
};
constexpr TField kLocalFields[] = {
    {"Signature", 0, 4},       {"Flag", 6, 2},
    {"CompressionMethod", 8, 2}, {"CRC32", 14, 4},
    {"CompressedSize", 18, 4}, {"UncompressedSize", 22, 4},
    {"FileNameLength", 26, 2}, {"ExtraFieldLength", 28, 2},
};

// ---- the mutations ----

// TMutator: makes the mutated copies of one fixture. std::mt19937 and std::seed_seq are fully
// specified, and Pick avoids the library-defined distributions, so the bytes are the same natively
// and under Wine.
class TMutator {
 public:
  TMutator(const TBytes& original, uint32_t fixtureNumber, uint32_t index)
      : original_(original), layout_(FindLayout(original)), rng_(SeedFor(fixtureNumber, index)) {}

  // Mutate: the damaged copy and, in `description`, what was done to it.
  TBytes Mutate(std::string& description) {
    TBytes bytes = original_;
    std::ostringstream what;
    const uint32_t count = 1 + Pick(3);
    for (uint32_t m = 0; m < count && !bytes.empty(); ++m) {
      if (m > 0) what << "; ";
      const uint32_t kind = Pick(10);
      if (kind < 5) {
        SetField(bytes, what);
      } else if (kind < 7) {
        const size_t at = Pick(bytes.size());
        const auto mask = static_cast<uint8_t>(1 + Pick(255));
        bytes[at] ^= mask;
        what << "byte " << at << " ^= " << int{mask};
      } else if (kind < 8) {
        const size_t length = Pick(bytes.size());
        bytes.resize(length);
        what << "cut at " << length;
      } else if (kind < 9) {
        const size_t from = Pick(bytes.size());
        const size_t length = 1 + Pick(std::min<size_t>(64, bytes.size() - from));
        const size_t to = Pick(bytes.size() + 1);
        const TBytes copy(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(from + length));
        bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(to), copy.begin(), copy.end());
        what << "copy of " << length << " bytes from " << from << " inserted at " << to;
      } else {
        const size_t from = Pick(bytes.size());
        const size_t length = 1 + Pick(std::min<size_t>(64, bytes.size() - from));
        bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.begin() + static_cast<ptrdiff_t>(from + length));
        what << length << " bytes dropped at " << from;
      }
    }
    description = what.str();
    return bytes;
  }

 private:
  static std::mt19937 SeedFor(uint32_t fixtureNumber, uint32_t index) {
    std::seed_seq seed{0x5EEDu, fixtureNumber, index};
    return std::mt19937(seed);
  }

  uint32_t Pick(size_t n) { return static_cast<uint32_t>(rng_() % n); }

  // SetField: one field of the end record, a central header or a local header (at the record's
  // place in the undamaged archive) set to an edge value or one near the field's own.
  void SetField(TBytes& bytes, std::ostringstream& what) {
    const uint32_t record = Pick(3);
    size_t base;
    const TField* field;
    if (record == 0 || layout_.centrals.empty()) {
      base = layout_.end;
      field = &kEndFields[Pick(std::size(kEndFields))];
      what << "end.";
    } else {
      const uint32_t entry = Pick(layout_.centrals.size());
      if (record == 1) {
        base = layout_.centrals[entry];
        field = &kCentralFields[Pick(std::size(kCentralFields))];
        what << "central[" << entry << "].";
      } else {
        base = layout_.locals[entry];
        field = &kLocalFields[Pick(std::size(kLocalFields))];
        what << "local[" << entry << "].";
      }
    }
    const size_t at = base + field->offset;
    what << field->name;
    if (at + static_cast<size_t>(field->width) > bytes.size()) {
      what << " (past the end)";
      return;
    }
    const uint32_t max = field->width == 2 ? 0xFFFF : 0xFFFFFFFF;
    const uint32_t own = Get(bytes, at, field->width);
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    // The bits and methods the reader acts on (bit 3, bit 11; stored, deflated, one with no
    // handler) matter for flags and methods; elsewhere they are just more small values.
    const uint32_t values[] = {0,        1,        max,      max - 1,      max / 2,           max / 2 + 1,
                               own - 1,  own + 1,  own + 2,  own * 2,      own - 46,          size,
                               size - 1, size + 1, own ^ 8,  own ^ 0x0800, own + 1 + Pick(64), own - 1 - Pick(64),
                               8,        12};
    const uint32_t value = values[Pick(std::size(values))] & max;
    Set(bytes, at, field->width, value);
    what << " = " << value;
  }

  const TBytes& original_;
  TLayout layout_;
  std::mt19937 rng_;
};

// ---- one archive through the reader ----

// Attempt: runs `step`. A failure derived from rtl::Exception is an accepted outcome; any other
// exception is reported as a fault. True when the step completed.
template <typename Step>
bool Attempt(const char* what, Step&& step) {
  try {
    step();
    return true;
  } catch (const rtl::Exception&) {
    return false;
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << what << ": std::bad_alloc (a request of " << gRefusedAllocation.exchange(0) << " bytes refused)";
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": " << typeid(e).name() << ": " << e.what();
  } catch (...) {
    ADD_FAILURE() << what << ": an exception that is no std::exception";
  }
  return false;
}

// What one archive came to, so the run can show that the mutations reach every stage.
struct TOutcome {
  bool opened = false;
  int entries = 0;
  int entriesRead = 0;
  bool extractedAll = false;
  int itemsWritten = 0;  // files and folders extraction made
};

// Open, list, read and extract `bytes`, checking the property on the way.
TOutcome RunReader(const TBytes& bytes) {
  TOutcome outcome;
  // The most a damaged archive could rightly give: every byte of it inflated at deflate's largest ratio.
  const uint64_t maxEntryBytes = 1032 * uint64_t{bytes.size()} + 0x10000;

  rtl::TBytesStream stream(bytes);
  TZipFile archive;
  outcome.opened = Attempt("Open", [&] { archive.Open(stream, zmRead); });
  if (!outcome.opened) return outcome;
  outcome.entries = archive.FileCount();

  Attempt("Comment", [&] { archive.Comment(); });
  Attempt("FileNames", [&] { archive.FileNames(); });
  for (int i = 0; i < outcome.entries; ++i) {
    Attempt("GetFileName", [&] { archive.GetFileName(i); });
    Attempt("GetFileComment", [&] { archive.GetFileComment(i); });
  }
  for (int i = 0; i < outcome.entries; ++i) {
    TBytes content;
    if (Attempt("Read into bytes", [&] { archive.Read(i, content); })) {
      ++outcome.entriesRead;
      EXPECT_LE(content.size(), maxEntryBytes) << "entry " << i;
    }
    // The entry stream read to its end: it has no size of its own to stop at.
    Attempt("Read into a stream", [&] {
      std::unique_ptr<rtl::TStream> entry;
      TZipHeader local;
      archive.Read(i, entry, local);
      uint8_t buffer[0x4000];
      uint64_t total = 0;
      for (int64_t n; (n = entry->Read(buffer, sizeof buffer)) > 0 && total <= maxEntryBytes;) total += static_cast<uint64_t>(n);
      EXPECT_LE(total, maxEntryBytes) << "entry " << i;
    });
  }

  // Extraction goes three folders down, so that a name climbing out of the target lands in the
  // scratch folder, where the check below sees it.
  TScratchFolder scratch;
  const String target = scratch / "a/b/target";
  rtl::ForceDirectories(target);
  outcome.extractedAll = Attempt("ExtractAll", [&] { archive.ExtractAll(target); });
  archive.Close();

  // Everything below the scratch folder, files and folders, must lie in the target.
  uint64_t written = 0;
  const std::filesystem::path root(scratch.Path());
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::u8string relative = std::filesystem::relative(item.path(), root).generic_u8string();
    const std::string name(relative.begin(), relative.end());
    if (name == "a" || name == "a/b" || name == "a/b/target") continue;
    EXPECT_EQ(name.rfind("a/b/target/", 0), 0u) << "written outside the target folder: " << name;
    ++outcome.itemsWritten;
    if (item.is_regular_file()) written += item.file_size();
  }
  EXPECT_LE(written, maxEntryBytes * static_cast<uint64_t>(outcome.entries));
  return outcome;
}

// ---- the cases ----

struct TDamageCase {
  const char* fixture;
  const char* shows;
};

// Stored and deflated entries, folders, archive and entry comments, data descriptors on both
// methods, UTF-8 names.
constexpr TDamageCase kDamageCases[] = {
    {"infozip.zip", "folders, a comment, deflated and stored entries"},
    {"bsdtar.zip", "folders, data descriptors on deflated entries"},
    {"infozip-stream-stored.zip", "data descriptors on stored entries"},
    {"python.zip", "archive and entry comments, a UTF-8 name"},
    {"7zip-utf8.zip", "a small archive, UTF-8 names"},
};

// Per fixture: enough to reach every record many times over, few enough that the whole test takes
// a few seconds natively and well under a minute under Wine.
constexpr uint32_t kMutationsPerFixture = 300;

TEST(DamagedArchiveTest, UndamagedFixturesGoThroughCleanly) {
  // The harness itself: with no damage every step completes.
  TAllocationCap cap;
  for (const TDamageCase& c : kDamageCases) {
    SCOPED_TRACE(std::string(c.fixture) + ": " + c.shows);
    const TOutcome outcome = RunReader(ReadFile(FixtureSource(c.fixture)));
    EXPECT_TRUE(outcome.opened);
    EXPECT_GT(outcome.entries, 0);
    EXPECT_EQ(outcome.entriesRead, outcome.entries);
    EXPECT_TRUE(outcome.extractedAll);
    EXPECT_GT(outcome.itemsWritten, 0);
  }
}

TEST(DamagedArchiveTest, EveryFailureIsARunTimeLayerError) {
  TAllocationCap cap;
  for (uint32_t f = 0; f < std::size(kDamageCases); ++f) {
    const TDamageCase& c = kDamageCases[f];
    const TBytes original = ReadFile(FixtureSource(c.fixture));
    int opened = 0, readSome = 0, extractedSome = 0, extracted = 0;
    for (uint32_t index = 0; index < kMutationsPerFixture; ++index) {
      std::string description;
      const TBytes damaged = TMutator(original, f, index).Mutate(description);
      SCOPED_TRACE(std::string(c.fixture) + " mutation " + std::to_string(index) + ": " + description);
      const TOutcome outcome = RunReader(damaged);
      opened += outcome.opened;
      readSome += outcome.entriesRead > 0;
      extractedSome += outcome.itemsWritten > 0;
      extracted += outcome.extractedAll;
      if (HasFailure()) return;  // the first fault is the one to reduce; the rest would repeat it
    }
    // The mutations must damage the archive in ways the reader gets past as well as ways it stops at,
    // or the later stages go untested. Extraction counts when it wrote something: with the CRC-32
    // checked, most damage to the data stops it before its end.
    SCOPED_TRACE(c.fixture);
    EXPECT_GT(opened, static_cast<int>(kMutationsPerFixture) / 4);
    EXPECT_GT(readSome, static_cast<int>(kMutationsPerFixture) / 8);
    EXPECT_GT(extractedSome, static_cast<int>(kMutationsPerFixture) / 10);
    EXPECT_LT(extracted, static_cast<int>(kMutationsPerFixture));
  }
}

}  // namespace
