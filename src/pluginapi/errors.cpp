#include "pluginapi/errors.h"

namespace pluginapi {

const base::Error ErrEmptyFrame = base::Error::sentinel("pluginapi: 帧载荷为空");
const base::Error ErrShortFrame = base::Error::sentinel("pluginapi: 帧载荷不足 2 字节，无法构成 JSON 对象");
const base::Error ErrFrameTooLarge = base::Error::sentinel("pluginapi: 帧载荷超过 8 MiB 上限");
const base::Error ErrTruncatedFrame = base::Error::sentinel("pluginapi: 帧不完整（连接提前结束）");
const base::Error ErrBadEnvelope = base::Error::sentinel("pluginapi: 帧载荷不是合法 JSON 信封");
const base::Error ErrUnknownFrameType = base::Error::sentinel("pluginapi: 未知帧类型");

const base::Error ErrInvalid = base::Error::sentinel(std::string(CodeInvalid));
const base::Error ErrNotFound = base::Error::sentinel(std::string(CodeNotFound));
const base::Error ErrUnauthorized = base::Error::sentinel(std::string(CodeUnauthorized));
const base::Error ErrConflict = base::Error::sentinel(std::string(CodeConflict));
const base::Error ErrRateLimit = base::Error::sentinel(std::string(CodeRateLimit));
const base::Error ErrUpstream = base::Error::sentinel(std::string(CodeUpstream));
const base::Error ErrUnsupported = base::Error::sentinel(std::string(CodeUnsupported));
const base::Error ErrInternal = base::Error::sentinel(std::string(CodeInternal));

const base::Error* codeSentinel(std::string_view code) {
  static const base::Error* const all[] = {&ErrInvalid,   &ErrNotFound, &ErrUnauthorized, &ErrConflict,
                                           &ErrRateLimit, &ErrUpstream, &ErrUnsupported,  &ErrInternal};
  for (const base::Error* e : all)
    if (e->text() == code) return e;
  return nullptr;
}

}  // namespace pluginapi
