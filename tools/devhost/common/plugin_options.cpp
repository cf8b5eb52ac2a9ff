#include "devhost/common/plugin_options.h"

#include <unistd.h>

namespace devhost {

std::string loginHelperPath() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return "tirn-devhost-login";
  self.resize(static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "tirn-devhost-login";
}

}  // namespace devhost
