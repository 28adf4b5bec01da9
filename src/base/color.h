// Colour on the standard streams: the --color modes, the decision whether one
// stream gets colour, and the few places that get it (the request log's
// status, the "warning:" of warnings, the program's name on a fatal error).
// Everything here is pure; the caller says whether a stream is a terminal
// and what NO_COLOR and TERM hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/output.h"

namespace bgt {

// What --color asks for.
enum class ColorMode {
  Auto,    // colour on a terminal that can show it, unless NO_COLOR says no
  Always,  // colour whatever the stream is
  Never,
};

// Reads "auto", "always" or "never"; nothing for anything else.
std::optional<ColorMode> parseColorMode(std::string_view text);

// Whether a stream gets colour. Always and Never decide alone. Auto gives
// colour only when the stream is a terminal, `noColor` (the value of
// NO_COLOR, "" when unset) is empty, and `term` (the value of TERM, "" when
// unset) is neither empty nor "dumb".
bool useColor(ColorMode mode, bool isTerminal, std::string_view noColor, std::string_view term);

// The SGR sequences the program writes.
namespace sgr {
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kReset = "\x1b[0m";
}  // namespace sgr

// `text` between `sgr` and the reset; `text` alone when `sgr` is empty.
std::string paint(std::string_view text, std::string_view sgr);

// The colour of an HTTP status in the request log: 2xx green, 3xx cyan, 4xx
// yellow, 5xx red; empty (no colour) for anything else.
std::string_view statusColor(int status);

// `text` (one or more lines) with the "warning:" of every line that starts
// with "burrowgate: warning: " in yellow; other lines unchanged.
std::string colorWarnings(std::string_view text);

// `text` with its leading "burrowgate:" in red when `color` is on and the
// text starts with "burrowgate: "; unchanged otherwise. For the lines of
// errors that end the program.
std::string colorFatal(std::string_view text, bool color);

// A Writer that passes everything on to another with colorWarnings applied:
// the standard error of a run that shows colour.
//
// Thread safety: as Writer; callers serialise. `inner` must outlive it.
class WarningColorWriter : public Writer {
 public:
  explicit WarningColorWriter(Writer& inner) : inner_(inner) {}
  void write(std::string_view bytes) override { inner_.write(colorWarnings(bytes)); }
  bool isTerminal() const override { return inner_.isTerminal(); }

 private:
  Writer& inner_;
};

}  // namespace bgt
