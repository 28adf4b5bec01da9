// The pieces of HTTP/1.1 syntax that several modules share: header pairs in
// their order, and the checks a header name and a header value must pass
// before they are written into a request or a response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bgt {

// Ordered [name, value] header pairs; names may repeat.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A non-empty HTTP token: letters, digits and !#$%&'*+-.^_`|~.
bool validHeaderName(std::string_view name);

// No control byte other than tab, no DEL; bytes from 0x80 up are allowed.
bool validHeaderValue(std::string_view value);

}  // namespace bgt
