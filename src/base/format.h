// A printf-style formatter for the program's format texts.
//
// Verbs: %s text, %d decimal integer, %.1f a number with one decimal (any
// precision works), %x lower-case hexadecimal, %q a double-quoted string with
// escapes, %v a value's plain text form, %% a percent sign, and %[n]s (or
// %[n]d, ...) for the n-th argument, counted from 1. A verb without a matching
// argument prints "%!v(MISSING)"; the formatter never fails or throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace bgt {

// One formatting argument, held by value or by view; built implicitly from the
// usual types so that callers write fmt("...", a, b).
class FmtArg {
 public:
  enum class Type { Str, Int, Uint, Double, Bool };

  FmtArg(std::string_view s) : type_(Type::Str), s_(s) {}  // NOLINT
  FmtArg(const std::string& s) : type_(Type::Str), s_(s) {}  // NOLINT
  FmtArg(const char* s) : type_(Type::Str), s_(s ? s : "") {}  // NOLINT
  FmtArg(const Error& e) : type_(Type::Str), s_(e.message()) {}  // NOLINT
  FmtArg(bool b) : type_(Type::Bool), u_(b ? 1 : 0) {}  // NOLINT
  FmtArg(double d) : type_(Type::Double), d_(d) {}  // NOLINT
  FmtArg(float d) : type_(Type::Double), d_(d) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_signed_v<T>,
                                         int> = 0>
  FmtArg(T v) : type_(Type::Int), i_(v) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_unsigned_v<T>,
                                         int> = 0>
  FmtArg(T v) : type_(Type::Uint), u_(v) {}  // NOLINT

  Type type() const { return type_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }

 private:
  Type type_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
};

std::string formatArgs(std::string_view format, const std::vector<FmtArg>& args);

// Formats `format` with `args`. The arguments are only viewed while formatting,
// so temporaries are fine.
template <typename... Args>
std::string fmt(std::string_view format, const Args&... args) {
  return formatArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// A double-quoted string with escapes, as %q prints it: \" \\ \a \b \f \n \r \t
// \v, other control bytes and invalid UTF-8 as \xhh, U+007F and other
// non-printing characters as \u or \U escapes; printable text stays as it is.
std::string quote(std::string_view s);

}  // namespace bgt
