#pragma once
// Records keep their members in declaration order on the wire and in files.
#include <nlohmann/json.hpp>

namespace veltrix {
using Json = nlohmann::ordered_json;
}  // namespace veltrix
