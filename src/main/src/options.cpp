/*
 * Turns command-line arguments into an Options record and builds the device backend that record
 * asks for. ParseOptions fills demoModels only when a demo flag is present, and MakeBackend
 * branches on that: unset means real devices through hidapi, set means a simulated bus, even when
 * the list is empty. Names in the list are looked up in the DemoModels table, whose factories
 * build a new device on each call. DemoModelsText reads the same table, so the error for an
 * unknown name matches what can be built.
 */
#include "veltrix/host/options.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "veltrix/demo/keypad_models.hpp"
#include "veltrix/hid/echo_model.hpp"
#include "veltrix/hid/hid_service.hpp"
#include "veltrix/hid/hidapi_backend.hpp"
#include "veltrix/hid/simulated_backend.hpp"

namespace veltrix::host {

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {  // the program name counts too
    const std::string_view a = argv[i];
    if (a == "--hidden") o.hidden = true;
    if (a == "--headless") o.headless = true;
    if (a.rfind("--deployment=", 0) == 0) o.deploymentFile = a.substr(13);
    if (a == "--automation") o.automation = true;
    // Bare --demo means one v3. A later demo flag replaces the list from an earlier one.
    if (a == "--demo") o.demoModels = std::vector<std::string>{"v3"};
    // With nothing after the equals sign the list is set but empty, which still selects the
    // simulated bus. Empty items are skipped: v3,,orlo gives v3 and orlo.
    if (a.rfind("--demo=", 0) == 0) {
      std::vector<std::string> models;
      std::string_view rest = a.substr(7);
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto item = rest.substr(0, comma);
        if (!item.empty()) models.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      o.demoModels = std::move(models);
    }
  }
  return o;
}

// The final 0 tells setenv to keep a value the user has already set.
void ApplyWebKitEnvironment() { setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0); }

const std::map<std::string, DemoFactory>& DemoModels() {
  // Each simulated keypad gets its own serial number, so several of one
  // model list as distinct devices.
  static int serial = 0;
  // The returned factory outlives this call, so it copies model. The counter is static, needs no
  // capture and is shared by the factories below.
  auto keypad = [](sim::SimModel model) {
    return [model]() -> std::shared_ptr<hid::SimulatedDeviceModel> {
      sim::SimOptions options;
      char text[16];
      std::snprintf(text, sizeof text, "DEMO%04d", ++serial);
      options.SerialNumber = text;
      return demo::MakeKivoV3Model(model, options);
    };
  };
  auto v2 = [](demo::V2Demo model) {
    return [model]() -> std::shared_ptr<hid::SimulatedDeviceModel> {
      char text[16];
      std::snprintf(text, sizeof text, "DEMO%04d", ++serial);
      return demo::MakeKivoV2Model(model, text);
    };
  };
  // Firmware below the page's minimum: the V3 opens on the upgrade wizard.
  auto oldV3 = [] {
    sim::SimOptions options;
    char text[16];
    std::snprintf(text, sizeof text, "DEMO%04d", ++serial);
    options.SerialNumber = text;
    options.FirmwareVersion = "1.0.6";
    return demo::MakeKivoV3Model(sim::SimModel::KivoV3, options);
  };
  auto bootloader = [](demo::BootloaderDemo kind) {
    return [kind]() -> std::shared_ptr<hid::SimulatedDeviceModel> {
      char text[16];
      std::snprintf(text, sizeof text, "DEMO%04d", ++serial);
      return demo::MakeBootloaderModel(kind, text);
    };
  };
  static const std::map<std::string, DemoFactory> models = {
      {"v3", keypad(sim::SimModel::KivoV3)},
      {"v3-old-fw", oldV3},
      {"bl-v3", bootloader(demo::BootloaderDemo::KivoV3)},
      {"bl-orlo", bootloader(demo::BootloaderDemo::Orlo)},
      {"bl-v2", bootloader(demo::BootloaderDemo::KivoV2)},
      {"bl-v2-se-gen1", bootloader(demo::BootloaderDemo::KivoV2SeGen1)},
      {"bl-v2-se-gen2", bootloader(demo::BootloaderDemo::KivoV2SeGen2)},
      {"bl-legacy-v3", bootloader(demo::BootloaderDemo::LegacyKivoV3)},
      {"bl-legacy-orlo", bootloader(demo::BootloaderDemo::LegacyOrlo)},
      {"bl-legacy-v2", bootloader(demo::BootloaderDemo::LegacyKivoV2)},
      {"orlo", keypad(sim::SimModel::Orlo)},
      {"v2", v2(demo::V2Demo::KivoV2)},
      {"v2-se-gen1", v2(demo::V2Demo::KivoV2SeGen1)},
      {"v2-se-gen2", v2(demo::V2Demo::KivoV2SeGen2)},
      {"echo",
       [] {
         // The serial number is fixed here, so an echo device takes no DEMO number: v3,echo,v2
         // yields DEMO0001, ECHO0001 and DEMO0002.
         auto d = hid::EchoDeviceModel::DefaultDescriptor("ECHO0001");
         d.productName = "Echo test device (not a keypad)";
         return std::make_shared<hid::EchoDeviceModel>(d);
       }},
  };
  return models;
}

std::string DemoModelsText() {
  std::string names;
  // The map iterates in key order, so the names come out sorted whatever their order in the table.
  for (const auto& [name, _] : DemoModels()) names += (names.empty() ? "" : ", ") + name;
  return names;
}

std::shared_ptr<hid::HidBackend> MakeBackend(const Options& options) {
  if (!options.demoModels) {
    try {
      return hid::MakeHidapiBackend();
    } catch (const std::exception&) {
      // Replaces the library's own message with one fixed text for the caller.
      throw std::runtime_error(hid::kInitFailed);
    }
  }
  auto bus = std::make_shared<hid::SimulatedBackend>();
  for (const auto& name : *options.demoModels) {
    auto it = DemoModels().find(name);
    // An unknown name fails the whole call; the bus and the devices already added to it are
    // dropped with the exception.
    if (it == DemoModels().end())
      throw std::runtime_error("demo model `" + name +
                               "` is not available; available demo models: " + DemoModelsText() + "");
    bus->AddDevice(it->second());
  }
  return bus;
}

}  // namespace veltrix::host
