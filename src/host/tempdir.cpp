#include "host/tempdir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/strings.h"

namespace host {

base::Result<TempDir> TempDir::create(std::string_view prefix, std::string_view parent) {
  std::string tmpl = base::joinPath(parent, std::string(prefix) + "XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return base::fail(base::pathError("mkdtemp", tmpl, errno));
  TempDir d;
  d.path_ = buf.data();
  return d;
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

std::string TempDir::file(std::string_view name) const { return base::joinPath(path_, name); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // Directories a test made read-only would stop remove_all; give them back
  // their owner's rights first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
  }
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace host
