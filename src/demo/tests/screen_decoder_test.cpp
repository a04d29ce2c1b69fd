// The simulated screen against packets made by the page's sending rules:
// lost packets and cut batches heal with the next whole frame, and packets
// it must refuse are counted by kind without touching the picture.
#include "veltrix/demo/screen_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrix::demo {
namespace {

using D = ScreenDecoder;
constexpr int kBands = (D::kHeight + D::kBandRows - 1) / D::kBandRows;

std::size_t BandBytes(int band) { return static_cast<std::size_t>(D::RowsOfBand(band)) * D::kRowBytes; }
std::size_t BandStart(int band) { return static_cast<std::size_t>(band) * D::kBandRows * D::kRowBytes; }

// A frame whose every band depends on `version`, so any two versions differ
// in every band.
Bytes Picture(int version) {
  Bytes out(D::kFrameBytes);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(version) * 131 + i / 568);
  return out;
}

// The page's sending rules: only the bands that changed since the last frame
// sent, the whole frame every 1500 ms and after a failure, one band in turn
// after 350 ms of silence, the sequence number carried across frames.
class Sender {
 public:
  std::vector<Bytes> Frame(const Bytes& frame, int nowMs) {
    std::vector<int> bands;
    if (!prev_ || nowMs - lastWhole_ >= 1500) {
      for (int b = 0; b < kBands; ++b) bands.push_back(b);
      lastWhole_ = nowMs;
    } else {
      for (int b = 0; b < kBands; ++b) {
        const auto at = static_cast<std::ptrdiff_t>(BandStart(b));
        const auto n = static_cast<std::ptrdiff_t>(BandBytes(b));
        if (!std::equal(frame.begin() + at, frame.begin() + at + n, prev_->begin() + at)) bands.push_back(b);
      }
      if (bands.empty() && nowMs - lastWrite_ > 350) {
        bands.push_back(keepAlive_);
        keepAlive_ = (keepAlive_ + 1) % kBands;
      }
    }
    std::vector<Bytes> packets;
    for (int b : bands) {
      const std::size_t total = BandBytes(b);
      for (std::size_t off = 0; off < total; off += D::kPayloadMax) {
        const std::size_t n = std::min(D::kPayloadMax, total - off);
        Bytes p(D::kPacketSize, 0);
        p[0] = D::kMagic;
        p[1] = static_cast<std::uint8_t>((off == 0 ? D::kFirst : 0) | (off + n == total ? D::kLast : 0));
        p[2] = static_cast<std::uint8_t>(b * D::kBandRows);
        p[4] = static_cast<std::uint8_t>(D::RowsOfBand(b));
        p[5] = seq_++;
        p[6] = static_cast<std::uint8_t>(n & 0xFF);
        p[7] = static_cast<std::uint8_t>(n >> 8);
        std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(BandStart(b) + off), n, p.begin() + D::kHeader);
        packets.push_back(std::move(p));
      }
    }
    if (!packets.empty()) {
      prev_ = frame;
      lastWrite_ = nowMs;
    }
    return packets;
  }
  // A failed write: the device's picture is unknown, the next frame goes whole.
  void Forget() { prev_.reset(); }

 private:
  std::optional<Bytes> prev_;
  int lastWhole_ = -100000;
  int lastWrite_ = -100000;
  int keepAlive_ = 0;
  std::uint8_t seq_ = 0;
};

std::map<std::string, std::uint64_t> ErrorsOf(const D& d) {
  std::map<std::string, std::uint64_t> out;
  for (std::size_t i = 0; i < D::kErrorKinds; ++i) {
    const auto e = static_cast<D::Error>(i);
    if (d.Errors(e) != 0) out[D::Name(e)] = d.Errors(e);
  }
  return out;
}

// Frame times at an even 30 fps (0, 33, 66, 100, …): the whole frames fall on
// 0, 1500 and 3000 ms, as the page's paced loop aims for.
int FrameTime(int k) { return k * 100 / 3; }

// Version 0 streams from 0 ms; at `changeAt` the picture changes everywhere
// and then stays still, so only the whole frames (and keep-alives) can
// repair what the lost packet broke.
TEST(ScreenDecoder, ALostPacketHealsWithinTheWholeFramePeriod) {
  struct Case {
    const char* what;
    int changeAt;  // the frame that loses a packet, ms
    std::size_t lost;
    std::uint64_t flagErrors;  // the rest of a band that lost its start or middle
  } cases[] = {
      {"first packet of a whole frame", 1500, 0, 4},
      {"middle of a whole frame's band", 1500, 2, 2},
      {"last packet of a band", 1500, 4, 0},
      {"last packet of a whole frame", 1500, 47, 0},
      {"first packet of a changed-bands frame", 1533, 0, 4},
      {"middle of the last, 4-row band", 1533, 46, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sender sender;
    D screen;
    std::optional<int> brokenAt, healedAt;
    for (int k = 0; FrameTime(k) <= 4500; ++k) {
      const int t = FrameTime(k);
      const Bytes picture = Picture(t >= c.changeAt ? 1 : 0);
      auto packets = sender.Frame(picture, t);
      if (t == c.changeAt) {
        ASSERT_LT(c.lost, packets.size());
        packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(c.lost));
      }
      for (const auto& p : packets) screen.Take(p);
      if (t == c.changeAt) {
        EXPECT_NE(screen.Pixels(), picture);
        brokenAt = t;
      }
      if (brokenAt && !healedAt && screen.Pixels() == picture) healedAt = t;
    }
    ASSERT_TRUE(healedAt.has_value());
    EXPECT_LE(*healedAt - *brokenAt, 1500);
    std::map<std::string, std::uint64_t> expected{{"sequence", 1}};
    if (c.flagErrors) expected["flags"] = c.flagErrors;
    EXPECT_EQ(ErrorsOf(screen), expected);
  }
}

// A write cut short after some packets: the bands that arrived whole are
// shown, the cut one is not, and the sender's next (whole) frame repairs it.
TEST(ScreenDecoder, ACutBatchHealsWithTheNextWholeFrame) {
  for (std::size_t delivered : {1u, 5u, 7u, 23u, 47u}) {
    SCOPED_TRACE(delivered);
    Sender sender;
    D screen;
    for (const auto& p : sender.Frame(Picture(0), 0)) screen.Take(p);
    ASSERT_EQ(screen.Pixels(), Picture(0));
    const Bytes next = Picture(1);
    auto packets = sender.Frame(next, FrameTime(1));
    ASSERT_EQ(packets.size(), 48u);
    for (std::size_t i = 0; i < delivered; ++i) screen.Take(packets[i]);
    sender.Forget();
    // Whole bands are the new picture, the rest still the old one.
    const std::size_t wholeBands = delivered / 5;  // 5 packets per 8-row band
    const auto split = static_cast<std::ptrdiff_t>(BandStart(static_cast<int>(wholeBands)));
    const Bytes old = Picture(0);
    EXPECT_TRUE(std::equal(next.begin(), next.begin() + split, screen.Pixels().begin()));
    EXPECT_TRUE(std::equal(old.begin() + split, old.end(), screen.Pixels().begin() + split));

    for (const auto& p : sender.Frame(next, FrameTime(2))) screen.Take(p);
    EXPECT_EQ(screen.Pixels(), next);
    EXPECT_EQ(ErrorsOf(screen), (std::map<std::string, std::uint64_t>{{"sequence", 1}}));
  }
}

// Each refused packet is counted under its kind and leaves the framebuffer as
// it was; a good band afterwards still lands.
TEST(ScreenDecoder, MalformedPacketsAreCountedAndChangeNothing) {
  // The three packets of the last band (rows 72..75), all 0xEE.
  auto lastBand = [] {
    std::vector<Bytes> out;
    const std::size_t total = BandBytes(kBands - 1);
    for (std::size_t off = 0; off < total; off += D::kPayloadMax) {
      const std::size_t n = std::min(D::kPayloadMax, total - off);
      Bytes p(D::kPacketSize, 0xEE);
      p[0] = D::kMagic;
      p[1] = static_cast<std::uint8_t>((off == 0 ? D::kFirst : 0) | (off + n == total ? D::kLast : 0));
      p[2] = 72;
      p[3] = 0;
      p[4] = 4;
      p[5] = static_cast<std::uint8_t>(off / D::kPayloadMax);
      p[6] = static_cast<std::uint8_t>(n & 0xFF);
      p[7] = static_cast<std::uint8_t>(n >> 8);
      out.push_back(std::move(p));
    }
    return out;
  };
  auto setLength = [](Bytes& p, std::size_t n) {
    p[6] = static_cast<std::uint8_t>(n & 0xFF);
    p[7] = static_cast<std::uint8_t>(n >> 8);
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<Bytes>&)> spoil;
    std::map<std::string, std::uint64_t> errors;
  } cases[] = {
      {"wrong magic", [](auto& ps) { ps[2][0] = 0x54; }, {{"magic", 1}}},
      {"row not a band start", [](auto& ps) { ps[1][2] = 73; }, {{"rows", 1}, {"flags", 1}}},
      {"row below the screen", [](auto& ps) { ps[0][2] = 80; }, {{"rows", 1}, {"flags", 2}}},
      {"row count of a full band", [](auto& ps) { ps[0][4] = 8; }, {{"rows", 1}, {"flags", 2}}},
      {"zero length", [&](auto& ps) { setLength(ps[1], 0); }, {{"length", 1}, {"flags", 1}}},
      {"length over 1016", [&](auto& ps) { setLength(ps[1], 1017); }, {{"length", 1}, {"flags", 1}}},
      {"length beyond the band", [&](auto& ps) { setLength(ps[2], 1016); }, {{"length", 1}}},
      {"short packet", [](auto& ps) { ps[2].resize(600); }, {{"length", 1}}},
      {"no first flag", [](auto& ps) { ps[0][1] = 0; }, {{"flags", 3}}},
      {"last flag too early", [](auto& ps) { ps[1][1] = D::kLast; }, {{"length", 1}, {"flags", 1}}},
      {"no last flag on the full band", [](auto& ps) { ps[2][1] = 0; }, {{"flags", 1}}},
      {"another band's row midway",
       [](auto& ps) {
         ps[1][2] = 64;
         ps[1][4] = 8;
       },
       {{"flags", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    D screen;
    Sender sender;
    for (const auto& p : sender.Frame(Picture(3), 0)) screen.Take(p);
    screen.Restart();  // the test's own numbering from 0
    auto packets = lastBand();
    c.spoil(packets);
    for (const auto& p : packets) screen.Take(p);
    EXPECT_EQ(screen.Pixels(), Picture(3));
    EXPECT_EQ(ErrorsOf(screen), c.errors);
    EXPECT_EQ(screen.Bands(), 10u);

    screen.Restart();
    for (const auto& p : lastBand()) screen.Take(p);
    EXPECT_EQ(screen.Bands(), 11u);
    EXPECT_TRUE(std::all_of(screen.Pixels().begin() + static_cast<std::ptrdiff_t>(BandStart(kBands - 1)),
                            screen.Pixels().end(), [](std::uint8_t b) { return b == 0xEE; }));
  }
}

// The numbering wraps from 255 to 0 without complaint; a repeated number is a gap.
TEST(ScreenDecoder, SequenceWrapsAndRepeatsAreGaps) {
  Sender sender;
  D screen;
  for (int frame = 0; frame < 8; ++frame)  // 8 x 48 packets: past 255 once
    for (const auto& p : sender.Frame(Picture(frame), FrameTime(frame))) screen.Take(p);
  EXPECT_EQ(screen.Pixels(), Picture(7));
  EXPECT_TRUE(ErrorsOf(screen).empty());
  EXPECT_EQ(screen.Packets(), 8u * 48u);

  auto again = sender.Frame(Picture(8), FrameTime(8));
  screen.Take(again[0]);
  screen.Take(again[0]);  // the same band start twice: numbered out of turn
  for (std::size_t i = 1; i < again.size(); ++i) screen.Take(again[i]);
  EXPECT_EQ(ErrorsOf(screen), (std::map<std::string, std::uint64_t>{{"sequence", 1}}));
  EXPECT_EQ(screen.Pixels(), Picture(8)) << "the repeat started the band anew";
}

}  // namespace
}  // namespace veltrix::demo
