/*
 * Decides whether a stream gets colour and wraps chosen pieces of text in SGR sequences. The
 * painting functions build new strings by way of paint, which closes each coloured piece with a
 * reset. Warnings and fatal errors are found by their fixed prefix, so text without it comes back
 * unchanged.
 */
#include "base/color.h"

namespace bgt {

namespace {

constexpr std::string_view kProgram = "burrowgate:";
constexpr std::string_view kWarningLine = "burrowgate: warning: ";

}  // namespace

std::optional<ColorMode> parseColorMode(std::string_view text) {
  if (text == "auto") return ColorMode::Auto;
  if (text == "always") return ColorMode::Always;
  if (text == "never") return ColorMode::Never;
  return std::nullopt;
}

bool useColor(ColorMode mode, bool isTerminal, std::string_view noColor, std::string_view term) {
  switch (mode) {
    case ColorMode::Always:
      return true;
    case ColorMode::Never:
      return false;
    case ColorMode::Auto:
      break;
  }
  return isTerminal && noColor.empty() && !term.empty() && term != "dumb";
}

std::string paint(std::string_view text, std::string_view sgr) {
  if (sgr.empty()) return std::string(text);
  std::string out;
  out.reserve(sgr.size() + text.size() + sgr::kReset.size());
  out.append(sgr).append(text).append(sgr::kReset);
  return out;
}

std::string_view statusColor(int status) {
  // Integer division leaves the class of the status: 404 gives 4, while 101 gives 1 and gets no
  // colour.
  switch (status / 100) {
    case 2:
      return sgr::kGreen;
    case 3:
      return sgr::kCyan;
    case 4:
      return sgr::kYellow;
    case 5:
      return sgr::kRed;
    default:
      return {};
  }
}

std::string colorWarnings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t end = text.find('\n');
    // The newline stays part of its line, so unpainted text is copied byte for byte; a last line
    // without one runs to the end.
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end);
    if (line.starts_with(kWarningLine)) {
      // "burrowgate: " stays as it is; "warning:" is painted.
      const size_t word = kProgram.size() + 1;
      // Index just past the colon, that of the prefix's trailing space: 21 - 1 = 20, so the
      // painted piece is the 8 characters from 12 on.
      const size_t colon = kWarningLine.size() - 1;
      out.append(line.substr(0, word))
          .append(paint(line.substr(word, colon - word), sgr::kYellow))
          .append(line.substr(colon));
    } else {
      out.append(line);
    }
  }
  return out;
}

std::string colorFatal(std::string_view text, bool color) {
  if (!color || !text.starts_with(std::string(kProgram) + " ")) return std::string(text);
  return paint(kProgram, sgr::kRed).append(text.substr(kProgram.size()));
}

}  // namespace bgt
