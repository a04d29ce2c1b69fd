/*
 * Assembles screen bands from numbered packets and copies each complete one into the framebuffer.
 * Take() checks a packet step by step; a failed check ends it through Fail(), which counts the
 * error and drops the band in progress. A gap in the numbering also drops that band, but the
 * packet itself goes on to the other checks.
 */
#include "veltrix/demo/screen_decoder.hpp"

#include <algorithm>
#include <numeric>

namespace veltrix::demo {

const char* ScreenDecoder::Name(Error e) {
  switch (e) {
    case Error::Magic:
      return "magic";
    case Error::Rows:
      return "rows";
    case Error::Sequence:
      return "sequence";
    case Error::Length:
      return "length";
    case Error::Flags:
      return "flags";
  }
  return "?";
}

std::uint64_t ScreenDecoder::ErrorCount() const {
  return std::accumulate(errors_.begin(), errors_.end(), std::uint64_t{0});
}

void ScreenDecoder::Restart() {
  expect_seq_.reset();
  band_.reset();
}

void ScreenDecoder::Fail(Error e) {
  ++errors_[static_cast<std::size_t>(e)];
  band_.reset();
}

void ScreenDecoder::Take(ByteSpan p) {
  ++packets_;
  // A packet refused here or for its magic leaves expect_seq_ alone, since its number is never
  // read.
  if (p.size() != kPacketSize) return Fail(Error::Length);
  if (p[0] != kMagic) return Fail(Error::Magic);
  const std::uint8_t flags = p[1];
  const int row = p[2] | (p[3] << 8);
  const int rows = p[4];
  const std::uint8_t seq = p[5];
  const std::size_t length = p[6] | (p[7] << 8);
  // A gap in the numbering means a lost packet: the band in progress cannot
  // be trusted, but this packet may well start a good one.
  const bool seqOk = !expect_seq_ || seq == *expect_seq_;
  expect_seq_ = static_cast<std::uint8_t>(seq + 1);
  if (!seqOk) {
    ++errors_[static_cast<std::size_t>(Error::Sequence)];
    band_.reset();
  }
  // Row 72 is band 9, where 72 + 8 passes 76, so it has to bring 76 % 8 = 4 rows.
  if (row % kBandRows != 0 || row >= kHeight || rows != RowsOfBand(row / kBandRows)) return Fail(Error::Rows);
  if (length == 0 || length > kPayloadMax) return Fail(Error::Length);
  if ((flags & kFirst) != 0) band_ = Band{row, 0, Bytes(static_cast<std::size_t>(rows) * kRowBytes, 0)};
  if (!band_ || band_->row != row) return Fail(Error::Flags);
  if (band_->offset + length > band_->data.size()) return Fail(Error::Length);
  std::copy_n(p.begin() + kHeader, length, band_->data.begin() + static_cast<std::ptrdiff_t>(band_->offset));
  band_->offset += length;
  const bool full = band_->offset == band_->data.size();
  // The last flag and a full band must come together: full without the flag is a flags error, the
  // flag on a part-filled band a length error.
  if (((flags & kLast) != 0) != full) return Fail(full ? Error::Flags : Error::Length);
  if (!full) return;
  std::copy(band_->data.begin(), band_->data.end(),
            pixels_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * kRowBytes));
  ++bands_;
  band_.reset();
}

}  // namespace veltrix::demo
