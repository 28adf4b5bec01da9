// The Sec-WebSocket-Accept value of the WebSocket opening handshake, for the
// client that checks the answer and for the development service that gives
// it. Header-only like base/openssl.h, so that base itself does not link
// OpenSSL: only the code that includes this header links it.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/openssl.h"

namespace bgt {

// The Sec-WebSocket-Accept value that answers the Sec-WebSocket-Key `key`:
// the base64 of the SHA-1 digest of the key followed by the fixed GUID.
inline std::string acceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text = std::string(key) + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  initOpenSSL();
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                                static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace bgt
