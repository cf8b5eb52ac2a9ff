#include "pluginapi/errors.h"

namespace pluginapi {

const base::Error ErrEmptyFrame = base::Error::sentinel("pluginapi: 帧载荷为空");
const base::Error ErrShortFrame = base::Error::sentinel("pluginapi: 帧载荷不足 2 字节，无法构成 JSON 对象");
const base::Error ErrFrameTooLarge = base::Error::sentinel("pluginapi: 帧载荷超过 8 MiB 上限");
const base::Error ErrTruncatedFrame = base::Error::sentinel("pluginapi: 帧不完整（连接提前结束）");
const base::Error ErrBadEnvelope = base::Error::sentinel("pluginapi: 帧载荷不是合法 JSON 信封");
const base::Error ErrUnknownFrameType = base::Error::sentinel("pluginapi: 未知帧类型");

}  // namespace pluginapi
