// The portable half of TReplacementFile: naming, retrying on a taken name, and clean-up. The host
// back-ends (rtl/detail/Replacement.h) follow links, carry the target's attributes over and put the
// file in place.
#include "rtl/ReplacementFile.h"

#include <atomic>
#include <chrono>
#include <random>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/detail/Internal.h"
#include "rtl/detail/Replacement.h"

namespace azip::rtl {
namespace {

constexpr int kNameAttempts = 100;

// A name no other writer is likely to pick, and short: ".", 8 characters of a random number mixed
// with the clock and a per-process counter, ".tmp".
String TemporaryNameFor(const String& replaced) {
  static std::atomic<uint32_t> counter{std::random_device{}()};
  const auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t mixed = (ticks ^ (uint64_t{counter++} << 32)) * 0x9E3779B97F4A7C15ull;
  static constexpr char16_t kDigits[] = u"0123456789abcdefghijklmnopqrstuv";
  String name = u".";
  for (int shift = 59; shift >= 24; shift -= 5) name.push_back(kDigits[(mixed >> shift) & 0x1F]);
  return PathCombine(ExtractFileDir(replaced), name + u".tmp");
}

}  // namespace

TReplacementFile::TReplacementFile(const String& target) : target_(target), replaced_(detail::FinalTarget(target)) {
  for (int attempt = 0;; ++attempt) {
    temporary_ = TemporaryNameFor(replaced_);
    // Registered before the file exists, so that no moment leaves it unremoved by an interrupt.
    removedOnInterrupt_ = std::make_unique<TRemovedOnInterrupt>(temporary_);
    try {
      stream_ = std::make_unique<TFileStream>(temporary_, fmCreateNew | fmTemporary);
      break;
    } catch (const EFCreateError&) {
      removedOnInterrupt_.reset();  // the name is someone else's
      if (attempt + 1 < kNameAttempts && detail::PathIsTaken(temporary_)) continue;
      throw;
    }
  }
}

TReplacementFile::~TReplacementFile() {
  if (committed_) return;
  stream_.reset();
  detail::RemoveFile(temporary_);
}

void TReplacementFile::Commit() {
  try {
    detail::TakeOverAttributes(*stream_, replaced_);
    stream_->Flush();
    stream_.reset();
    detail::PutInPlace(temporary_, replaced_);
  } catch (...) {
    stream_.reset();
    detail::RemoveFile(temporary_);
    committed_ = true;  // nothing left to clean up
    throw;
  }
  committed_ = true;
}

}  // namespace azip::rtl
