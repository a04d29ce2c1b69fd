// Operations compiled only into the test build of the module, to exercise the
// C ABI: timers, bridge calls, errors, synchronous calls during a wait, and
// simulated keypad units (application plus bootloader) on a JS-visible bus.
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "../src/js_bridge_channel.hpp"
#include "../src/js_executor.hpp"
#include "../src/wasm_module.hpp"
#include "veltrix/async/delay.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/exports/arguments.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/kivo_v3/config.hpp"
#include "veltrix/sim/kivo_v2_simulator.hpp"
#include "veltrix/sim/unit_host_bridge.hpp"
#include "veltrix/sim/v3_on_unit.hpp"
#include "veltrix/testing/test_images.hpp"

namespace veltrix::wasm {

namespace {
int g_counter = 0;

// Simulated keypad units inside the module, behind a "veltrix_bridge" that
// the JS test builds from the TestSim operations: the device layer's bridge
// calls leave wasm, cross JS and come back here, as they do in the page. The
// units run on the JS timers in real time, so their delays are kept short.
sim::UnitHostBridge& SimBus() {
  static sim::UnitHostBridge bus;
  return bus;
}
std::vector<std::shared_ptr<sim::KeypadUnit>> g_units;

sim::KeypadUnit& UnitAt(const exports::Args& args) {
  const auto index = exports::ArgIntInRange(args, 0, "index", 0, static_cast<std::int64_t>(g_units.size()) - 1);
  return *g_units[static_cast<std::size_t>(index)];
}

device::FirmwareVersion ParseVersion(const std::string& text) {
  unsigned major = 0, minor = 0, patch = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3 || major > 255 || minor > 255 ||
      patch > 255) {
    throw exports::ArgumentError("version must be major.minor.patch: " + text);
  }
  return {static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(patch)};
}

Json ParseOptions(const exports::Args& args, std::size_t index) {
  const std::string text = exports::ArgString(args, index, "optionsJson");
  if (text.empty()) return Json::object();
  Json options = Json::parse(text, nullptr, false);
  if (!options.is_object()) throw exports::ArgumentError("optionsJson must be a JSON object");
  return options;
}

struct ModelInfo {
  std::uint16_t ApplicationProductId;
  std::uint16_t BootloaderProductId;
  const char* ImageName;
  const char* FactoryVersion;
  sim::KeypadUnit::AppFactory Factory;
};

ModelInfo ModelOf(const std::string& model) {
  using sim::V2Model;
  sim::SimOptions v3;
  v3.StagingEraseDuration = std::chrono::milliseconds(20);
  if (model == "v3") return {0xF00C, 0xF00B, "Kivo V3", "1.0.7", sim::V3OnUnit::Factory(sim::SimModel::KivoV3, v3)};
  if (model == "orlo") return {0xF00A, 0xF009, "Orlo", "1.0.7", sim::V3OnUnit::Factory(sim::SimModel::Orlo, v3)};
  if (model == "v2") return {0xF004, 0xF003, "Kivo V2", "1.2.3", sim::KivoV2Simulator::Factory(V2Model::KivoV2)};
  if (model == "v2-se-gen2") {
    return {0xF008, 0xF007, "Kivo V2 SE", "1.2.3", sim::KivoV2Simulator::Factory(V2Model::KivoV2SeGen2)};
  }
  throw exports::ArgumentError("model must be v3, orlo, v2 or v2-se-gen2: " + model);
}

// The image the simulators take: HEX text (or a flat binary) of a test
// firmware carrying its product id, model name and version.
device::TestImageSpec ImageSpec(std::uint16_t productId, std::string name, device::FirmwareVersion version,
                                const Json& options) {
  device::TestImageSpec s =
      device_testing::TestImage(productId, std::move(name), version, options.value("size", std::size_t{6000}));
  s.BaseAddress = device::kDefaultAppAddress + options.value("addressOffset", std::uint32_t{0});
  return s;
}

// A device error thrown two coroutine frames below the one that catches it,
// as a refused command travels up through a client and an operation.
async::Task<int> Refused(int i) {
  if (i >= 0) throw std::runtime_error("refused " + std::to_string(i));
  co_return i;
}
async::Task<int> Forwarded(int i) { co_return co_await Refused(i) + 1; }
async::Task<int> Caught(int i) {
  try {
    co_return co_await Forwarded(i);
  } catch (const std::runtime_error&) {
    co_return -1;
  }
}

// The unit's state as the test sees it from outside the device layer.
Json UnitState(sim::KeypadUnit& unit) {
  const auto version = unit.Flash().AppVersion();
  return Json{{"role", unit.InApplication()  ? "application"
                       : unit.InBootloader() ? "bootloader"
                                             : "off"},
              {"productId", unit.Present() ? unit.Identity().ProductId : 0},
              {"stableId", unit.Present() ? unit.StableId() : ""},
              {"flashedVersion", version ? Json(version->ToString()) : Json()},
              {"appValid", unit.Flash().AppValid()},
              {"applicationBoots", unit.ApplicationBoots},
              {"bootloaderBoots", unit.BootloaderBoots}};
}
}  // namespace

void RegisterTestOperations(exports::OperationTable& t) {
  using exports::Args;
  t.AddAsync("TestExports", "DelayAsync", [](const Args& args) -> async::Task<Json> {
    const auto ms = exports::ArgInt(args, 0, "ms");
    co_await async::Delay(JsExecutor::Instance(), std::chrono::milliseconds(ms));
    ++g_counter;
    co_return Json(ms);
  });
  t.AddSync("TestExports", "Counter", [](const Args&) { return Json(g_counter); });
  t.AddAsync("TestExports", "BridgeAsync", [](const Args& args) -> async::Task<Json> {
    const auto fn = exports::ArgString(args, 0, "fn");
    Json rest = Json::array();
    for (std::size_t i = 1; i < args.size(); ++i) rest.push_back(args[i]);
    co_return co_await JsBridgeChannel::Instance().Call(fn, rest);
  });
  t.AddAsync("TestExports", "FailAsync", [](const Args& args) -> async::Task<Json> {
    co_await async::Delay(JsExecutor::Instance(), std::chrono::milliseconds(1));
    throw std::runtime_error(exports::ArgString(args, 0, "message"));
  });
  t.AddAsync("TestExports", "RangeAsync", [](const Args& args) -> async::Task<Json> {
    co_return Json(exports::ArgIntInRange(args, 0, "macroIndex", 0, 255));
  });

  // Attach(model, optionsJson) puts a powered-on unit on the bus and returns
  // {index, stableId}. Options: serial; firmware (the flashed application's version,
  // null for an empty flash that boots the bootloader); bootloader ("halvik",
  // "halvik-legacy", "hid-iap"); bootloaderProductId; bootloaderVersion (null:
  // the bootloader reports none, the legacy ones' default); reenumerateMs; bootloaderLatencyMs; appSize.
  t.AddSync("TestSim", "Attach", [](const Args& args) {
    const ModelInfo model = ModelOf(exports::ArgString(args, 0, "model"));
    const Json options = ParseOptions(args, 1);
    sim::UnitConfig c;
    c.SerialNumber = options.value("serial", "WASM" + std::to_string(g_units.size() + 1));
    const std::string kind = options.value("bootloader", "halvik");
    if (kind == "halvik") {
      c.Bootloader = sim::BootloaderKind::Halvik;
      c.BootloaderProductId = model.BootloaderProductId;
    } else if (kind == "halvik-legacy") {
      c.Bootloader = sim::BootloaderKind::HalvikLegacy;
      c.BootloaderProductId = 0xFA00;
      c.BootloaderVersion.reset();
    } else if (kind == "hid-iap") {
      c.Bootloader = sim::BootloaderKind::HidIap;
      c.BootloaderProductId = 0xFE08;
      c.AppSize = 0x10000;
      c.BootloaderVersion.reset();
    } else {
      throw exports::ArgumentError("bootloader must be halvik, halvik-legacy or hid-iap: " + kind);
    }
    c.BootloaderProductId = options.value("bootloaderProductId", c.BootloaderProductId);
    if (options.contains("bootloaderVersion")) {
      const Json& v = options["bootloaderVersion"];
      c.BootloaderVersion = v.is_null() ? std::nullopt : std::optional(ParseVersion(v.get<std::string>()));
    }
    c.AppSize = options.value("appSize", c.AppSize);
    c.ReenumerateDelay = std::chrono::milliseconds(options.value("reenumerateMs", 20));
    c.BootloaderLatency = std::chrono::milliseconds(options.value("bootloaderLatencyMs", 1));

    auto unit = std::make_shared<sim::KeypadUnit>(JsExecutor::Instance(), c, model.Factory);
    const Json firmware = options.contains("firmware") ? options["firmware"] : Json(model.FactoryVersion);
    if (!firmware.is_null()) {
      unit->InstallApplication(device::BuildTestImageBin(ImageSpec(
          model.ApplicationProductId, model.ImageName, ParseVersion(firmware.get<std::string>()), Json::object())));
    }
    SimBus().Attach(unit);
    SimBus().register_global_read_handler([](std::int32_t h, std::string b64) { OnReportReceived(h, b64); });
    unit->PowerOn();
    g_units.push_back(std::move(unit));
    return Json{{"index", g_units.size() - 1}, {"stableId", g_units.back()->StableId()}};
  });
  t.AddSync("TestSim", "UnitState", [](const Args& args) { return UnitState(UnitAt(args)); });
  t.AddSync("TestSim", "StoredImageSize", [](const Args& args) {
    auto* app = dynamic_cast<sim::V3OnUnit*>(UnitAt(args).Firmware());
    if (!app) throw std::runtime_error("the unit is not running a V3 application");
    return Json(app->Simulator().StoredImage().size());
  });
  // FirmwareImage(productId, modelName, version, optionsJson) -> base64 of the
  // image file. Options: format ("hex", default, or "bin"); size;
  // addressOffset (added to the application address the image is built for).
  t.AddSync("TestSim", "FirmwareImage", [](const Args& args) {
    const auto productId = static_cast<std::uint16_t>(exports::ArgIntInRange(args, 0, "productId", 0, 0xFFFF));
    const Json options = ParseOptions(args, 3);
    const auto spec = ImageSpec(productId, exports::ArgString(args, 1, "modelName"),
                                ParseVersion(exports::ArgString(args, 2, "version")), options);
    if (options.value("format", "hex") == "bin") return Json(base64::Encode(device::BuildTestImageBin(spec)));
    const std::string hex = device::BuildTestImageHex(spec);
    return Json(base64::Encode(Bytes(hex.begin(), hex.end())));
  });

  // Workloads for the exception-handling benchmark (bench/wasm_eh).
  // ConfigCodec(configJson, n): n times JSON -> configuration -> CBOR ->
  // configuration -> JSON text, the way a configuration travels between the
  // page and a keypad; returns the bytes produced, so nothing is optimised away.
  t.AddSync("TestBench", "ConfigCodec", [](const Args& args) {
    const std::string text = exports::ArgString(args, 0, "configJson");
    const auto n = exports::ArgIntInRange(args, 1, "n", 0, 1'000'000);
    std::size_t produced = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto config = Json::parse(text).get<kivo_v3::KivoV3DeviceConfig>();
      const Bytes cbor = config.Encode();
      produced += cbor.size() + Json(kivo_v3::KivoV3DeviceConfig::Parse(cbor)).dump().size();
    }
    return Json(produced);
  });
  // ThrowCatch(n): n errors thrown and caught across coroutine frames; returns how many were caught.
  t.AddSync("TestBench", "ThrowCatch", [](const Args& args) {
    const auto n = exports::ArgIntInRange(args, 0, "n", 0, 1'000'000);
    std::int64_t caught = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      async::Spawn(Caught(static_cast<int>(i)), std::function<void(async::Outcome<int>)>([&caught](auto o) {
                     if (o.Ok() && o.Get() == -1) ++caught;
                   }));
    }
    return Json(caught);
  });

  t.AddAsync("TestSim", "get_hid_devices",
             [](const Args&) -> async::Task<Json> { co_return Json(co_await SimBus().get_hid_devices()); });
  t.AddAsync("TestSim", "request_hid_device", [](const Args& args) -> async::Task<Json> {
    const auto picked = co_await SimBus().request_hid_device(exports::ArgString(args, 0, "filtersJson"));
    co_return picked ? Json(*picked) : Json();
  });
  t.AddAsync("TestSim", "open_hid_session", [](const Args& args) -> async::Task<Json> {
    co_return Json(co_await SimBus().open_hid_session(exports::ArgString(args, 0, "stableId")));
  });
  t.AddAsync("TestSim", "close_hid_session", [](const Args& args) -> async::Task<Json> {
    co_await SimBus().close_hid_session(static_cast<std::int32_t>(exports::ArgInt(args, 0, "handle")));
    co_return Json();
  });
  t.AddAsync("TestSim", "write_hid_report", [](const Args& args) -> async::Task<Json> {
    co_await SimBus().write_hid_report(static_cast<std::int32_t>(exports::ArgInt(args, 0, "handle")),
                                       exports::ArgString(args, 1, "base64Bytes"));
    co_return Json();
  });
}

}  // namespace veltrix::wasm
