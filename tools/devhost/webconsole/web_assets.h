// The files of the console page, read once at start-up from the web
// directory: the page and its module (tools/devhost/webconsole/page) and the xterm.js
// files that `npm ci` put into its node_modules, in a build tree, or the
// same files where the package installs them. Only the paths of one
// table are served, so no request names a file of its own choosing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace devhost {

struct WebAsset {
  std::string path;         // the URL path, "/" for the page
  std::string contentType;  // with its charset
  std::string body;
};

class WebAssets {
 public:
  // Reads every file of the table from `dir`. A missing one fails with a
  // message that says how to get it (the npm packages are installed by
  // ./dev).
  static base::Result<WebAssets> load(const std::string& dir);

  // The asset for a URL path, or nullptr.
  const WebAsset* find(std::string_view path) const;

 private:
  std::vector<WebAsset> assets_;
};

// The web directory: "web" beside the executable when there is one (the
// build tree links the source folder there), else the installed one,
// found from the executable's directory by the relative path
// TIRN_WEB_DIR_FROM_BIN that the build sets (share/tirn-terminal/web).
std::string defaultWebDir();

}  // namespace devhost
