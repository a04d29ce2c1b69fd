/*
 * Exposes the HID service as named commands. Each registration pairs typed arguments with a
 * handler that unpacks them, calls the service and wraps its result, or null where there is none.
 * Device listing and opening go to the "hid" lane, bulk writes to "hid-stream", and the short
 * session calls run without a lane, so a long stream does not hold up a refresh. The handlers
 * share ownership of the service.
 */
#include "veltrix/host/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace veltrix::host {

using ipc::ArgType;
using ipc::Call;
using ipc::RunsOn;

void RegisterHidCommands(ipc::Dispatcher& d, const std::shared_ptr<hid::HidService>& hid) {
  // Quick commands take a session's or the table's lock for one call. The
  // others may wait for seconds: on the library's context during a refresh
  // stall (lane "hid"), or for a whole batch of stream packets ("hid-stream"; a
  // paced batch sleeps there between its packets).
  auto add = [&](std::string name, RunsOn runsOn, std::string lane, std::vector<ipc::ArgSpec> args,
                 ipc::Handler handler) {
    // Argument specs and handlers must agree: a handler fetches each value by the name and type
    // declared in its spec.
    d.Register({std::move(name), runsOn, std::move(args), "", std::move(handler), std::move(lane)});
  };
  constexpr RunsOn kQuick = RunsOn::Runtime;
  constexpr RunsOn kWaits = RunsOn::Blocking;
  add("hid_list_devices", kWaits, "hid", {}, [hid](const Call&) -> ipc::Reply { return hid->ListDevices(); });
  add("hid_request_device", kWaits, "hid", {{"filtersJson", ArgType::String}}, [hid](const Call& c) -> ipc::Reply {
    const auto filters = c.String("filtersJson");
    // The filters arrive as text inside a string argument, so their nesting has to be checked
    // here, before the service parses them.
    ipc::CheckJsonDepth(filters);
    return hid->RequestDevice(filters);
  });
  add("hid_has_keyboard_collection", kWaits, "hid", {{"vendorId", ArgType::U16}, {"productId", ArgType::U16}},
      [hid](const Call& c) -> ipc::Reply {
        return Json(hid->HasKeyboardCollection(c.U16("vendorId"), c.U16("productId")));
      });
  // The reply is the service's own return value; the session commands below take a handle with
  // every call, and nothing about a session is kept here.
  add("hid_open_session", kWaits, "hid", {{"stableId", ArgType::String}},
      [hid](const Call& c) -> ipc::Reply { return Json(hid->OpenSession(c.String("stableId"))); });
  add("hid_start_input_listener", kQuick, "", {{"sessionHandle", ArgType::I32}}, [hid](const Call& c) -> ipc::Reply {
    hid->StartInputListener(c.I32("sessionHandle"));
    return Json(nullptr);
  });
  add("hid_stop_input_listener", kQuick, "", {{"sessionHandle", ArgType::I32}}, [hid](const Call& c) -> ipc::Reply {
    hid->StopInputListener(c.I32("sessionHandle"));
    return Json(nullptr);
  });
  add("hid_write_report", kQuick, "", {{"sessionHandle", ArgType::I32}, {"base64Bytes", ArgType::String}},
      [hid](const Call& c) -> ipc::Reply {
        // The report is passed on still in base64; decoding is left to the service.
        hid->WriteReport(c.I32("sessionHandle"), c.String("base64Bytes"));
        return Json(nullptr);
      });
  add("hid_close_session", kQuick, "", {{"sessionHandle", ArgType::I32}}, [hid](const Call& c) -> ipc::Reply {
    hid->CloseSession(c.I32("sessionHandle"));
    return Json(nullptr);
  });
  add("hid_open_stream_session", kWaits, "hid", {{"stableId", ArgType::String}},
      [hid](const Call& c) -> ipc::Reply { return Json(hid->OpenStreamSession(c.String("stableId"))); });
  // One call carries a whole batch, with packetSize saying how to cut it up, so the page need not
  // make a round trip per packet.
  add("hid_stream_write_packets", kWaits, "hid-stream",
      {{"sessionHandle", ArgType::I32}, {"base64Bytes", ArgType::String}, {"packetSize", ArgType::USize}},
      [hid](const Call& c) -> ipc::Reply {
        hid->StreamWritePackets(c.I32("sessionHandle"), c.String("base64Bytes"), c.USize("packetSize"));
        return Json(nullptr);
      });
  add("hid_stream_write_paced", kWaits, "hid-stream",
      {{"sessionHandle", ArgType::I32},
       {"base64Bytes", ArgType::String},
       {"headSize", ArgType::USize},
       {"packetSize", ArgType::USize},
       {"spacingUs", ArgType::USize}},
      [hid](const Call& c) -> ipc::Reply {
        // Bounded before the cast: the service refuses anything over its limit anyway.
        const auto spacing = std::min<std::uint64_t>(c.USize("spacingUs"), 10'000'000);
        hid->StreamWritePacketsPaced(c.I32("sessionHandle"), c.String("base64Bytes"), c.USize("headSize"),
                                     c.USize("packetSize"),
                                     std::chrono::microseconds(static_cast<std::int64_t>(spacing)));
        return Json(nullptr);
      });
}

}  // namespace veltrix::host
