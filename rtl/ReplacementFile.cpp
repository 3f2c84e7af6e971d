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

void TReplacementFile::CheckTarget(const String& target) {
  const String kind = detail::NotARegularFile(detail::FinalTarget(target));
  if (!kind.empty()) throw EFCreateError(target + u": not a regular file (" + kind + u"); give a file name");
}

TReplacementFile::TReplacementFile(const String& target) : target_(target), replaced_(detail::FinalTarget(target)) {
  const String kind = detail::NotARegularFile(replaced_);
  if (!kind.empty()) throw EFCreateError(target + u": not a regular file (" + kind + u"); give a file name");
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
  bool keepTemporary = false;
  try {
    detail::TakeOverAttributes(*stream_, replaced_);
    stream_->Flush();
    stream_.reset();
    // From here the temporary file is complete, and while ReplaceFileW works it may be the one copy
    // of the new content beside an old one set aside: an interrupt no longer removes it.
    removedOnInterrupt_.reset();
    detail::PutInPlace(temporary_, replaced_, TemporaryNameFor(replaced_), keepTemporary);
  } catch (...) {
    stream_.reset();
    // A temporary file that is the only copy left of the new content stays, named in the message.
    removedOnInterrupt_.reset();
    if (!keepTemporary) detail::RemoveFile(temporary_);
    committed_ = true;  // nothing left to clean up
    throw;
  }
  committed_ = true;
}

namespace detail {

TReplaceRecovery RecoverReplace(unsigned long code, const String& temporary, const String& replaced,
                                const String& backup, const TReplaceSteps& steps) {
  TReplaceRecovery recovery;
  const auto quoted = [](const String& name) { return u"\"" + name + u"\""; };
  if (!steps.Exists(temporary)) {  // it moved after all
    recovery.InPlace = true;
  } else if (steps.Exists(replaced)) {
    // Nothing moved: a plain move over the old file, which a file system without ReplaceFileW takes.
    if (steps.Move(temporary, replaced)) {
      recovery.InPlace = true;
    } else {
      recovery.Message = FileCreateError(replaced, code).Message();
      return recovery;
    }
  } else if (steps.Move(temporary, replaced)) {
    recovery.InPlace = true;  // the old file went aside, the new one is now in place
  } else {
    const unsigned long moveCode = steps.LastError();
    const String reason = u"Cannot create file " + quoted(replaced) + u". " + SysErrorMessage(moveCode);
    if (steps.Exists(backup) && steps.Move(backup, replaced)) {
      recovery.Message = reason;  // the old file is back under its name
    } else {
      recovery.KeepTemporary = true;
      recovery.Message = reason + (steps.Exists(backup) ? u"; the old file is kept as " + quoted(backup) + u" and the new one as "
                                                        : u"; the new file is kept as ") +
                         quoted(temporary);
    }
    return recovery;
  }
  if (steps.Exists(backup) && !steps.Remove(backup))
    recovery.Warning = quoted(replaced) + u" is replaced, but the backup of its old content, " + quoted(backup) +
                       u", could not be removed: " + SysErrorMessage(steps.LastError());
  return recovery;
}

}  // namespace detail

}  // namespace azip::rtl
