#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrix/common/bytes.hpp"

namespace veltrix::hex {

enum class Case { Lower, Upper };

// "0a1b..." with no separator.
std::string Encode(ByteSpan data, Case c = Case::Lower);
// "0A 1B ..." pairs separated by `sep` (used by traces and error dumps).
std::string Dump(ByteSpan data, std::string_view sep = " ", Case c = Case::Upper);
// Fixed-width upper-case digits of a value, e.g. Word(0x5d3e) == "5D3E".
std::string Word(std::uint32_t value, int digits);
// Accepts upper or lower case, no separators; nullopt on odd length or a non-digit.
std::optional<Bytes> Decode(std::string_view text);

}  // namespace veltrix::hex
