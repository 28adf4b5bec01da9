// Reading JSON text with a cap on how deep its arrays and objects nest. A
// small text can nest tens of thousands of levels, and copying, printing,
// comparing or destroying such a value recurses once per level; each reader
// sets the cap that fits what it reads, beside its own constant.
//
// Depth counts arrays and objects: the outermost one is level 1, so a cap of
// N accepts N levels and refuses the (N+1)th bracket.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bgt {

// A parser event handler that passes every event on to `inner` and stops the
// parse where an array or object would open deeper than `maxDepth`.
//
// Thread safety: one parse per object.
template <class Json, class Sax>
class DepthLimitedSax {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  DepthLimitedSax(Sax& inner, int maxDepth) : inner_(inner), maxDepth_(maxDepth) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }
  bool start_object(std::size_t n) { return open() && inner_.start_object(n); }
  bool key(string_t& k) { return inner_.key(k); }
  bool end_object() {
    depth_--;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return open() && inner_.start_array(n); }
  bool end_array() {
    depth_--;
    return inner_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) {
    return inner_.parse_error(position, token, e);
  }

 private:
  bool open() {
    if (depth_ >= maxDepth_) return false;
    depth_++;
    return true;
  }

  Sax& inner_;
  const int maxDepth_;
  int depth_ = 0;
};

// Parses `text` (one JSON value with nothing but white space after it, no
// comments) through the event handler `sax`, with at most `maxDepth` levels
// of nesting. False when the text is not JSON, nests deeper, or `sax` stops
// the parse. Exceptions of the parser and of `sax` pass through.
template <class Json = nlohmann::json, class Sax>
bool saxParseWithDepth(std::string_view text, Sax& sax, int maxDepth) {
  DepthLimitedSax<Json, Sax> limited(sax, maxDepth);
  return Json::sax_parse(text.data(), text.data() + text.size(), &limited);
}

// The JSON value of `text` (one value with nothing but white space after it,
// no comments) when it nests at most `maxDepth` levels; nothing when it is
// not JSON (also a number out of the range of a double) or nests deeper.
// Stops reading at the first bracket too deep.
template <class Json = nlohmann::json>
std::optional<Json> parseJsonWithDepth(std::string_view text, int maxDepth) {
  struct TooDeep {};
  try {
    Json v = Json::parse(
        text.data(), text.data() + text.size(),
        [maxDepth](int depth, typename Json::parse_event_t event, Json&) {
          // `depth` counts the arrays and objects already open around this one.
          if ((event == Json::parse_event_t::object_start ||
               event == Json::parse_event_t::array_start) &&
              depth >= maxDepth) {
            throw TooDeep{};
          }
          return true;
        },
        /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace bgt
