#pragma once
#include <string>

#include "veltrix/common/bytes.hpp"

namespace veltrix::utf8 {

// Decodes bytes as UTF-8 and returns valid UTF-8: every maximal invalid
// subsequence becomes one U+FFFD, as WHATWG's decoder does, so device strings
// read the same here as in the page.
std::string DecodeLossy(ByteSpan data);

}  // namespace veltrix::utf8
