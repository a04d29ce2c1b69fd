#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "veltrix/common/bytes.hpp"

namespace veltrix::demo {

// The V3's screen as strict as the device: it rebuilds the 284 x 76 RGB565
// framebuffer from band packets and counts every packet it had to refuse. A
// band reaches the framebuffer only once all its packets arrived in order, so
// a lost or malformed packet leaves the previous pixels until the band is sent
// again.
class ScreenDecoder {
 public:
  static constexpr int kWidth = 284;
  static constexpr int kHeight = 76;
  static constexpr std::size_t kRowBytes = std::size_t{kWidth} * 2;
  static constexpr std::size_t kFrameBytes = kRowBytes * kHeight;
  static constexpr std::size_t kPacketSize = 1024;
  static constexpr std::size_t kHeader = 8;
  static constexpr std::size_t kPayloadMax = kPacketSize - kHeader;
  static constexpr int kBandRows = 8;
  static constexpr std::uint8_t kMagic = 0x53;
  static constexpr std::uint8_t kFirst = 1, kLast = 2;

  enum class Error : std::uint8_t { Magic, Rows, Sequence, Length, Flags };
  static constexpr std::size_t kErrorKinds = 5;
  static const char* Name(Error e);

  // One packet as the stream interface received it (1024 bytes).
  void Take(ByteSpan packet);
  // A new stream (start or stop): the numbering starts over, a band in
  // progress is dropped; the pixels stay.
  void Restart();

  [[nodiscard]] const Bytes& Pixels() const { return pixels_; }
  [[nodiscard]] std::uint64_t Errors(Error e) const { return errors_[static_cast<std::size_t>(e)]; }
  [[nodiscard]] std::uint64_t ErrorCount() const;
  [[nodiscard]] std::uint64_t Packets() const { return packets_; }
  [[nodiscard]] std::uint64_t Bands() const { return bands_; }

  static int RowsOfBand(int band) { return band * kBandRows + kBandRows <= kHeight ? kBandRows : kHeight % kBandRows; }

 private:
  void Fail(Error e);

  struct Band {
    int row = 0;
    std::size_t offset = 0;
    Bytes data;
  };
  Bytes pixels_ = Bytes(kFrameBytes, 0);
  std::array<std::uint64_t, kErrorKinds> errors_{};
  std::uint64_t packets_ = 0;
  std::uint64_t bands_ = 0;
  std::optional<std::uint8_t> expect_seq_;
  std::optional<Band> band_;
};

}  // namespace veltrix::demo
