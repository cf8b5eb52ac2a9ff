// What every method answer is made of, shared by the request loop (serve)
// and the terminal handlers (methods) without either including the other:
// a result record as JSON text, an error value with its code, the envelope
// a result travels in, and the room a response leaves for its result within
// one frame.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "pluginapi/envelope.h"

namespace plugin {

// JSON text of a result record. Encoding a record cannot fail, so there is no
// fallback text.
template <class T>
std::string encode(const T& v) {
  return json::encode(v);
}

// The error of a response: one of the SDK's codes and its message.
pluginapi::Error methodError(std::string_view code, std::string message);

// The text of a response's envelope before and after its result: head,
// result text and tail, one after another, are exactly json::encode of a
// response with that result and no error. The request loop writes the three
// as one frame, so that a large result is never copied into the envelope.
struct EnvelopeParts {
  std::string head;
  std::string_view tail;
  size_t size() const { return head.size() + tail.size(); }
};
EnvelopeParts envelopeAround(const pluginapi::Response& resp);

// The most bytes of result text that still let `resp`, with its id and
// req_id, travel in one frame; 0 when even those do not fit.
size_t resultRoom(const pluginapi::Response& resp);

}  // namespace plugin
