// The portable half of TReplacementFile: naming, retrying on a taken name, and clean-up. The host
// back-ends give the atomic rename and the permission copy (detail::ReplaceFileWith,
// detail::CopyPermissions, detail::RemoveFile, detail::PathIsTaken).
#include "rtl/ReplacementFile.h"

#include <atomic>
#include <chrono>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/detail/Internal.h"

namespace rtl {
namespace {

constexpr int kNameAttempts = 100;

// A name no other writer is likely to pick: the clock, a per-process counter and the attempt.
String TemporaryNameFor(const String& target, int attempt) {
  static std::atomic<uint32_t> counter{0};
  const auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t mixed = ticks * 0x9E3779B97F4A7C15ull ^ (uint64_t{counter++} << 20) ^ static_cast<uint64_t>(attempt);
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  String suffix = u".";
  for (int shift = 44; shift >= 0; shift -= 4) suffix.push_back(kHex[(mixed >> shift) & 0xF]);
  return target + suffix + u".tmp";
}

}  // namespace

TReplacementFile::TReplacementFile(const String& target) : target_(target) {
  for (int attempt = 0;; ++attempt) {
    temporary_ = TemporaryNameFor(target, attempt);
    try {
      stream_ = std::make_unique<TFileStream>(temporary_, fmCreateNew);
      break;
    } catch (const EFCreateError&) {
      if (attempt + 1 < kNameAttempts && detail::PathIsTaken(temporary_)) continue;
      throw;
    }
  }
  detail::CopyPermissions(target_, temporary_);
}

TReplacementFile::~TReplacementFile() {
  if (committed_) return;
  stream_.reset();
  detail::RemoveFile(temporary_);
}

void TReplacementFile::Commit() {
  try {
    stream_->Flush();
    stream_.reset();
    detail::ReplaceFileWith(temporary_, target_);
  } catch (...) {
    stream_.reset();
    detail::RemoveFile(temporary_);
    committed_ = true;  // nothing left to clean up
    throw;
  }
  committed_ = true;
}

}  // namespace rtl
