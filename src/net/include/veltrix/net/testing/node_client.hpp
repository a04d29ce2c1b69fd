// Node 20's built-in WebSocket client as the bridge's peer in tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>

#include "veltrix/common/json.hpp"
#include "veltrix/net/testing/sockets.hpp"

namespace veltrix::net::testing {

// Runs `script` in Node 20 with its built-in WebSocket client; `URL` holds the
// bridge's address. The script prints one JSON line of results.
inline std::future<Json> RunClient(std::uint16_t port, const std::string& script) {
  static std::atomic<int> counter{0};
  const auto path =
      ::testing::TempDir() + "bridge-client-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".mjs";
  std::ofstream(path)
      << "const URL = \"ws://127.0.0.1:" << port << "/\";\n"
      << "const open = (u = URL) => new Promise((ok, fail) => { const w = new WebSocket(u);"
         " w.binaryType = \"arraybuffer\"; const q = []; let wake = null;"
         " w.onmessage = (e) => { q.push(e.data); if (wake) { wake(); wake = null; } };"
         " w.next = async () => { while (!q.length) await new Promise((r) => (wake = r)); return q.shift(); };"
         " w.onopen = () => ok(w); w.onerror = () => fail(new Error(\"no connection\")); });\n"
      << "const main = async () => {\n"
      << script << "\n};\n"
      << "main().then((r) => { console.log(JSON.stringify(r)); process.exit(0); },"
         " (e) => { console.log(JSON.stringify({ error: String(e) })); process.exit(1); });\n";
  return std::async(std::launch::async, [path] {
    const auto r = net::testing::Run("node --no-warnings --experimental-websocket " + path);
    try {
      return Json::parse(r.out);
    } catch (const std::exception&) {
      return Json(r.out);
    }
  });
}

}  // namespace veltrix::net::testing
