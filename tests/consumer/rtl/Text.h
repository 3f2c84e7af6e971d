// The consumer's own text helpers, under the same name as a header of the library's run-time layer
// and with a String of its own in the global namespace: neither may meet the installed headers.
#pragma once

#include <cstddef>

struct String {
  const char* text;
  std::size_t size;
};
