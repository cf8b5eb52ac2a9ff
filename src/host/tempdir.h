// Private temporary directories.
//
// A TempDir is created with mkdtemp, so only its owner may enter it (mode
// 0700), and is removed with everything in it when the TempDir goes away.
// The host keeps its socket and the plugin's captured output in one; tests
// use them for state directories.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace host {

class TempDir {
 public:
  // Creates "<parent>/<prefix>XXXXXX". The default parent is "/tmp" rather
  // than $TMPDIR so that socket paths inside stay well below the 108-byte
  // limit of a Unix socket address.
  static base::Result<TempDir> create(std::string_view prefix = "tirn-", std::string_view parent = "/tmp");

  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the directory and its contents; failures are ignored.
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string file(std::string_view name) const;

 private:
  TempDir() = default;
  void remove();
  std::string path_;
};

}  // namespace host
