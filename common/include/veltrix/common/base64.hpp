#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

#include "veltrix/common/bytes.hpp"

namespace veltrix::base64 {

// Raised by strict decoding; what() is a human-readable reason with the offset.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Standard alphabet, '=' padding.
std::string Encode(ByteSpan data);
// Strict: length must be a multiple of 4, padding only at the end, no
// whitespace or foreign characters, and unused trailing bits must be zero.
Bytes Decode(std::string_view text);

}  // namespace veltrix::base64
