// The inspector's page: its HTML, script and stylesheet, built into the
// program from src/inspect/page/ so that it needs no file and no network.
#pragma once

#include <string_view>
#include <vector>

namespace bgt {

struct PageAsset {
  std::string_view Path;  // "/", "/app.js", "/app.css"
  std::string_view ContentType;
  std::string_view Body;
};

// Every asset of the page; defined in a source file generated at build time.
const std::vector<PageAsset>& pageAssets();

}  // namespace bgt
