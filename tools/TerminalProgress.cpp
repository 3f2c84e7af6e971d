#include "tools/TerminalProgress.h"

#include <cstdio>
#include <new>

// Appends rather than inserts: GCC 12 at -O3 warns (falsely, -Wrestrict) on the insert.
std::string Grouped(int64_t value) {
  const std::string digits = std::to_string(value < 0 ? 0 : value);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

struct TByteUnit {
  double scale;
  const char* name;
};

TByteUnit UnitFor(int64_t total) {
  if (total < 1'000'000) return {1e3, "KB"};
  if (total < 1'000'000'000) return {1e6, "MB"};
  return {1e9, "GB"};
}

std::string Scaled(int64_t bytes, const TByteUnit& unit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes < 0 ? 0 : bytes) / unit.scale);
  return text;
}

// ProgressLine: the status line's text: entries with thousands separators, bytes in KB, MB or GB
// (powers of 1000), the unit chosen by the total.
std::string ProgressLine(const std::string& Verb, int64_t EntriesDone, int64_t EntriesTotal, int64_t BytesDone,
                         int64_t BytesTotal) {
  const TByteUnit unit = UnitFor(BytesTotal);
  return Verb + " " + Grouped(EntriesDone) + "/" + Grouped(EntriesTotal) + " entries, " + Scaled(BytesDone, unit) +
         "/" + Scaled(BytesTotal, unit) + " " + unit.name;
}

}  // namespace

TTerminalProgress::TTerminalProgress(const String& Verb, int64_t EntriesTotal, int64_t BytesTotal)
    : FActive(StandardErrorIsTerminal()),
      FVerb(rtl::ToUtf8(Verb)),
      FEntriesTotal(EntriesTotal),
      FBytesTotal(BytesTotal) {
  if (FActive) Draw();
}

TTerminalProgress::~TTerminalProgress() { Finish(); }

void TTerminalProgress::Update(int64_t EntriesDone, int64_t BytesDone) noexcept {
  if (EntriesDone == FEntriesDone && BytesDone == FBytesDone) return;
  FEntriesDone = EntriesDone;
  FBytesDone = BytesDone;
  FDrawnCurrent = false;
  if (FActive && std::chrono::steady_clock::now() - FLastDraw >= kRedrawInterval) Draw();
}

void TTerminalProgress::Finish() noexcept {
  if (!FActive) return;
  if (!FDrawnCurrent) Draw();
  std::fputc('\n', stderr);
  std::fflush(stderr);
  FActive = false;
}

void TTerminalProgress::Draw() noexcept {
  try {
    std::string line = ProgressLine(FVerb, FEntriesDone, FEntriesTotal, FBytesDone, FBytesTotal);
    const size_t length = line.size();
    // Blanks over what a longer earlier line left behind.
    if (length < FDrawnLength) line.append(FDrawnLength - length, ' ');
    line.insert(0, 1, '\r');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    FDrawnLength = length;
  } catch (const std::bad_alloc&) {
    // Out of memory for a status line: the work matters more than the line.
  }
  FDrawnCurrent = true;
  FLastDraw = std::chrono::steady_clock::now();
}
