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

EnvelopeParts envelopeAround(const pluginapi::Response& resp) {
  // The result is the last field written when there is no error, so the
  // envelope of a one-byte result ends in that byte and the closing brace.
  const pluginapi::Response probe{.ID = resp.ID, .ReqID = resp.ReqID, .Result = {"0"}};
  std::string head = json::encode(probe);
  head.resize(head.size() - 2);
  return {std::move(head), "}"};
}

size_t resultRoom(const pluginapi::Response& resp) {
  const size_t envelope = envelopeAround(resp).size();
  const auto limit = static_cast<size_t>(pluginapi::MaxFrameBytes);
  return envelope < limit ? limit - envelope : 0;
}

}  // namespace plugin
