/*
 * Lets simulated keypads be driven by named commands. MakeDemoBus builds the shared bus and plugs
 * in the requested models; RegisterDemoCommands then gives that bus to the handlers, which read
 * their arguments, call the bus or one keypad, and turn the result into a reply. The handlers hold
 * shared pointers to the bus, so it lives as long as any of them does.
 */
#include "veltrix/host/demo_commands.hpp"

#include "veltrix/demo/demo_bus.hpp"
#include "veltrix/host/options.hpp"

namespace veltrix::host {

using ipc::ArgType;
using ipc::Call;

// Models are plugged in list order, and a name given twice is plugged twice.
std::shared_ptr<demo::DemoBus> MakeDemoBus(const std::vector<std::string>& models) {
  auto bus = std::make_shared<demo::DemoBus>(
      std::map<std::string, demo::DemoBus::Factory>(DemoModels().begin(), DemoModels().end()));
  for (const auto& name : models) bus->Plug(name);
  return bus;
}

void RegisterDemoCommands(ipc::Dispatcher& d, const std::shared_ptr<demo::DemoBus>& bus) {
  // Each waits for the simulator thread (a plug-in also builds a firmware
  // image), so they run in a lane of their own.
  auto add = [&](std::string name, std::vector<ipc::ArgSpec> args, ipc::Handler handler) {
    d.Register({std::move(name), ipc::RunsOn::Blocking, std::move(args), "", std::move(handler), "demo"});
  };
  // One argument spec is copied into each command that addresses a keypad, so they agree on its
  // name and type.
  const ipc::ArgSpec serial{"serialNumber", ArgType::String};
  add("demo_plug", {{"model", ArgType::String}},
      [bus](const Call& c) -> ipc::Reply { return bus->Plug(c.String("model")); });
  add("demo_unplug", {serial}, [bus](const Call& c) -> ipc::Reply {
    bus->Unplug(c.String("serialNumber"));
    // A null reply means success with nothing to report; failures have to leave the handler as
    // exceptions.
    return Json(nullptr);
  });
  add("demo_list", {}, [bus](const Call&) -> ipc::Reply { return bus->List(); });
  // The keypad is looked up again on each call, so no handler keeps one across an unplug.
  add("demo_keypad_state", {serial},
      [bus](const Call& c) -> ipc::Reply { return bus->Keypad(c.String("serialNumber"))->State(); });
  add("demo_keypad_screen", {serial},
      [bus](const Call& c) -> ipc::Reply { return bus->Keypad(c.String("serialNumber"))->Screen(); });
  add("demo_set_key_travel", {serial, {"key", ArgType::I32}, {"travel", ArgType::I32}},
      [bus](const Call& c) -> ipc::Reply {
        bus->Keypad(c.String("serialNumber"))->SetKeyTravel(c.I32("key"), c.I32("travel"));
        return Json(nullptr);
      });
  add("demo_turn_encoder", {serial, {"steps", ArgType::I32}}, [bus](const Call& c) -> ipc::Reply {
    bus->Keypad(c.String("serialNumber"))->TurnEncoder(c.I32("steps"));
    return Json(nullptr);
  });
  // Captures no bus: the image is built from the arguments alone, with no keypad plugged in.
  add("demo_firmware_image",
      {{"productId", ArgType::U16},
       {"name", ArgType::String},
       {"version", ArgType::String},
       {"size", ArgType::USize},
       {"hex", ArgType::Bool}},
      [](const Call& c) -> ipc::Reply {
        return demo::DemoFirmwareImage(c.U16("productId"), c.String("name"), c.String("version"), c.USize("size"),
                                       c.Bool("hex"));
      });
  add("demo_set_encoder_button", {serial, {"pressed", ArgType::Bool}}, [bus](const Call& c) -> ipc::Reply {
    bus->Keypad(c.String("serialNumber"))->SetEncoderButton(c.Bool("pressed"));
    return Json(nullptr);
  });
}

}  // namespace veltrix::host
