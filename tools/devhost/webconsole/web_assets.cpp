#include "devhost/webconsole/web_assets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"

namespace devhost {

namespace {

// The package installs these files too (cmake/install.cmake lists them).
struct AssetFile {
  std::string_view path;
  std::string_view file;  // relative to the web directory
  std::string_view contentType;
};

constexpr AssetFile kAssetFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/console.js", "console.js", "text/javascript; charset=utf-8"},
    {"/xterm.mjs", "node_modules/@xterm/xterm/lib/xterm.mjs", "text/javascript; charset=utf-8"},
    {"/xterm.css", "node_modules/@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"},
    {"/addon-fit.mjs", "node_modules/@xterm/addon-fit/lib/addon-fit.mjs", "text/javascript; charset=utf-8"},
    {"/addon-unicode11.mjs", "node_modules/@xterm/addon-unicode11/lib/addon-unicode11.mjs",
     "text/javascript; charset=utf-8"},
    {"/addon-search.mjs", "node_modules/@xterm/addon-search/lib/addon-search.mjs", "text/javascript; charset=utf-8"},
    {"/favicon.svg", "favicon.svg", "image/svg+xml"},
};

}  // namespace

base::Result<WebAssets> WebAssets::load(const std::string& dir) {
  WebAssets out;
  for (const AssetFile& f : kAssetFiles) {
    const std::string file = base::joinPath(dir, f.file);
    auto body = base::readFile(file);
    if (!body) {
      const std::string hint = f.file.starts_with("node_modules/")
                                   ? "the browser packages are missing: ./dev installs them, or npm ci in " + dir
                                   : "the console's page is not installed there";
      return base::fail(base::Error::make(fmt::format("web console: {} ({})", body.error().text(), hint)));
    }
    out.assets_.push_back({std::string(f.path), std::string(f.contentType), std::move(*body)});
  }
  return out;
}

const WebAsset* WebAssets::find(std::string_view path) const {
  for (const auto& a : assets_)
    if (a.path == path) return &a;
  return nullptr;
}

std::string defaultWebDir() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return "web";
  self.resize(static_cast<size_t>(n));
  const std::string dir = self.substr(0, self.rfind('/'));
  std::string beside = base::joinPath(dir, "web");
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return beside;
  return base::joinPath(dir, TIRN_WEB_DIR_FROM_BIN);
}

}  // namespace devhost
