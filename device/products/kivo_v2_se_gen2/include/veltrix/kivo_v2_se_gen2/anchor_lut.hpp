#pragma once
#include <cstdint>
#include <vector>

#include "veltrix/common/bytes.hpp"

namespace veltrix::kivo_v2_se_gen2 {

// The V2 SE firmware does not interpolate curves itself: each custom curve of
// the pool travels with a lookup table ("clut") computed here with the same
// monotone cubic (Fritsch-Carlson) interpolation the curve editor draws.
//
// Input: a pool curve, flat anchor pairs x1, y1, x2, y2, ... (a trailing odd
// byte is ignored). Anchors are sorted, x clamped to 1..199 and y to 0..200,
// anchors not right of the previous one dropped, (0, 0) and (200, 200) added
// and y made non-decreasing.
//
// Output: 9 entries, entry i being the output at travel 25 * i (0, 12.5 %,
// ... 100 %), each an integer 0..200 rounded to nearest, non-decreasing,
// entry 0 = 0 and entry 8 = 200; the firmware interpolates linearly between
// them. The size is set by the V2 SE's 1 KB request buffer: a whole
// configuration with 6 keys and a full pool of 12 five-anchor curves stays
// under it (about 890 bytes) with 9-entry tables (about 19 CBOR bytes each),
// while 17 entries would already overflow it.
// A curve without a single anchor pair yields an empty table (a free slot).
inline constexpr std::size_t kAnchorLutSize = 9;
inline constexpr double kAnchorLutStep = 25;

std::vector<std::uint8_t> BuildAnchorLut(ByteSpan curve);

}  // namespace veltrix::kivo_v2_se_gen2
