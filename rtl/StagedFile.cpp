// The portable half of TStagedFile: a new target made exclusively, else a short name beside it
// (retrying on a taken one), and clean-up. The host
// back-ends give the rename (MoveFileOver) and the removal.
#include "rtl/StagedFile.h"

#include <atomic>
#include <iterator>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/detail/Internal.h"

namespace azip::rtl {
namespace {

constexpr int kNameAttempts = 100;
constexpr int kRandomCharacters = 6;

// A name no other writer is likely to pick: the clock, a per-process counter and the attempt, mixed
// (a name taken all the same only costs another attempt). The run-time layer's clock rather than
// the C++ library's, which would bring its own and the C run-time's time functions into the launcher.
String StagingNameFor(const String& target, int attempt) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t ticks = MonotonicMs();
  uint64_t mixed = (ticks ^ (counter++ << 32) ^ static_cast<uint64_t>(attempt)) * 0x9E3779B97F4A7C15ull;
  mixed ^= mixed >> 29;
  // Six base-36 digits take 31 bits: the mix folded to 32, which 32-bit x86 divides without a call.
  auto bits = static_cast<uint32_t>(mixed ^ (mixed >> 32));
  static constexpr char16_t kAlphabet[] = u"abcdefghijklmnopqrstuvwxyz0123456789";
  char16_t name[] = u".123456.tmp";
  static_assert(std::size(name) == 1 + kRandomCharacters + 4 + 1);
  for (int i = 1; i <= kRandomCharacters; ++i, bits /= 36) name[i] = kAlphabet[bits % 36];
  const String folder = ExtractFileDir(target);
  String path = folder.empty() ? String() : IncludeTrailingPathDelimiter(folder);
  return path.append(name, std::size(name) - 1);
}

String Replaced(const String& text, const String& from, const String& to) {
  const size_t at = text.find(u"\"" + from + u"\"");
  String replaced = text;
  if (at != String::npos) replaced.replace(at + 1, from.size(), to);
  return replaced;
}

}  // namespace

TStagedFile::TStagedFile(const String& target) : target_(target), temporary_(target) { Stage(false); }

std::unique_ptr<TStagedFile> TStagedFile::UnlessLink(const String& target) {
  std::unique_ptr<TStagedFile> staged(new TStagedFile(target, TUnstaged{}));
  if (staged->Stage(true)) return staged;
  staged->done_ = true;
  return nullptr;
}

bool TStagedFile::Stage(bool refuseLink) {
  // The target's name may be someone else's the moment before it is created: an interrupt waits to
  // hear whether it became ours.
  removedOnInterrupt_.Pend(target_);
  try {
    stream_ = std::make_unique<TFileStream>(target_, fmCreateNew | fmShareDelete);
    removedOnInterrupt_.Created();
    return true;
  } catch (const EFCreateError&) {
    removedOnInterrupt_.Release();
    if (refuseLink && IsLink(target_)) return false;
    if (!detail::PathIsTaken(target_)) throw;
  }
  for (int attempt = 0;; ++attempt) {
    temporary_ = StagingNameFor(target_, attempt);
    removedOnInterrupt_.Arm(temporary_);
    try {
      stream_ = std::make_unique<TFileStream>(temporary_, fmCreateNew | fmShareDelete);
      return true;
    } catch (const EFCreateError& e) {
      removedOnInterrupt_.Release();
      if (attempt + 1 < kNameAttempts && detail::PathIsTaken(temporary_)) continue;
      throw EFCreateError(ForTarget(e.Message()));
    }
  }
}

TStagedFile::~TStagedFile() {
  if (done_) return;
  stream_.reset();
  detail::RemoveFile(temporary_);
  removedOnInterrupt_.Release();
}


String TStagedFile::ForTarget(const String& message) const { return Replaced(message, temporary_, target_); }

void TStagedFile::Close() { stream_.reset(); }

void TStagedFile::Commit() {
  stream_.reset();
  if (!Replaces()) {
    removedOnInterrupt_.Release();
    done_ = true;
    return;
  }
  try {
    MoveFileOver(temporary_, target_);
  } catch (...) {
    detail::RemoveFile(temporary_);
    removedOnInterrupt_.Release();
    done_ = true;
    throw;
  }
  removedOnInterrupt_.Release();
  done_ = true;
}

}  // namespace azip::rtl
