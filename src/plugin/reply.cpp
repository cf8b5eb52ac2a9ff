#include "plugin/reply.h"

#include <utility>

#include "pluginapi/frame.h"

namespace plugin {

pluginapi::Error methodError(std::string_view code, std::string message) {
  pluginapi::Error e;
  e.Code = code;
  e.Message = std::move(message);
  return e;
}

size_t resultRoom(const pluginapi::Response& resp) {
  const pluginapi::Response probe{.ID = resp.ID, .ReqID = resp.ReqID, .Result = {"0"}};
  const size_t envelope = json::encode(probe).size() - probe.Result.text.size();
  const auto limit = static_cast<size_t>(pluginapi::MaxFrameBytes);
  return envelope < limit ? limit - envelope : 0;
}

}  // namespace plugin
