// Text that came from outside (the service, a visitor, the local server) made
// safe to show a person: on a terminal, in a log line, in an error message.
#pragma once

#include <string>
#include <string_view>

namespace bgt {

// `text` with every C0 control (line feeds included), DEL, C1 control
// (U+0080-U+009F) and byte that is not part of valid UTF-8 replaced by U+FFFD;
// printable UTF-8 stays as it is. The result is one line that cannot move the
// cursor, start an escape sequence or retitle the terminal. Show it; act on
// the raw text.
std::string printableText(std::string_view text);

// `text` with every run that starts with the API key prefix "bgt_" (and goes
// on over key characters: letters, digits, "_" and "-") replaced by
// "bgt_[redacted]", so that no message built from a peer's words can carry
// the key. Also catches the key inside a subprotocol token ("key.bgt_...").
std::string redactKeys(std::string_view text);

// A peer's text for a message: redacted, then printable.
std::string peerText(std::string_view text);

}  // namespace bgt
