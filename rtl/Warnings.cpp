#include "rtl/Warnings.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace azip::rtl {
namespace {

std::atomic<TWarningHandler> handler{nullptr};

void ToStandardError(const String& text) {
  const std::string bytes = ToUtf8(text) + "\n";
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void SetWarningHandler(TWarningHandler newHandler) { handler.store(newHandler); }

void Warn(const String& text) {
  const TWarningHandler current = handler.load();
  (current != nullptr ? current : ToStandardError)(text);
}

}  // namespace azip::rtl
