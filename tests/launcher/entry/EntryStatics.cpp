// Objects constructed before WinMain, in a file of their own so that the compiler cannot fold
// them into WinMain's file.
#include "EntryStatics.h"

#include <windows.h>

#include <stdexcept>

namespace {

// A throw inside a constructor: the frame table must be registered before any constructor runs.
bool ThrowsAndCatches() {
  try {
    throw std::runtime_error("during construction");
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

TConstructedBeforeMain::TConstructedBeforeMain()
    : processId(GetCurrentProcessId()), caughtWhileConstructing(ThrowsAndCatches()) {}

TConstructedBeforeMain gConstructedBeforeMain;
