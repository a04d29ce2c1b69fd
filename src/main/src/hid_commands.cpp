#include "veltrix/host/commands.hpp"

namespace veltrix::host {

using ipc::ArgType;
using ipc::Call;
using ipc::RunsOn;

void RegisterHidCommands(ipc::Dispatcher& d, std::shared_ptr<hid::HidService> hid) {
  auto add = [&](std::string name, std::vector<ipc::ArgSpec> args, ipc::Handler handler) {
    d.Register({std::move(name), RunsOn::Runtime, std::move(args), "", std::move(handler)});
  };
  add("hid_list_devices", {}, [hid](const Call&) -> ipc::Reply { return hid->ListDevices(); });
  add("hid_request_device", {{"filtersJson", ArgType::String}},
      [hid](const Call& c) -> ipc::Reply { return hid->RequestDevice(c.String("filtersJson")); });
  add("hid_has_keyboard_collection", {{"vendorId", ArgType::U16}, {"productId", ArgType::U16}},
      [hid](const Call& c) -> ipc::Reply {
        return Json(hid->HasKeyboardCollection(c.U16("vendorId"), c.U16("productId")));
      });
  add("hid_open_session", {{"stableId", ArgType::String}},
      [hid](const Call& c) -> ipc::Reply { return Json(hid->OpenSession(c.String("stableId"))); });
  add("hid_start_input_listener", {{"sessionHandle", ArgType::I32}}, [hid](const Call& c) -> ipc::Reply {
    hid->StartInputListener(c.I32("sessionHandle"));
    return Json(nullptr);
  });
  add("hid_stop_input_listener", {{"sessionHandle", ArgType::I32}}, [hid](const Call& c) -> ipc::Reply {
    hid->StopInputListener(c.I32("sessionHandle"));
    return Json(nullptr);
  });
  add("hid_write_report", {{"sessionHandle", ArgType::I32}, {"base64Bytes", ArgType::String}},
      [hid](const Call& c) -> ipc::Reply {
        hid->WriteReport(c.I32("sessionHandle"), c.String("base64Bytes"));
        return Json(nullptr);
      });
  add("hid_close_session", {{"sessionHandle", ArgType::I32}}, [hid](const Call& c) -> ipc::Reply {
    hid->CloseSession(c.I32("sessionHandle"));
    return Json(nullptr);
  });
  add("hid_open_stream_session", {{"stableId", ArgType::String}},
      [hid](const Call& c) -> ipc::Reply { return Json(hid->OpenStreamSession(c.String("stableId"))); });
  add("hid_stream_write_packets",
      {{"sessionHandle", ArgType::I32}, {"base64Bytes", ArgType::String}, {"packetSize", ArgType::USize}},
      [hid](const Call& c) -> ipc::Reply {
        hid->StreamWritePackets(c.I32("sessionHandle"), c.String("base64Bytes"), c.USize("packetSize"));
        return Json(nullptr);
      });
}

}  // namespace veltrix::host
