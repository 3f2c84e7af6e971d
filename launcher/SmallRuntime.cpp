// SmallRuntime: two parts of the C++ run-time replaced to keep the launcher small. The launcher is
// added to every published presentation, so every kilobyte counts.
//
// - std::terminate's default handler prints the exception's demangled type to a console this GUI
//   program does not have; this one ends the process at once and leaves out the demangler and the
//   formatted printing it needs.
// - The library raises its own errors (a string or vector grown past its limit, an index out of
//   range: programming errors here, never expected) through a few helper functions. The library's
//   versions of these pull in a second string implementation and the whole standard exception
//   hierarchy (about 80 KB). These raise a small exception of their own kind that carries the same
//   text and is caught like any other std::exception. Memory exhaustion still raises std::bad_alloc.
//   Should a newer library need a helper not defined here, linking fails with a duplicate definition;
//   the missing helper then belongs here too.
#include <cstdlib>
#include <exception>
#include <new>

namespace {

class ELibraryLimit : public std::exception {
 public:
  explicit ELibraryLimit(const char* text) : text_(text) {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;  // the library passes literals
};

}  // namespace

namespace __gnu_cxx {
void __verbose_terminate_handler() { std::abort(); }
}  // namespace __gnu_cxx

namespace std {
void __throw_bad_alloc() { throw std::bad_alloc(); }
void __throw_bad_array_new_length() { throw std::bad_array_new_length(); }
void __throw_length_error(const char* text) { throw ELibraryLimit(text); }
void __throw_logic_error(const char* text) { throw ELibraryLimit(text); }
void __throw_out_of_range_fmt(const char* format, ...) { throw ELibraryLimit(format); }
}  // namespace std
