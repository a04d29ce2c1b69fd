#pragma once
#include <memory>
#include <stdexcept>
#include <string>

#include "veltrix/common/bytes.hpp"
#include "veltrix/common/json.hpp"
#include "veltrix/hid/simulated_device.hpp"
#include "veltrix/sim/kivo_v3_simulator.hpp"

namespace veltrix::demo {

// A request the simulated keypad cannot honour; what() says why.
class DemoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The screen as the V3 shows it: 284 x 76 pixels, RGB565 high byte first,
// rows top to bottom.
inline constexpr int kScreenWidth = 284;
inline constexpr int kScreenHeight = 76;

// A simulated keypad unit on the bus, as tests and the --demo control
// surface see it. Every call waits for the simulator thread; never call
// from it. Throws DemoError.
class DemoKeypad : public hid::SimulatedDeviceModel {
 public:
  // "application", "bootloader" or "off"; `productId` (as listed, 0 when
  // off) and `flash` (what the application area holds: {valid, productId,
  // name, version} from the image's model and version blocks; `applicationBoots`,
  // `bootloaderBoots`); while the application runs, what it holds: workingConfig and storedConfig (CBOR as JSON, byte
  // strings as Base64), macros (per slot, instructions of 4 bytes),
  // lastLedFrame (Base64), injectLog ([{reportId, bytes, atMs}]); a V3 also
  // `screen`: {packets, bands, errors: {magic, rows, sequence, length, flags}}
  // counted by its screen decoder while the screen stream was on.
  virtual Json State() = 0;
  // The framebuffer built from the whole, well-formed screen bands received
  // while the screen stream was on (black until then); see ScreenDecoder.
  virtual Bytes Screen() = 0;
  // Travel in percent (V2: 0..200, its own scale; a side key is pressed above 0).
  virtual void SetKeyTravel(int key, int travel) = 0;
  virtual void TurnEncoder(int steps) = 0;
  virtual void SetEncoderButton(bool pressed) = 0;
  // Leaves the bus for good (unplugged).
  virtual void PowerOff() = 0;
};

// Firmware simulators of the device layer as devices of the host's
// simulated HID bus. The simulators are single-threaded: they all live on one
// process-wide simulator thread with a real-time executor, and the backend's
// threads reach them only by posting to it.
// A Kivo V3 or Orlo keypad unit: the application (its serial number and
// versions from `options`) flashed in front of its Halvik bootloader.
std::shared_ptr<DemoKeypad> MakeKivoV3Model(sim::SimModel model, const sim::SimOptions& options = {});

enum class V2Demo { KivoV2, KivoV2SeGen1, KivoV2SeGen2 };
// A Kivo V2 or V2 SE keypad unit in its factory state: application 1.2.3 in
// flash with its Halvik bootloader behind it, so firmware updates work too.
std::shared_ptr<DemoKeypad> MakeKivoV2Model(V2Demo model, const std::string& serialNumber);

// A keypad unit waiting in one of the bootloader kinds with nothing valid in
// its flash, so it stays there until an application image is downloaded; it
// then runs the application of its model. The legacy shared bootloader
// (0xFA00) has the legacy application id as the last four characters of its
// serial number ("-FB02" appended for the V3, "-FB01" for the Orlo), as the
// real ones do.
enum class BootloaderDemo {
  KivoV3,        // Halvik 0xF00B
  Orlo,          // Halvik 0xF009
  KivoV2,        // Halvik 0xF003
  KivoV2SeGen1,  // Halvik 0xF005
  KivoV2SeGen2,  // Halvik 0xF007
  LegacyKivoV3,  // shared legacy Halvik 0xFA00, one ACK per block
  LegacyOrlo,    // shared legacy Halvik 0xFA00
  LegacyKivoV2,  // old HID IAP 0xFE08
};
std::shared_ptr<DemoKeypad> MakeBootloaderModel(BootloaderDemo kind, const std::string& serialNumber);

// A firmware image of the test-image builder (ARM vector table, model block
// with `productId` and `name`, version block), as a binary or as Intel HEX
// text. Throws DemoError for a version that is not "a.b.c" or a size below
// 0x130 bytes or above 1 MiB.
Bytes DemoFirmwareImage(std::uint16_t productId, const std::string& name, const std::string& version, std::size_t size,
                        bool hex);

}  // namespace veltrix::demo
