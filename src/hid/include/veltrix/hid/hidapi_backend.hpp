#pragma once
#include <memory>

#include "veltrix/hid/backend.hpp"

namespace veltrix::hid {

// hidapi over hidraw. Initialises the library once per process; throws
// HidError when that fails.
std::shared_ptr<HidBackend> MakeHidapiBackend();

}  // namespace veltrix::hid
