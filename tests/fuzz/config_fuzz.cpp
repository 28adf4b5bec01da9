// Fuzzes the reading of the configuration file. Any text gives a key or none,
// in bounded time; a key it gives is one of the key format, and saving that
// key and reading the saved form back gives the same key.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "key/key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string key = bgt::savedKeyFromText(text);
  if (key.empty()) return 0;
  if (!bgt::wellFormedKey(key)) {
    std::fprintf(stderr, "a saved key that does not match the key format\n");
    std::abort();
  }
  std::string written = "{\n  \"apiKey\": \"" + key + "\"\n}\n";
  if (bgt::savedKeyFromText(written) != key) {
    std::fprintf(stderr, "the written form does not read back\n");
    std::abort();
  }
  return 0;
}
