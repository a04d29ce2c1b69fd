// veltrix-cli: the native device layer on the command line, driven through
// the same operation table as the page.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/common/hex.hpp"
#include "veltrix/kivo_v2/config.hpp"
#include "veltrix/kivo_v2_se_gen2/config.hpp"
#include "veltrix/kivo_v3/config.hpp"

namespace veltrix::cli {
namespace {

// Printed to stdout by --help and to stderr after a usage error. Command names are matched
// separately in Cli::Run, so a new command needs an entry in both places.
constexpr const char* kUsage = R"(usage: veltrix-cli [--sim MODEL] [--device STABLEID] [--trace] [--json] COMMAND ...
  list | ping
  config get [-o FILE] | config set FILE | config save | config clear | config restore
  config encode --model v3|v2|v2-se-gen2 [FILE]   (JSON -> CBOR, printed as lower-case hex)
  config decode --model v3|v2|v2-se-gen2 HEX      (CBOR -> JSON)
  calibrate [KEY...] | midpoint set [KEY...] | midpoint reset [--target N] [KEY...] | hall
  monitor [--count N] [--interval MS]             (live key travel)
  macro get N | macro set N FILE | macro delete N
  image info | image upload FILE.jpg | image download FILE
  enable on|off | rebind | profile N
  firmware flash FILE                             (.hex or .bin)
  bootloader update FILE
  hex2bin IN.hex OUT.bin

  --sim MODEL        a simulated device with factory defaults (v3, orlo, v2, v2-se-gen1, v2-se-gen2)
  --device STABLEID  the device to use when several are connected
  --trace            every report to stderr ("-> " written, "<- " read, hex bytes)
  --json             results as JSON
Several commands can share one run (and one simulated device): COMMAND ... then COMMAND ...
exit status: 0 success, 1 the operation failed, 2 usage error
)";

// FindProduct compares this before it looks at the table, so an equal product id under another
// vendor does not match.
constexpr std::int32_t kVendorId = 0x5D3E;

// The role decides what a session may do: OpenApplication accepts only Application, and Firmware
// picks its upload operation by the bootloader kind.
enum class Kind { Application, HalvikBootloader, LegacyBootloader, HidIapBootloader, Unsupported };

struct ProductInfo {
  std::int32_t ProductId;
  Kind Role;
  // Op and WaitForApplication splice this into operation names. It is empty for the shared legacy
  // bootloader, which neither of them builds a name for.
  const char* Family;  // operation name infix of the application's model
  const char* Name;
  // An application's own bootloader: models that share a family (and its
  // default) do not share a bootloader, so the reboot names it.
  std::int32_t BootloaderProductId = 0;
};

// Both V2 SE generations share one family and so the same operations, but each names its own
// bootloader: 0xF006 reboots to 0xF005, 0xF008 to 0xF007. Bootloader rows leave the last field
// out, which makes it 0.
constexpr ProductInfo kProducts[] = {
    {0xF00C, Kind::Application, "KivoV3", "Kivo V3", 0xF00B},
    {0xF00A, Kind::Application, "KivoV3", "Orlo", 0xF009},
    {0xF004, Kind::Application, "KivoV2", "Kivo V2", 0xF003},
    {0xF006, Kind::Application, "KivoV2SeGen2", "Kivo V2 SE Gen 1", 0xF005},
    {0xF008, Kind::Application, "KivoV2SeGen2", "Kivo V2 SE Gen 2", 0xF007},
    {0xF00B, Kind::HalvikBootloader, "KivoV3", "Kivo V3 bootloader"},
    {0xF009, Kind::HalvikBootloader, "KivoV3", "Orlo bootloader"},
    {0xF003, Kind::HalvikBootloader, "KivoV2", "Kivo V2 bootloader"},
    {0xF005, Kind::HalvikBootloader, "KivoV2SeGen2", "Kivo V2 SE Gen 1 bootloader"},
    {0xF007, Kind::HalvikBootloader, "KivoV2SeGen2", "Kivo V2 SE Gen 2 bootloader"},
    {0xFA00, Kind::LegacyBootloader, "", "shared legacy bootloader"},
    {0xFE08, Kind::HidIapBootloader, "KivoV2", "old Kivo V2 bootloader"},
};

// Returns a pointer into the static table, valid for the whole run, or nullptr for an unknown
// device. A missing id reads as 0, which matches no row. The record must be a JSON object, since
// value() throws on null; Open tests for that first.
const ProductInfo* FindProduct(const Json& record) {
  if (record.value("vendorId", 0) != kVendorId) return nullptr;
  const auto pid = record.value("productId", 0);
  for (const auto& p : kProducts) {
    if (p.ProductId == pid) return &p;
  }
  return nullptr;
}

// An empty Sim or Device means the option was not given.
struct Options {
  std::string Sim;
  std::string Device;
  bool Trace = false;
  bool Json = false;
};

// Command words, consumed from the front.
class Words {
 public:
  explicit Words(std::vector<std::string> w) : w_(std::move(w)) {}
  [[nodiscard]] bool Empty() const { return i_ >= w_.size(); }
  // Needs a word to be left; callers test Empty() first.
  [[nodiscard]] const std::string& Peek() const { return w_[i_]; }
  // The argument names the expected word for the error text, so a command that ends too early
  // reports, for example, "missing FILE".
  std::string Next(const char* what) {
    if (Empty()) throw UsageError(std::string("missing ") + what);
    return w_[i_++];
  }
  // Commands call this before they open the device, so a surplus word ends in a usage error with
  // nothing sent.
  void End() const {
    if (!Empty()) throw UsageError("unexpected argument: " + w_[i_]);
  }
  // Takes all remaining words and moves the index to the end, so a later End() passes. "calibrate
  // 1 2" relies on this: the keys are consumed before Simple checks for leftovers.
  std::vector<std::string> Rest() {
    std::vector<std::string> r(w_.begin() + static_cast<std::ptrdiff_t>(i_), w_.end());
    i_ = w_.size();
    return r;
  }

 private:
  std::vector<std::string> w_;
  // Index of the next word; it only moves forward and never passes w_.size().
  std::size_t i_ = 0;
};

// Accepts a whole decimal number only. "12x" stops after 2 of 3 characters and is refused; empty,
// non-numeric and out-of-range text makes stoll throw, which ends in the same usage error.
std::int64_t ParseInt(const std::string& text, const char* what) {
  std::size_t used = 0;
  long long v = 0;
  try {
    v = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw UsageError(std::string(what) + " must be an integer: " + text);
  return v;
}

// Key ids as the device API takes them: a JSON array, or "" for all keys.
std::string KeyIds(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  Json ids = Json::array();
  for (const auto& w : words) {
    const auto id = ParseInt(w, "KEY");
    if (id < 0 || id > 255) throw UsageError("KEY must lie in 0-255: " + w);
    ids.push_back(id);
  }
  // The list travels as JSON text, not as an array: the words 3 and 7 become the string "[3,7]".
  // Order and duplicates are kept.
  return ids.dump();
}

// Binary mode keeps the bytes unchanged on every platform. An empty file gives an empty result,
// not an error.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "-" reads standard input to its end, which lets "config set", "macro set" and "hex2bin" take
// piped text. Commands that call ReadFile directly treat "-" as a file name.
std::string ReadText(const std::string& path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  const Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// Opening truncates an existing file, so callers come here only once they hold the complete data;
// a failed device call leaves the old file as it was.
void WriteFile(const std::string& path, ByteSpan data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Only s is lowered, so the suffix must be given in lower case: "FW.HEX" matches ".hex". The
// lambda takes unsigned char because tolower is undefined for negative char values.
bool EndsWithNoCase(std::string s, std::string suffix) {
  if (s.size() < suffix.size()) return false;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Device-API results are JSON documents as text; "" stays "".
Json Doc(const Json& result) {
  // Text that is not valid JSON throws here and ends the run with status 1. Values that are not
  // strings, null included, pass through unchanged.
  if (result.is_string() && !result.get<std::string>().empty()) return Json::parse(result.get<std::string>());
  return result;
}

// Runs one command at a time on a Runtime shared by the whole run. A device command checks its
// words, opens a session, calls operations by name, closes the session and prints; errors leave as
// exceptions, which main turns into the exit status.
class Cli {
 public:
  explicit Cli(Options options) : opt_(std::move(options)) {}

  int Run(Words& w) {
    const std::string command = w.Next("COMMAND");
    if (command == "list") return List(w);
    if (command == "ping") return Simple(w, "Ping", {}, true);
    if (command == "config") return Config(w);
    if (command == "calibrate") return Simple(w, "Calibrate", {KeyIds(w.Rest())}, false, "KeysAsync");
    if (command == "midpoint") return Midpoint(w);
    // The verb and the last argument enclose the model's family: on a V3 this calls
    // GetKivoV3HallStatusAsync.
    if (command == "hall") return Simple(w, "Get", {}, true, "HallStatusAsync");
    if (command == "monitor") return Monitor(w);
    if (command == "macro") return Macro(w);
    if (command == "image") return Image(w);
    if (command == "enable") return Enable(w);
    if (command == "rebind") return Simple(w, "Rebind", {}, false, "KeyboardAsync");
    if (command == "profile") {
      const auto n = ParseInt(w.Next("N"), "N");
      return Simple(w, "Set", {n}, false, "ActiveProfileAsync");
    }
    if (command == "firmware") return Firmware(w);
    if (command == "bootloader") return Bootloader(w);
    if (command == "hex2bin") return HexToBin(w);
    throw UsageError("unknown command: " + command);
  }

 private:
  // One opened device. Product points into kProducts, and Handle goes first in the argument list
  // of the model operations.
  struct Session {
    Json Record;
    const ProductInfo* Product = nullptr;
    std::int32_t Handle = 0;
  };

  // Built on first use, so the config codecs and hex2bin never start it and bad arguments fail
  // before it exists. Later commands of the same run get the same instance, which is how they
  // share one simulated device.
  Runtime& R() {
    if (!rt_) rt_ = std::make_unique<Runtime>(opt_.Sim, opt_.Trace);
    return *rt_;
  }

  // Plain output writes a string without quotes and nothing for null; with --json both appear as
  // JSON, quoted or as "null", on a single line.
  void Print(const Json& value) {
    if (opt_.Json) {
      std::cout << value.dump() << '\n';
    } else if (value.is_string()) {
      std::cout << value.get<std::string>() << '\n';
    } else if (!value.is_null()) {
      std::cout << value.dump(2) << '\n';
    }
  }

  // The device named by --device, else the only supported one listed.
  Session Open() {
    const Json devices = Doc(R().Call("ListDevicesAsync"));
    Session s;
    if (!opt_.Device.empty()) {
      for (const auto& d : devices) {
        if (d.value("stableId", "") == opt_.Device) s.Record = d;
      }
      s.Product = s.Record.is_null() ? nullptr : FindProduct(s.Record);
      // A listed device that is missing from the product table is refused before a session is
      // opened on it.
      if (!s.Record.is_null() && !s.Product) throw std::runtime_error("device " + opt_.Device + " is not supported");
      // An unlisted id fails in the device layer with its own text.
      s.Handle = R().Call("OpenSessionAsync", {opt_.Device}).get<std::int32_t>();
      return s;
    }
    std::vector<Json> supported;
    for (const auto& d : devices) {
      if (FindProduct(d)) supported.push_back(d);
    }
    if (supported.empty()) throw std::runtime_error("no supported device found");
    // Devices in their bootloader count too, as they have table rows. With two or more candidates
    // nothing is opened; the message lists their ids for --device.
    if (supported.size() > 1) {
      std::string text = "several devices found; choose one with --device:";
      for (const auto& d : supported) text += "\n  " + d.value("stableId", "");
      throw std::runtime_error(text);
    }
    s.Record = supported.front();
    s.Product = FindProduct(s.Record);
    s.Handle = R().Call("OpenSessionAsync", {s.Record.value("stableId", "")}).get<std::int32_t>();
    return s;
  }

  // An application session, for the model operations.
  Session OpenApplication() {
    Session s = Open();
    // Bootloader rows can carry a family as well, so without this test Op would build application
    // operation names for a device that runs its bootloader.
    if (s.Product->Role != Kind::Application) {
      throw std::runtime_error(std::string("the device runs its bootloader (") + s.Product->Name +
                               "); only firmware flash works there");
    }
    return s;
  }

  // "{verb}{family}{rest}", e.g. PingKivoV3Async; fails clearly when the
  // build has no such operation for this model.
  std::string Op(const Session& s, const std::string& verb, const std::string& rest = "Async") {
    std::string name = verb + s.Product->Family + rest;
    // Checked before the call, so the message can name both the operation and the model.
    if (!R().Has(name)) {
      throw std::runtime_error(name + " is not available for " + s.Product->Name + " in this build");
    }
    return name;
  }

  // The next command after "then" opens its own session on the same Runtime, so a command gives
  // its handle back here.
  void Close(const Session& s) { R().Call("CloseSessionAsync", {s.Handle}); }

  // The common path for commands made of one call. The caller must have consumed its own words, as
  // leftovers are refused first. The arguments are the handle, then extra in order: "macro get 2"
  // on a V3 calls GetKivoV3MacroAsync with [handle, 2]. Without printsResult the answer is
  // dropped.
  int Simple(Words& w, const std::string& verb, std::vector<Json> extra, bool printsResult,
             const std::string& rest = "Async") {
    w.End();
    Session s = OpenApplication();
    Json args = Json::array({s.Handle});
    for (auto& e : extra) args.push_back(std::move(e));
    const Json result = R().Call(Op(s, verb, rest), std::move(args));
    if (printsResult) Print(Doc(result));
    Close(s);
    return 0;
  }

  // Opens no session, and shows unsupported devices too. With --json the records are printed as
  // the device layer gives them, without the supported mark.
  int List(Words& w) {
    w.End();
    const Json devices = Doc(R().Call("ListDevicesAsync"));
    if (opt_.Json) {
      Print(devices);
      return 0;
    }
    for (const auto& d : devices) {
      const ProductInfo* p = FindProduct(d);
      // Ids print as four upper-case hex digits, such as 5D3E:F00C. The strings behind c_str() are
      // temporaries that live until the whole printf call ends.
      std::printf("%s  %s  %04X:%04X  %s\n", d.value("stableId", "").c_str(), d.value("productName", "").c_str(),
                  d.value("vendorId", 0), d.value("productId", 0), p ? p->Name : "(not supported)");
    }
    return 0;
  }

  int Config(Words& w) {
    const std::string sub = w.Next("config subcommand");
    if (sub == "get") {
      std::string out;
      // -o is recognised only directly after "get"; End() refuses anything after its file name.
      if (!w.Empty() && w.Peek() == "-o") {
        w.Next("-o");
        out = w.Next("FILE after -o");
      }
      w.End();
      Session s = OpenApplication();
      const Json config = Doc(R().Call(Op(s, "Get", "ConfigAsync"), {s.Handle}));
      Close(s);
      if (out.empty()) {
        Print(config);
      } else {
        // The file gets indented JSON with a final newline whether or not --json is set.
        const std::string text = config.dump(2) + "\n";
        WriteFile(out, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      }
      return 0;
    }
    if (sub == "set") {
      const std::string file = w.Next("FILE");
      w.End();
      // Read before the device is opened, so an unreadable path fails without a session. The text
      // is then passed on without being parsed here.
      const std::string text = ReadText(file);
      Session s = OpenApplication();
      R().Call(Op(s, "Set", "ConfigAsync"), {s.Handle, text});
      Close(s);
      return 0;
    }
    if (sub == "save") return Simple(w, "Save", {}, false, "ConfigAsync");
    if (sub == "clear") return Simple(w, "Clear", {}, false, "ConfigAsync");
    if (sub == "restore") return Simple(w, "Restore", {}, false, "ConfigAsync");
    if (sub == "encode" || sub == "decode") return Codec(w, sub == "encode");
    throw UsageError("unknown config subcommand: " + sub);
  }

  // Offline: the configuration codecs of the three models.
  int Codec(Words& w, bool encode) {
    // --model must be the first word. The Empty() test comes first so that a bare "config encode"
    // gets this message and not the one from Next.
    if (w.Empty() || w.Next("--model") != "--model") throw UsageError("config encode/decode needs --model");
    const std::string model = w.Next("MODEL");
    if (model != "v3" && model != "v2" && model != "v2-se-gen2") throw UsageError("unknown --model: " + model);
    // Encoding without a FILE reads standard input; decoding needs its HEX word on the command
    // line.
    std::string input = encode ? (w.Empty() ? "-" : w.Next("FILE")) : w.Next("HEX");
    w.End();
    if (encode) {
      const Json j = Json::parse(ReadText(input));
      Bytes cbor;
      // The model was checked above, so exactly one of these three conversions runs and cbor is
      // set.
      if (model == "v3") cbor = j.get<kivo_v3::KivoV3DeviceConfig>().Encode();
      if (model == "v2") cbor = j.get<kivo_v2::KivoV2DeviceConfig>().Encode();
      if (model == "v2-se-gen2") cbor = j.get<kivo_v2_se_gen2::KivoV2SeGen2DeviceConfig>().Encode();
      Print(Json(hex::Encode(cbor, hex::Case::Lower)));
      return 0;
    }
    // White space is dropped first, so a quoted dump such as "a1 02" decodes like "a102".
    input.erase(std::remove_if(input.begin(), input.end(), [](unsigned char c) { return std::isspace(c); }),
                input.end());
    const auto bytes = hex::Decode(input);
    if (!bytes) throw UsageError("HEX must be an even number of hex digits");
    Json out;
    if (model == "v3") out = kivo_v3::KivoV3DeviceConfig::Parse(*bytes);
    if (model == "v2") out = kivo_v2::KivoV2DeviceConfig::Parse(*bytes);
    if (model == "v2-se-gen2") out = kivo_v2_se_gen2::KivoV2SeGen2DeviceConfig::Parse(*bytes);
    Print(out);
    return 0;
  }

  int Midpoint(Words& w) {
    const std::string sub = w.Next("midpoint subcommand");
    // The key words are consumed while the arguments are built, before Simple calls End().
    if (sub == "set") return Simple(w, "Set", {KeyIds(w.Rest())}, false, "MiddlePointAsync");
    if (sub != "reset") throw UsageError("unknown midpoint subcommand: " + sub);
    // Sent as it stands when no --target is given.
    std::int64_t target = -1;
    if (!w.Empty() && w.Peek() == "--target") {
      w.Next("--target");
      target = ParseInt(w.Next("N after --target"), "--target");
    }
    // Takes every word left, so --target must come before the keys; after a key it would be parsed
    // as a key number and refused.
    const std::string ids = KeyIds(w.Rest());
    Session s = OpenApplication();
    Json args = Json::array({s.Handle, target});
    // The V2 SE resets every key; it takes no key list.
    if (std::string(s.Product->Family) == "KivoV2SeGen2") {
      if (!ids.empty())
        throw std::runtime_error(std::string(s.Product->Name) + " resets all keys; KEY is not accepted");
    } else {
      // Sent even when no keys are named, as the empty string, so these models always get three
      // arguments.
      args.push_back(ids);
    }
    R().Call(Op(s, "Reset", "MiddlePointAsync"), std::move(args));
    Close(s);
    return 0;
  }

  int Monitor(Words& w) {
    std::int64_t count = 10;
    std::int64_t interval = 100;
    while (!w.Empty()) {
      const std::string flag = w.Next("option");
      if (flag == "--count") {
        count = ParseInt(w.Next("N after --count"), "--count");
      } else if (flag == "--interval") {
        interval = ParseInt(w.Next("MS after --interval"), "--interval");
      } else {
        throw UsageError("unknown monitor option: " + flag);
      }
    }
    if (count < 1 || interval < 0) throw UsageError("--count must be at least 1 and --interval not negative");
    // One session serves all snapshots, and the operation name is resolved once before the loop.
    Session s = OpenApplication();
    const std::string op = Op(s, "Get", "DebugAsync");
    for (std::int64_t i = 0; i < count; ++i) {
      // Waits between snapshots only: the defaults of 10 and 100 ms give nine waits, 900 ms plus
      // the time of the calls.
      if (i > 0) R().Sleep(std::chrono::milliseconds(interval));
      const Json snapshot = Doc(R().Call(op, {s.Handle, 0}));
      // One compact document per line, so a reader can split the stream at line ends.
      if (opt_.Json) {
        Print(snapshot);
        continue;
      }
      std::string line;
      // Keys are numbered from 1 by their position in hallKeys, not by an id from the snapshot.
      int key = 1;
      for (const auto& k : snapshot.value("hallKeys", Json::array())) {
        // Even the widest ints fit: two spaces, "k", 11 characters, a space, 11 characters and "%"
        // make 27, plus the terminator.
        char cell[32];
        std::snprintf(cell, sizeof cell, "%sk%d %3d%%", line.empty() ? "" : "  ", key++, k.value("pressPercentage", 0));
        line += cell;
      }
      const Json side = snapshot.value("sideButtons", Json::array());
      if (!side.empty()) {
        line += "  side";
        for (const auto& pressed : side) line += pressed.get<bool>() ? " 1" : " 0";
      }
      // endl flushes, so each line shows up at once even when the output is piped.
      std::cout << line << std::endl;
    }
    Close(s);
    return 0;
  }

  int Macro(Words& w) {
    const std::string sub = w.Next("macro subcommand");
    // Read before the subcommand is checked, since all three forms take the number first.
    const auto n = ParseInt(w.Next("N"), "N");
    if (sub == "get") return Simple(w, "Get", {n}, true, "MacroAsync");
    if (sub == "delete") return Simple(w, "Delete", {n}, false, "MacroAsync");
    if (sub != "set") throw UsageError("unknown macro subcommand: " + sub);
    const std::string file = w.Next("FILE");
    w.End();
    // A list of instructions, or a script as "macro get" prints it.
    Json j = Json::parse(ReadText(file));
    // Assignment takes its operand by value in this JSON library, so the inner list is copied
    // before the object that holds it is replaced.
    if (j.is_object() && j.contains("instructions")) j = j["instructions"];
    Session s = OpenApplication();
    R().Call(Op(s, "Set", "MacroAsync"), {s.Handle, n, j.dump()});
    Close(s);
    return 0;
  }

  int Image(Words& w) {
    const std::string sub = w.Next("image subcommand");
    if (sub == "info") return Simple(w, "Get", {}, true, "ImageInfoAsync");
    if (sub == "upload") {
      const std::string file = w.Next("FILE");
      w.End();
      const std::string b64 = base64::Encode(ReadFile(file));
      Session s = OpenApplication();
      // The progress operation has no "Async" ending: on a V3 the pair is UploadKivoV3ImageAsync
      // and GetKivoV3ImageUploadProgress.
      R().CallWithProgress(Op(s, "Upload", "ImageAsync"), {s.Handle, b64}, Op(s, "Get", "ImageUploadProgress"));
      Close(s);
      return 0;
    }
    if (sub == "download") {
      const std::string file = w.Next("FILE");
      w.End();
      Session s = OpenApplication();
      const Json b64 = R().Call(Op(s, "Download", "ImageAsync"), {s.Handle, 0});
      Close(s);
      // Tested before WriteFile, which would truncate an existing file.
      if (b64.get<std::string>().empty()) throw std::runtime_error("the device holds no image");
      WriteFile(file, base64::Decode(b64.get<std::string>()));
      return 0;
    }
    throw UsageError("unknown image subcommand: " + sub);
  }

  int Enable(Words& w) {
    const std::string v = w.Next("on|off");
    // Needed because the call below only compares with "on"; any other word would otherwise switch
    // the device off.
    if (v != "on" && v != "off") throw UsageError("enable takes on or off");
    return Simple(w, "Set", {v == "on"}, false, "DeviceEnabledAsync");
  }

  int Firmware(Words& w) {
    if (w.Next("firmware subcommand") != "flash") throw UsageError("firmware takes: flash FILE");
    const std::string file = w.Next("FILE");
    w.End();
    // The file goes out in its own format, with this flag telling the upload which one it is.
    // Bootloader, in contrast, converts .hex to binary first.
    const bool isHex = EndsWithNoCase(file, ".hex");
    if (!isHex && !EndsWithNoCase(file, ".bin")) throw UsageError("firmware file must end in .hex or .bin");
    const std::string b64 = base64::Encode(ReadFile(file));

    // Open, not OpenApplication: a device already in its bootloader can be flashed directly, which
    // also allows another try after a broken upload.
    Session s = Open();
    // Kept to recognise the device later, because its product id changes between bootloader and
    // application.
    const std::string serial = s.Record.value("serialNumber", "");
    Json summary = Json::object();
    // The opened session serves as it is when the device runs a bootloader; after a reboot the new
    // session's handle replaces it.
    std::int32_t bootloader = s.Handle;
    // Used for the Halvik bootloaders and for every application rebooted below, whatever its
    // family. Only the two other bootloader kinds replace it.
    std::string upload = "UploadKivoV3FirmwareAsync";
    const char* family = s.Product->Family;
    if (s.Product->Role == Kind::Application) {
      // Reboot into the bootloader; the application session ends there.
      Json reboot;
      const std::int32_t target = s.Product->BootloaderProductId;
      // This family's reboot takes the running firmware version between the handle and the target,
      // so a ping has to fetch it first. The other families take just the handle and the target.
      if (std::string(family) == "KivoV3") {
        const Json ping = Doc(R().Call(Op(s, "Ping"), {s.Handle}));
        reboot =
            Doc(R().Call(Op(s, "Reboot", "ToBootloaderAsync"), {s.Handle, ping.value("firmwareVersion", ""), target}));
      } else {
        reboot = Doc(R().Call(Op(s, "Reboot", "ToBootloaderAsync"), {s.Handle, target}));
      }
      bootloader = reboot.value("bootloaderSessionHandle", 0);
      summary["enterCommand"] = reboot["enterCommand"];
      summary["bootloaderVersion"] = reboot["bootloaderVersion"];
      // Goes to stderr, so stdout carries only the final result.
      if (!opt_.Json) {
        std::fprintf(stderr, "bootloader %s entered (%s)\n",
                     reboot["bootloaderVersion"].is_string() ? reboot["bootloaderVersion"].get<std::string>().c_str()
                                                             : "(version unknown)",
                     reboot.value("enterCommand", "").c_str());
      }
    } else if (s.Product->Role == Kind::LegacyBootloader) {
      upload = "UploadLegacyIapFirmwareAsync";
    } else if (s.Product->Role == Kind::HidIapBootloader) {
      upload = "UploadKivoV2IapFirmwareAsync";
    }
    // Download, per-part CRC verification, end and jump.
    R().CallWithProgress(upload, {bootloader, b64, isHex}, "GetKivoV3FirmwareUploadProgress");
    try {
      R().Call("CloseSessionAsync", {bootloader});
    } catch (const std::exception&) {
      // The bootloader has left the bus for the new application.
    }
    // Null when the application does not return in time or its answer has no version; the flash
    // still counts as done and the status is 0.
    summary["firmwareVersion"] = WaitForApplication(serial).value("firmwareVersion", Json());
    if (opt_.Json) {
      Print(summary);
    } else if (summary["firmwareVersion"].is_string()) {
      std::cout << "firmware flashed; the device runs " << summary["firmwareVersion"].get<std::string>() << '\n';
    } else {
      std::cout << "firmware flashed; the application has not come back yet\n";
    }
    return 0;
  }

  // The ping answer of the application once it is back on the bus (an empty
  // object when it does not show up within 10 s).
  Json WaitForApplication(const std::string& serial) {
    // 40 looks with 250 ms before each make the 10 s; the time of the calls comes on top. Waiting
    // first gives the device time to leave the bus.
    for (int look = 0; look < 40; ++look) {
      R().Sleep(std::chrono::milliseconds(250));
      const Json devices = Doc(R().Call("ListDevicesAsync"));
      for (const auto& d : devices) {
        const ProductInfo* p = FindProduct(d);
        // Both the role and the serial must match: the same device may still be listed as its
        // bootloader, and another keypad of the same model may be connected.
        if (!p || p->Role != Kind::Application || d.value("serialNumber", "") != serial) continue;
        const std::string ping = std::string("Ping") + p->Family + "Async";
        // Without a ping operation for this family there is no version to read, so more waiting
        // would not help.
        if (!R().Has(ping)) return Json::object();
        const auto h = R().Call("OpenSessionAsync", {d.value("stableId", "")}).get<std::int32_t>();
        const Json result = Doc(R().Call(ping, {h}));
        R().Call("CloseSessionAsync", {h});
        return result;
      }
    }
    return Json::object();
  }

  int Bootloader(Words& w) {
    if (w.Next("bootloader subcommand") != "update") throw UsageError("bootloader takes: update FILE");
    const std::string file = w.Next("FILE");
    w.End();
    std::string b64;
    if (EndsWithNoCase(file, ".hex")) {
      // Converts the hex text to flat binary in base64, so the upload below gets the same form for
      // both file types.
      b64 = R().CallSync("ConvertHexToBin", {ReadText(file)}).get<std::string>();
    } else {
      b64 = base64::Encode(ReadFile(file));
    }
    // The running application receives the new bootloader, so a device in its bootloader is
    // refused here.
    Session s = OpenApplication();
    const std::string serial = s.Record.value("serialNumber", "");
    R().CallWithProgress(Op(s, "Upload", "BlAsync"), {s.Handle, b64}, Op(s, "Get", "BlOtaProgress"));
    try {
      Close(s);
    } catch (const std::exception&) {
      // The device restarts to install the new bootloader.
    }
    // Read from the application's ping once the device is back, so it is the version the device
    // itself reports.
    const Json version = WaitForApplication(serial).value("bootloaderVersion", Json());
    if (opt_.Json) {
      Print(Json{{"bootloaderVersion", version}});
    } else if (version.is_string()) {
      std::cout << "bootloader updated; the device reports bootloader " << version.get<std::string>() << '\n';
    } else {
      std::cout << "bootloader updated; the application has not come back yet\n";
    }
    return 0;
  }

  int HexToBin(Words& w) {
    const std::string in = w.Next("IN.hex");
    const std::string out = w.Next("OUT.bin");
    w.End();
    const std::string text = ReadText(in);
    // Only the conversion runs: no bridge, no device.
    Runtime offline("", false, /*offline=*/true);
    const Json b64 = offline.CallSync("ConvertHexToBin", {text});
    // The conversion returns base64 text; decoding it gives the bytes to write, whose number
    // --json reports.
    const Bytes flat = base64::Decode(b64.get<std::string>());
    WriteFile(out, flat);
    if (opt_.Json) Print(Json{{"bytes", flat.size()}});
    return 0;
  }

  Options opt_;
  std::unique_ptr<Runtime> rt_;
};

int Main(std::vector<std::string> args) {
  Options opt;
  std::size_t i = 0;
  // Global options end at the first word without a leading "--"; later ones, such as --target,
  // belong to the command.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    const std::string& a = args[i];
    // Moves i on to the value, so the loop's own step then skips it. The reference a still names
    // the option, which the message needs.
    auto value = [&](const char* what) {
      if (i + 1 >= args.size()) throw UsageError(std::string("missing ") + what + " after " + a);
      return args[++i];
    };
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--sim") {
      opt.Sim = value("MODEL");
      // Checked here so that a wrong name is a usage error, before any Runtime is built.
      if (!FindSimModel(opt.Sim)) throw UsageError("unknown model for --sim: " + opt.Sim);
    } else if (a == "--device") {
      opt.Device = value("STABLEID");
    } else if (a == "--trace") {
      opt.Trace = true;
    } else if (a == "--json") {
      opt.Json = true;
    } else {
      throw UsageError("unknown option: " + a);
    }
  }
  // Several commands may share one run (and one simulated device), joined by "then".
  std::vector<std::vector<std::string>> commands(1);
  for (; i < args.size(); ++i) {
    if (args[i] == "then") {
      commands.emplace_back();
    } else {
      commands.back().push_back(args[i]);
    }
  }
  Cli cli(std::move(opt));
  for (auto& c : commands) {
    Words words(std::move(c));
    // The first failure ends the chain, by status or by exception; the commands after it do not
    // run.
    if (const int status = cli.Run(words); status != 0) return status;
  }
  return 0;
}

}  // namespace
}  // namespace veltrix::cli

int main(int argc, char** argv) {
  try {
    return veltrix::cli::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const veltrix::cli::UsageError& e) {
    std::fprintf(stderr, "veltrix-cli: %s\n\n%s", e.what(), veltrix::cli::kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
