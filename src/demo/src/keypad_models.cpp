/*
 * Builds simulated keypads for the demo bus and firmware images to flash onto them. Each Make
 * function hands KeypadUnitModel a callback that assembles a unit, flashes it or leaves it empty,
 * and powers it on. The units run on one shared thread: output reports are posted to it without
 * waiting, while state reads and key moves go through OnSimulator(), which waits for the answer.
 * Input reports and presence changes come back through LinkState, whose lock guards the link and
 * the cached descriptor. Output reports also go to a ScreenDecoder after the unit has had them.
 */
#include "veltrix/demo/keypad_models.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "veltrix/common/base64.hpp"

#include "veltrix/async/asio_executor.hpp"
#include "veltrix/demo/screen_decoder.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/sim/kivo_v2_simulator.hpp"
#include "veltrix/sim/v3_on_unit.hpp"

namespace veltrix::demo {
namespace {

// The thread every simulator runs on, started on first use and left running
// for the life of the process (the demo lasts as long as the app).
class SimulatorThread {
 public:
  static SimulatorThread& Instance() {
    static auto* instance = new SimulatorThread();  // never destroyed: models may outlive statics
    return *instance;
  }
  async::AsioExecutor& Executor() { return executor_; }

 private:
  // The condition is never true, so the loop runs on. executor_ is declared before thread_ and so
  // exists by the time the thread uses it.
  SimulatorThread() : thread_([this] { executor_.RunUntil([] { return false; }); }) { thread_.detach(); }
  async::AsioExecutor executor_;
  std::thread thread_;
};

// What the simulator's callbacks and the backend's threads share. Held by
// both sides, so a callback that fires while the model is being dropped
// still finds it.
struct LinkState {
  // Recursive: a presence change reaches the link under this lock, and the
  // link reads the new description back through Describe() on the same thread.
  std::recursive_mutex mu;
  hid::SimulatedDescriptor descriptor;
  hid::SimulatedDeviceLink* link = nullptr;
  // Interfaces of the running firmware; the ones after it are the keyboard's.
  std::size_t firmwareInterfaces = 0;
};

// The keyboard goes last, so the firmware's interfaces keep their own indexes: with two of them
// the keyboard is number 2.
hid::SimulatedDescriptor DescriptorOf(const sim::KeypadUnit& unit) {
  const auto id = unit.Identity();
  hid::SimulatedDescriptor d{id.VendorId, id.ProductId, id.SerialNumber, id.ProductName, {}};
  for (const auto& i : id.Interfaces) d.interfaces.push_back({i.UsagePage, i.Usage});
  // Like the real keypads, an application also shows a boot keyboard
  // collection (usage page 1, usage 6); the host types through it, we never
  // write to it.
  if (unit.InApplication()) d.interfaces.push_back({0x0001, 0x0006});
  return d;
}

// Both fields change together, because OnOutputReport() checks indexes of the described interfaces
// against the count. Once the callbacks are set, the caller holds state.mu.
void Redescribe(LinkState& state, const sim::KeypadUnit& unit) {
  state.descriptor = DescriptorOf(unit);
  state.firmwareInterfaces = unit.Identity().Interfaces.size();
}

// CBOR as the device holds it, as JSON (byte strings as Base64).
Json ToJson(const sim::CborValue& v) {
  using Kind = sim::CborValue::Kind;
  switch (v.kind) {
    case Kind::UInt:
      return v.uint;
    case Kind::NInt:
      return v.nint;
    case Kind::Bool:
      return v.boolean;
    case Kind::Null:
      return nullptr;
    case Kind::Text:
      return v.text;
    case Kind::Bytes:
      return base64::Encode(v.bytes);
    case Kind::Array: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(ToJson(item));
      return out;
    }
    case Kind::Map: {
      Json out = Json::object();
      for (const auto& [key, value] : v.entries) out[key] = ToJson(value);
      return out;
    }
  }
  return nullptr;
}

Json InjectLogJson(const std::vector<std::pair<std::uint8_t, Bytes>>& log, const std::vector<double>& atMs) {
  Json out = Json::array();
  for (std::size_t i = 0; i < log.size(); ++i) {
    out.push_back({{"reportId", log[i].first}, {"bytes", base64::Encode(log[i].second)}});
    if (i < atMs.size()) out.back()["atMs"] = atMs[i];
  }
  return out;
}

// What the application area holds, from the image's own blocks.
Json FlashJson(sim::KeypadUnit& unit) {
  Json out = {{"valid", unit.Flash().AppValid()},
              {"applicationBoots", unit.ApplicationBoots},
              {"bootloaderBoots", unit.BootloaderBoots}};
  const auto model = unit.Flash().AppModel();
  const auto version = unit.Flash().AppVersion();
  // A missing model or version shows as null, so the keys are there for an empty flash too.
  out["productId"] = model ? Json(model->ProductId) : Json(nullptr);
  out["name"] = model ? Json(model->Name) : Json(nullptr);
  out["version"] = version ? Json(version->ToString()) : Json(nullptr);
  return out;
}

// Screen() hands out the decoder's pixels as they are, so their layout has to match the size
// callers are told.
static_assert(ScreenDecoder::kWidth == kScreenWidth && ScreenDecoder::kHeight == kScreenHeight);

Json ScreenJson(const ScreenDecoder& d) {
  Json errors = Json::object();
  // Counts on the Error values running from 0 without gaps up to kErrorKinds - 1; a new kind needs
  // the constant raised and a case in Name().
  for (std::size_t i = 0; i < ScreenDecoder::kErrorKinds; ++i) {
    const auto e = static_cast<ScreenDecoder::Error>(i);
    errors[ScreenDecoder::Name(e)] = d.Errors(e);
  }
  return {{"packets", d.Packets()}, {"bands", d.Bands()}, {"errors", errors}};
}

// Which simulator runs the application, for the control surface.
enum class Family { KivoV3, Orlo, KivoV2 };

// A keypad unit (application or bootloader, whichever runs) on the bus. The
// unit lives on the simulator thread: built there, fed there by posts, and
// its callbacks reach the backend's link under the shared lock. The identity
// changes when the unit reboots into its other role, which the backend reads
// after each presence change.
class KeypadUnitModel final : public DemoKeypad {
 public:
  // Returns once the unit is built and described, so Describe() is right from the start. Waiting
  // here means it must not run on the simulator thread, which would then never reach the posted
  // task.
  KeypadUnitModel(Family family, std::function<std::shared_ptr<sim::KeypadUnit>(async::Executor&)> make)
      : ex_(SimulatorThread::Instance().Executor()), family_(family) {
    std::promise<void> built;
    ex_.Post([&] {
      unit_ = make(ex_);
      Redescribe(*state_, *unit_);
      unit_->OnInputReport = [state = state_](std::size_t iface, ByteSpan report) {
        std::lock_guard lock(state->mu);
        if (state->link) state->link->SubmitInputReport(iface, report);
      };
      // A weak pointer, since the unit owns this callback and a shared one would make the unit
      // keep itself alive.
      unit_->OnPresenceChanged = [state = state_, unit = std::weak_ptr<sim::KeypadUnit>(unit_)](bool present) {
        std::lock_guard lock(state->mu);
        // The new description is in place before SetPresent(), because the link reads it back
        // during that call. When the unit leaves the bus, the last description stays.
        if (auto u = unit.lock(); u && present) Redescribe(*state, *u);
        if (state->link) state->link->SetPresent(present);
      };
      built.set_value();
    });
    built.get_future().wait();
  }

  ~KeypadUnitModel() override {
    // The callbacks are cleared on the thread that fires them. Output reports posted earlier carry
    // their own reference to the unit, so they can still run.
    ex_.Post([unit = std::move(unit_)] {
      unit->OnInputReport = nullptr;
      unit->OnPresenceChanged = nullptr;
    });
  }

  hid::SimulatedDescriptor Describe() const override {
    std::lock_guard lock(state_->mu);
    return state_->descriptor;
  }
  void Attach(hid::SimulatedDeviceLink* link) override {
    std::lock_guard lock(state_->mu);
    state_->link = link;
  }
  // The callbacks use the link under this same lock, so once this returns no other thread is still
  // inside a call on the old link.
  void Detach() override {
    std::lock_guard lock(state_->mu);
    state_->link = nullptr;
  }
  void OnOutputReport(std::size_t interfaceIndex, ByteSpan report) override {
    {
      std::lock_guard lock(state_->mu);
      if (interfaceIndex >= state_->firmwareInterfaces) return;  // the keyboard collection takes no reports
    }
    // The report is copied, and the unit and screen are shared into the task, as it may run after
    // this call has returned or the model is gone.
    ex_.Post([unit = unit_, screen = screen_, interfaceIndex, copy = Bytes(report.begin(), report.end())] {
      if (!unit->Present()) return;
      unit->OnOutputReport(interfaceIndex, copy);
      // The unit comes first, so the decoder judges the report by the stream state the unit has
      // after handling it.
      TakeScreenReport(*unit, *screen, interfaceIndex, copy);
    });
  }

  Json State() override {
    // Everything is read in one task, so no report is handled between two parts of the snapshot.
    return OnSimulator([this] {
      Json out = {{"role", !unit_->Present()       ? "off"
                           : unit_->InBootloader() ? "bootloader"
                                                   : "application"},
                  {"productId", unit_->Present() ? unit_->Identity().ProductId : 0},
                  {"flash", FlashJson(*unit_)}};
      // In the bootloader both V3() and V2() are null, and the application's keys are left out.
      if (auto* v3 = V3()) {
        const auto& macros = v3->Macros();
        out["workingConfig"] = ToJson(v3->WorkingConfig());
        out["storedConfig"] = ToJson(v3->StoredConfig());
        out["macros"] = Json::array();
        for (const auto& slot : macros) out["macros"].push_back(slot);
        out["lastLedFrame"] = base64::Encode(v3->LastLedFrame());
        out["injectLog"] = InjectLogJson(v3->InjectLog(), v3->InjectTimesMs());
        // Orlo runs on the same simulator class, so the family decides whether there is a screen.
        if (family_ == Family::KivoV3) out["screen"] = ScreenJson(screen_->decoder);
      } else if (auto* v2 = V2()) {
        out["workingConfig"] = ToJson(v2->WorkingConfig());
        out["storedConfig"] = ToJson(v2->StoredConfig());
        out["macros"] = Json::array();
        for (int slot = 0; slot < sim::KivoV2Simulator::kMacroSlots; ++slot) out["macros"].push_back(v2->Macro(slot));
        out["lastLedFrame"] = base64::Encode(v2->LastLedFrame());
        out["injectLog"] = InjectLogJson(v2->InjectLog(), v2->InjectTimesMs());
      }
      return out;
    });
  }

  Bytes Screen() override {
    if (family_ != Family::KivoV3) throw DemoError("this keypad has no screen");
    return OnSimulator([this] { return screen_->decoder.Pixels(); });
  }

  // Travel has a different scale per simulator, 0..100 on the V3 class and 0..200 on the V2, and
  // is passed on unconverted. A V2 numbers its side keys after its Hall keys: with 3 Hall keys and
  // 1 side key, key 3 is side key 0 and key 4 is refused. A side key is just up or down, so a
  // travel of 1 already presses it.
  void SetKeyTravel(int key, int travel) override {
    OnSimulator([&] {
      if (auto* v3 = V3()) {
        if (key < 0 || key >= v3->KeyCount()) throw DemoError("no key " + std::to_string(key));
        if (travel < 0 || travel > 100) throw DemoError("travel is 0..100");
        v3->SetKeyTravel(key, travel);
      } else if (auto* v2 = V2()) {
        if (travel < 0 || travel > 200) throw DemoError("travel is 0..200");
        if (key >= 0 && key < v2->HallKeys()) {
          v2->SetKeyTravel(key, static_cast<std::uint8_t>(travel));
        } else if (key >= v2->HallKeys() && key < v2->HallKeys() + v2->SideKeys()) {
          v2->SetSideKey(key - v2->HallKeys(), travel > 0);
        } else {
          throw DemoError("no key " + std::to_string(key));
        }
      } else {
        throw NotInApplication();
      }
      return 0;
    });
  }

  void TurnEncoder(int steps) override {
    OnSimulator([&] {
      EncoderOwner().TurnEncoder(steps);
      return 0;
    });
  }

  void SetEncoderButton(bool pressed) override {
    OnSimulator([&] {
      EncoderOwner().SetEncoderButton(pressed);
      return 0;
    });
  }

  void PowerOff() override {
    OnSimulator([this] {
      unit_->PowerOff();
      return 0;
    });
  }

 private:
  // Shared with the posted output tasks, which may outlive the model. It needs no lock because
  // they and the OnSimulator() tasks run on one thread.
  struct ScreenState {
    ScreenDecoder decoder;
    bool on = false;  // the firmware's screen stream, as last seen
  };

  // Screen bands land in the framebuffer only while the firmware has the
  // screen stream on, as on the device; each start or stop begins a new
  // numbering. LED frames share the stream interface and are not ours.
  static void TakeScreenReport(sim::KeypadUnit& unit, ScreenState& screen, std::size_t interfaceIndex,
                               ByteSpan report) {
    // A bootloader or another firmware counts as stream off, so a reboot also ends the numbering
    // at the next report.
    auto* app = unit.InApplication() ? dynamic_cast<sim::V3OnUnit*>(unit.Firmware()) : nullptr;
    const bool on = app != nullptr && app->Simulator().ScreenStreamOn();
    // Checked before the interface filter below, so a report on the command interface can already
    // reveal a start or stop.
    if (on != screen.on) screen.decoder.Restart();
    screen.on = on;
    if (!on || interfaceIndex != 1) return;
    // A report of 1025 bytes has one byte in front of the packet and loses it here; one of 1024
    // passes as it is. Anything longer still fails the decoder's length check.
    const ByteSpan packet = report.size() > ScreenDecoder::kPacketSize ? report.subspan(1) : report;
    if (!packet.empty() && packet[0] == kLedPacketMagic) return;
    screen.decoder.Take(packet);
  }
  static constexpr std::uint8_t kLedPacketMagic = 0x4C;

  static DemoError NotInApplication() { return DemoError("the keypad is not running its application"); }

  // V3OnUnit wraps both the V3 and the Orlo, so this is set for either. Null means another
  // firmware or no running application. Use the pointer on the simulator thread and within one
  // task, since the unit can change its role between tasks.
  sim::KivoV3Simulator* V3() const {
    auto* app = unit_->InApplication() ? dynamic_cast<sim::V3OnUnit*>(unit_->Firmware()) : nullptr;
    return app != nullptr ? &app->Simulator() : nullptr;
  }
  sim::KivoV2Simulator* V2() const {
    return unit_->InApplication() ? dynamic_cast<sim::KivoV2Simulator*>(unit_->Firmware()) : nullptr;
  }
  sim::KivoV3Simulator& EncoderOwner() const {
    if (family_ != Family::KivoV3) throw DemoError("this keypad has no encoder");
    auto* v3 = V3();
    if (v3 == nullptr) throw NotInApplication();
    return *v3;
  }

  // Runs `fn` on the simulator thread and hands back its result or error. The
  // error crosses as text and is thrown anew here: an exception object held by
  // both threads is freed by whichever lets go last, through a reference count
  // inside libstdc++ that ThreadSanitizer cannot see.
  template <class Fn>
  std::invoke_result_t<Fn> OnSimulator(Fn fn) {
    using R = std::invoke_result_t<Fn>;
    struct Failure {
      bool demo = false;
      std::string text;
    };
    // Written by the task before its future becomes ready and read after get(), which is what
    // orders the two threads; no lock is needed.
    auto failure = std::make_shared<std::optional<Failure>>();
    auto task = std::make_shared<std::packaged_task<R()>>([fn = std::move(fn), failure]() mutable -> R {
      try {
        return fn();
      } catch (const DemoError& e) {
        *failure = Failure{true, e.what()};
      } catch (const std::exception& e) {
        *failure = Failure{false, e.what()};
      }
      // After a failure the future still needs a value. The caller never sees this one, because
      // ThrowIfFailed() throws before the return; R has to be default constructible for it.
      if constexpr (!std::is_void_v<R>) return R{};
    });
    // The caller blocks below until the task has run, so calling this from the simulator thread
    // would wait for itself.
    auto result = task->get_future();
    ex_.Post([task] { (*task)(); });
    if constexpr (std::is_void_v<R>) {
      result.get();
      ThrowIfFailed(*failure);
    } else {
      R value = result.get();
      ThrowIfFailed(*failure);
      return value;
    }
  }
  // A template because Failure is local to OnSimulator() and each instantiation has its own. A
  // DemoError stays one on this side; another standard exception becomes a runtime_error with the
  // same text.
  template <class F>
  static void ThrowIfFailed(const std::optional<F>& failure) {
    if (!failure) return;
    if (failure->demo) throw DemoError(failure->text);
    throw std::runtime_error(failure->text);
  }

  async::AsioExecutor& ex_;
  Family family_;
  std::shared_ptr<LinkState> state_ = std::make_shared<LinkState>();
  std::shared_ptr<ScreenState> screen_ = std::make_shared<ScreenState>();  // the simulator thread's
  std::shared_ptr<sim::KeypadUnit> unit_;
};

// "1.2.3" as the version block of a flashed image carries it.
std::optional<device::FirmwareVersion> ParseVersion(const std::string& text) {
  unsigned major = 0, minor = 0, patch = 0;
  // For 1.2 sscanf finds two numbers, which gives no version; 1.2.256 has three, but the last
  // doesn't fit a byte.
  if (std::sscanf(text.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3 || major > 255 || minor > 255 || patch > 255) {
    return std::nullopt;
  }
  return device::FirmwareVersion{static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor),
                                 static_cast<std::uint8_t>(patch)};
}

}  // namespace

std::shared_ptr<DemoKeypad> MakeKivoV2Model(V2Demo model, const std::string& serialNumber) {
  return std::make_shared<KeypadUnitModel>(Family::KivoV2, [model, serialNumber](async::Executor& ex) {
    sim::UnitConfig config;
    config.SerialNumber = serialNumber;
    config.Bootloader = sim::BootloaderKind::Halvik;
    device::TestImageSpec image;
    image.Version = {1, 2, 3};
    sim::V2Model v2 = sim::V2Model::KivoV2;
    switch (model) {
      case V2Demo::KivoV2:
        config.BootloaderProductId = 0xF003;
        image.ProductId = 0xF004;
        image.ModelName = "Kivo V2";
        break;
      case V2Demo::KivoV2SeGen1:
        v2 = sim::V2Model::KivoV2SeGen1;
        config.BootloaderProductId = 0xF005;
        image.ProductId = 0xF006;
        image.ModelName = "Kivo V2 SE";
        break;
      case V2Demo::KivoV2SeGen2:
        v2 = sim::V2Model::KivoV2SeGen2;
        config.BootloaderProductId = 0xF007;
        image.ProductId = 0xF008;
        image.ModelName = "Kivo V2 SE";
        break;
    }
    auto unit = std::make_shared<sim::KeypadUnit>(ex, std::move(config), sim::KivoV2Simulator::Factory(v2));
    // Flashed before power-on, so the unit starts in its application; without a valid image it
    // would come up in the bootloader.
    unit->InstallApplication(device::BuildTestImageBin(image));
    unit->PowerOn();
    return unit;
  });
}

std::shared_ptr<DemoKeypad> MakeKivoV3Model(sim::SimModel model, const sim::SimOptions& options) {
  const Family family = model == sim::SimModel::KivoV3 ? Family::KivoV3 : Family::Orlo;
  return std::make_shared<KeypadUnitModel>(family, [model, options](async::Executor& ex) {
    const bool v3 = model == sim::SimModel::KivoV3;
    sim::UnitConfig config;
    config.SerialNumber = options.SerialNumber;
    config.Bootloader = sim::BootloaderKind::Halvik;
    config.BootloaderProductId = v3 ? 0xF00B : 0xF009;
    // Text that doesn't parse leaves the bootloader version unset, while the firmware version
    // below falls back to 1.2.3.
    config.BootloaderVersion = ParseVersion(options.BootloaderVersion);
    device::TestImageSpec image;
    image.ProductId = v3 ? sim::kKivoV3ProductId : sim::kOrloProductId;
    image.ModelName = v3 ? "Kivo V3" : "Orlo";
    image.Version = ParseVersion(options.FirmwareVersion).value_or(device::FirmwareVersion{1, 2, 3});
    auto unit = std::make_shared<sim::KeypadUnit>(ex, std::move(config), sim::V3OnUnit::Factory(model, options));
    unit->InstallApplication(device::BuildTestImageBin(image));
    unit->PowerOn();
    return unit;
  });
}

std::shared_ptr<DemoKeypad> MakeBootloaderModel(BootloaderDemo kind, const std::string& serialNumber) {
  struct Kind {
    Family family;
    sim::BootloaderKind bootloader;
    std::uint16_t productId;
    const char* serialSuffix;
    std::function<sim::KeypadUnit::AppFactory(const std::string& serial)> app;
  };
  // The V3 simulator gets the serial number through its options, so it is handed the same one as
  // the unit; the V2 factory takes none.
  auto v3 = [](sim::SimModel m) {
    return [m](const std::string& serial) {
      sim::SimOptions options;
      options.SerialNumber = serial;
      return sim::V3OnUnit::Factory(m, options);
    };
  };
  auto v2 = [](sim::V2Model m) { return [m](const std::string&) { return sim::KivoV2Simulator::Factory(m); }; };
  const Kind k = [&]() -> Kind {
    switch (kind) {
      case BootloaderDemo::KivoV3:
        return {Family::KivoV3, sim::BootloaderKind::Halvik, 0xF00B, "", v3(sim::SimModel::KivoV3)};
      case BootloaderDemo::Orlo:
        return {Family::Orlo, sim::BootloaderKind::Halvik, 0xF009, "", v3(sim::SimModel::Orlo)};
      case BootloaderDemo::KivoV2:
        return {Family::KivoV2, sim::BootloaderKind::Halvik, 0xF003, "", v2(sim::V2Model::KivoV2)};
      case BootloaderDemo::KivoV2SeGen1:
        return {Family::KivoV2, sim::BootloaderKind::Halvik, 0xF005, "", v2(sim::V2Model::KivoV2SeGen1)};
      case BootloaderDemo::KivoV2SeGen2:
        return {Family::KivoV2, sim::BootloaderKind::Halvik, 0xF007, "", v2(sim::V2Model::KivoV2SeGen2)};
      case BootloaderDemo::LegacyKivoV3:
        // This bootloader and the legacy Orlo's share product id 0xFA00, and the suffix tells them
        // apart. Serial number T1 becomes T1-FB02 here and T1-FB01 for the Orlo; that longer one
        // is what the bus lists and looks up.
        return {Family::KivoV3, sim::BootloaderKind::HalvikLegacy, 0xFA00, "-FB02", v3(sim::SimModel::KivoV3)};
      case BootloaderDemo::LegacyOrlo:
        return {Family::Orlo, sim::BootloaderKind::HalvikLegacy, 0xFA00, "-FB01", v3(sim::SimModel::Orlo)};
      case BootloaderDemo::LegacyKivoV2:
        return {Family::KivoV2, sim::BootloaderKind::HidIap, 0xFE08, "", v2(sim::V2Model::KivoV2)};
    }
    throw DemoError("unknown bootloader kind");
  }();
  const std::string serial = serialNumber + k.serialSuffix;
  return std::make_shared<KeypadUnitModel>(k.family, [k, serial](async::Executor& ex) {
    sim::UnitConfig config;
    config.SerialNumber = serial;
    config.Bootloader = k.bootloader;
    config.BootloaderProductId = k.productId;
    auto unit = std::make_shared<sim::KeypadUnit>(ex, std::move(config), k.app(serial));
    unit->PowerOn();  // nothing valid in flash: the bootloader comes up
    return unit;
  });
}

// Refuses bad input with a DemoError before building anything. The size is that of the image
// itself, also when hex asks for its text form.
Bytes DemoFirmwareImage(std::uint16_t productId, const std::string& name, const std::string& version, std::size_t size,
                        bool hex) {
  constexpr std::size_t kMaxSize = std::size_t{1024} * 1024;
  const auto v = ParseVersion(version);
  if (!v) throw DemoError("version is major.minor.patch, each 0..255");
  if (size < device::kTestImageVersionBlockOffset + 16 || size > kMaxSize)
    throw DemoError("size is " + std::to_string(device::kTestImageVersionBlockOffset + 16) + ".." +
                    std::to_string(kMaxSize) + " bytes");
  if (name.size() > 24) throw DemoError("name is at most 24 bytes");
  device::TestImageSpec spec;
  spec.ProductId = productId;
  spec.ModelName = name;
  spec.Version = *v;
  spec.Size = size;
  // The same product and version give the same seed: 0xF004 with 1.2.3 gives 61444 + 100 + 20 + 3
  // = 61567.
  spec.Seed = productId + v->Major * 100u + v->Minor * 10u + v->Patch;
  if (!hex) return device::BuildTestImageBin(spec);
  const std::string text = device::BuildTestImageHex(spec);
  return Bytes(text.begin(), text.end());
}

}  // namespace veltrix::demo
