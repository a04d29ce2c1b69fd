/*
 * Plays the two bootloaders of a simulated keypad: each takes an output report, checks it against
 * its download state, changes the unit's flash and queues an answer. Both draw from the unit's
 * fault plan before looking at the report, so even ignored reports advance the fault index.
 * Download state sits in the bootloader object, while the flash, its valid flag and the log belong
 * to the unit. HalvikBootloader needs IAP mode, begin, address, data and a matching end;
 * HidIapBootloader needs an erase before it programs or verifies. Either resets the unit only
 * while the flash is marked as holding a valid application.
 */
#include "veltrix/sim/bootloaders.hpp"

#include <algorithm>

#include "veltrix/firmware/firmware_image.hpp"
#include "veltrix/firmware/halvik_iap_protocol.hpp"

namespace veltrix::sim {
namespace {

using P = device::HalvikIapProtocol;
using H = device::HidIapProtocol;

// Big-endian and without a bounds check. OnOutputReport has made sure of 10 bytes, and the highest
// start used is 6, which reads bytes 6 to 9.
std::uint32_t Be32(ByteSpan b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Status codes in the fourth byte of a refusal.
constexpr std::uint8_t kErrState = 0x10;
constexpr std::uint8_t kErrAddress = 0x11;
constexpr std::uint8_t kErrLength = 0x12;
constexpr std::uint8_t kErrCrc = 0x21;
// Used only for armed faults, so a test can tell an injected refusal from a real one.
constexpr std::uint8_t kErrInjected = 0xEE;
constexpr std::uint8_t kErrUnknown = 0xFF;

}  // namespace

// ---------------------------------------------------------------- Halvik

HalvikBootloader::HalvikBootloader(KeypadUnit& unit)
    : unit_(unit), per_block_ack_(unit.Config().Bootloader == BootloaderKind::HalvikLegacy) {}

// Vendor id and interface list keep the SimIdentity defaults: 0x5D3E and one interface with
// 65-byte reports.
SimIdentity HalvikBootloader::Identity() const {
  SimIdentity id;
  id.ProductId = unit_.Config().BootloaderProductId;
  id.SerialNumber = unit_.Config().SerialNumber;
  id.ProductName = unit_.Config().BootloaderName;
  return id;
}

void HalvikBootloader::Answer(Bytes answer) {
  // Padding comes before the report ID is inserted, so the report ends up kReportSize + 1 bytes
  // long.
  answer.resize(P::kReportSize, 0);
  answer.insert(answer.begin(), 0);  // report ID
  unit_.SendInputLater(unit_.Config().BootloaderLatency, 0, std::move(answer));
}

// A value follows the four status bytes, high byte first: 0x00012345 is sent as 00 01 23 45. The
// count goes up when the answer is queued, even if the unit leaves the bus before it is sent.
void HalvikBootloader::Ack(std::uint8_t code, std::optional<std::uint32_t> value) {
  Bytes a{P::kHeader, code, 0xFF, 0x00};
  if (value) {
    for (int s = 24; s >= 0; s -= 8) a.push_back(static_cast<std::uint8_t>(*value >> s));
  }
  ++unit_.Bootloader().Acks[code];
  Answer(std::move(a));
}

void HalvikBootloader::Nak(std::uint8_t code, std::uint8_t error) { Answer(Bytes{P::kHeader, code, 0x00, error}); }

void HalvikBootloader::OnOutputReport(std::size_t, ByteSpan report) {
  const auto fault = unit_.Bootloader().Faults.Next();
  if (fault == BootloaderFault::Silence) return;
  if (report.size() < 1 + 2) return;
  const ByteSpan cmd = report.subspan(1, std::min<std::size_t>(report.size() - 1, P::kReportSize));
  if (cmd[0] != P::kHeader) return;  // not ours: a bootloader ignores foreign reports
  const std::uint8_t code = cmd[1];
  if (fault == BootloaderFault::Nak) {
    Nak(code, kErrInjected);
    return;
  }
  // One minimum for all commands, set by the longest fixed layout: kSendEnd has its size in bytes
  // 2 to 5 and its CRC in bytes 6 to 9.
  if (cmd.size() < 10) {
    Nak(code, kErrLength);
    return;
  }
  auto& flash = unit_.Flash();
  switch (code) {
    case P::kGetAppAddr:
      Ack(code, flash.AppAddress());
      break;
    case P::kPing: {
      const auto& v = unit_.Config().BootloaderVersion;
      if (!v) {
        Ack(code);
        break;
      }
      // Counted by hand because this answer bypasses Ack. Major, minor and patch land in bytes 8,
      // 9 and 10, after the four status bytes and the four-letter tag.
      ++unit_.Bootloader().Acks[code];
      Answer(Bytes{P::kHeader, code, 0xFF, 0x00, 'V', 'L', 'T', 'X', v->Major, v->Minor, v->Patch});
      break;
    }
    case P::kIapMode:
      iap_mode_ = true;
      Ack(code);
      break;
    case P::kBeginDownload:
      if (!iap_mode_) {
        Nak(code, kErrState);
        break;
      }
      // Erasing also clears the valid flag, so a download that is abandoned leaves nothing to jump
      // to. iap_mode_ stays set, so begin may be repeated to start over.
      flash.EraseAll();
      downloading_ = true;
      block_address_.reset();
      block_.clear();
      unit_.Bootloader().ProgrammedBlocks.clear();
      Ack(code);
      break;
    case P::kAddress: {
      const std::uint32_t address = Be32(cmd, 2);
      // For an address below the application area this subtraction wraps, which is why the range
      // is tested separately. The end is summed in 64 bits so that an address near the top of the
      // 32-bit range cannot wrap past the check. With an area of 0x38000 bytes, the last block
      // accepted starts at offset 0x37C00.
      const bool aligned = (address - flash.AppAddress()) % device::kFirmwareBlockSize == 0;
      if (!downloading_) {
        Nak(code, kErrState);
      } else if (address < flash.AppAddress() || !aligned ||
                 std::uint64_t{address} + device::kFirmwareBlockSize >
                     std::uint64_t{flash.AppAddress()} + flash.AppSize()) {
        Nak(code, kErrAddress);
      } else {
        // A new address drops whatever was collected for the previous block without programming
        // it.
        block_address_ = address;
        block_.clear();
        Ack(code);
      }
      break;
    }
    case P::kSendData:
      OnData(cmd, fault == BootloaderFault::CorruptProgram);
      break;
    case P::kCrcVerify: {
      const std::uint32_t address = Be32(cmd, 2);
      // High byte first: 00 04 asks for 4 blocks, 4096 bytes. The query does not need a download
      // in progress.
      const std::size_t blocks = (std::size_t{cmd[6]} << 8) | cmd[7];
      // The 16-bit value counts 1024-byte blocks from the address.
      const auto value = flash.CrcMpeg2(address, blocks * device::kFirmwareBlockSize);
      if (value) {
        Ack(code, *value);
      } else {
        Nak(code, kErrAddress);
      }
      break;
    }
    case P::kSendEnd: {
      const std::uint32_t size = Be32(cmd, 2);
      const std::uint32_t expected = Be32(cmd, 6);
      // State is judged before the CRC, so an end without a begin gets kErrState even if the flash
      // matches. After a CRC mismatch downloading_ stays true, and the host may send blocks and
      // end again.
      const auto actual = flash.CrcMpeg2(flash.AppAddress(), size);
      if (!downloading_ || size == 0) {
        Nak(code, kErrState);
      } else if (!actual || *actual != expected) {
        Nak(code, kErrCrc);
      } else {
        flash.SetAppValid(true);
        downloading_ = false;
        Ack(code);
      }
      break;
    }
    case P::kJumpApp:
      // Not answered. Without a checked image there is nothing to jump to.
      if (flash.AppValid()) unit_.Reset();
      break;
    default:
      Nak(code, kErrUnknown);
      break;
  }
}

void HalvikBootloader::OnData(ByteSpan cmd, bool corrupt) {
  const std::size_t n = (std::size_t{cmd[2]} << 8) | cmd[3];
  if (!downloading_ || !block_address_) {
    Nak(P::kSendData, kErrState);
    return;
  }
  // A refused report leaves the collected bytes as they were. With 1000 bytes collected, at most
  // 24 more are accepted.
  if (n == 0 || n > P::kMaxDataPerReport || block_.size() + n > device::kFirmwareBlockSize) {
    Nak(P::kSendData, kErrLength);
    return;
  }
  const std::size_t start = block_.size();
  block_.insert(block_.end(), cmd.begin() + 4, cmd.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  // The flipped bit is still acknowledged like good data; it shows up only in a later CRC check.
  if (corrupt) block_[start] ^= 0x01;
  // Flash is written only in full blocks, so the host has to pad the last one to 1024 bytes.
  const bool complete = block_.size() == device::kFirmwareBlockSize;
  if (complete) {
    if (!unit_.Flash().Program(*block_address_, block_)) {
      Nak(P::kSendData, kErrAddress);
      return;
    }
    unit_.Bootloader().ProgrammedBlocks.push_back(*block_address_);
    // Each block needs its own address command; data sent without one is refused with kErrState.
    block_address_.reset();
    block_.clear();
  }
  // The legacy bootloader stays silent until the report that completes the block, but refusals are
  // answered at once in both modes.
  if (!per_block_ack_ || complete) Ack(P::kSendData);
}

// ---------------------------------------------------------------- HID IAP

HidIapBootloader::HidIapBootloader(KeypadUnit& unit) : unit_(unit) {}

SimIdentity HidIapBootloader::Identity() const {
  SimIdentity id;
  id.ProductId = unit_.Config().BootloaderProductId;
  id.SerialNumber = unit_.Config().SerialNumber;
  id.ProductName = unit_.Config().BootloaderName;
  return id;
}

// 0, 0 means success; a refusal has 1 first and the reason second. These answers are not counted
// in the log's Acks.
void HidIapBootloader::Answer(std::uint8_t status0, std::uint8_t status1) {
  Bytes a(1 + H::kReportSize, 0);
  a[1] = status0;
  a[2] = status1;
  unit_.SendInputLater(unit_.Config().BootloaderLatency, 0, std::move(a));
}

void HidIapBootloader::OnOutputReport(std::size_t, ByteSpan report) {
  const auto fault = unit_.Bootloader().Faults.Next();
  if (fault == BootloaderFault::Silence) return;
  if (report.size() < 1 + 4) return;
  const ByteSpan cmd = report.subspan(1, std::min<std::size_t>(report.size() - 1, H::kReportSize));
  const std::uint8_t command = cmd[0];
  const std::size_t length = cmd[1];
  // Low byte first, unlike the Halvik fields: 00 04 is offset 0x0400.
  const auto offset = static_cast<std::uint16_t>(cmd[2] | (cmd[3] << 8));
  // kEnd has no answer that could carry a refusal, so an armed Nak passes through here and makes
  // the kEnd case do nothing.
  if (fault == BootloaderFault::Nak && command != H::kEnd) {
    Answer(0x01, kErrInjected);
    return;
  }
  auto& flash = unit_.Flash();
  switch (command) {
    case H::kErase:
      flash.EraseAll();
      erased_ = true;
      failed_ = false;
      programmed_bytes_ = 0;
      Answer(0, 0);
      break;
    case H::kProgram:
    case H::kVerify: {
      // The last condition keeps the data inside the received report. Any refusal from here on
      // sets failed_, which only a new erase clears.
      if (!erased_ || length == 0 || length > H::kMaxDataPerReport || 4 + length > cmd.size()) {
        failed_ = true;
        Answer(0x01, kErrLength);
        break;
      }
      Bytes data(cmd.begin() + 4, cmd.begin() + 4 + static_cast<std::ptrdiff_t>(length));
      const std::uint32_t address = flash.AppAddress() + offset;
      if (command == H::kProgram) {
        // Answered as a success; a verify of the same chunk then finds the mismatch.
        if (fault == BootloaderFault::CorruptProgram) data[0] ^= 0x01;
        if (!flash.Program(address, data)) {
          failed_ = true;
          Answer(0x01, kErrAddress);
          break;
        }
        programmed_bytes_ += length;
        Answer(0, 0);
      } else if (flash.Matches(address, data)) {
        Answer(0, 0);
      } else {
        failed_ = true;
        Answer(0x01, 0x02);
      }
      break;
    }
    case H::kEnd:
      // Not answered. Only a download that was erased, written and verified
      // without a refusal counts as an application.
      if (fault == BootloaderFault::Nak) break;
      if (erased_ && !failed_ && programmed_bytes_ > 0) flash.SetAppValid(true);
      // Also true for an application that was valid before and has not been erased, so an end
      // without a download simply starts it.
      if (flash.AppValid()) unit_.Reset();
      break;
    default:
      Answer(0x01, kErrUnknown);
      break;
  }
}

}  // namespace veltrix::sim
