/*
 * Simulates the application firmware of the V2 keypads at packet level. An output report goes
 * through the request assembler to HandleRequest, which changes the working configuration, macros
 * or staging buffer and replies through Answer or AnswerBad; both end in Emit, which schedules the
 * input report on the unit. SetConfig changes the working configuration in memory, and SaveConfig
 * copies it to the unit's storage, from which the constructor reloads it. A bootloader update must
 * run begin, data in order, then commit. The fault options are counters used up as replies are
 * sent.
 */
#include "veltrix/sim/kivo_v2_simulator.hpp"

#include <algorithm>
#include <string_view>

#include "veltrix/common/crc.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/sim/commands.hpp"

namespace veltrix::sim {

namespace {

// Upper limit for a staged bootloader; BlUpdateBegin still accepts exactly 16384 bytes.
constexpr std::size_t kBlMaxBytes = 16384;
constexpr std::size_t kLutEntries = 9;
constexpr std::uint8_t kConfigVersion = 3, kProtocolVersion = 2;

// Reads four bytes with the lowest first, so 00 40 00 00 gives 0x4000 = 16384. There is no bounds
// check: callers make sure that at + 4 bytes are present.
std::uint32_t Le32(ByteSpan b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// Builds one entry of a profile's "ks" array, with the same value for "p" and "r". The eleven keys
// must stay the same set that ValidateConfig demands, or the device would refuse its own default
// configuration when a host sends it back.
CborValue KeyMap(std::uint8_t press) {
  CborValue k = CborValue::M();
  k.Set("p", CborValue::U(press));
  k.Set("r", CborValue::U(press));
  k.Set("d", CborValue::U(5));
  k.Set("rd", CborValue::U(5));
  k.Set("e", CborValue::B(false));
  for (const char* key : {"cb", "cr", "ca", "cbi", "cri", "cai"}) k.Set(key, CborValue::U(0));
  return k;
}

CborValue Pair(std::uint64_t a, std::uint64_t b) {
  CborValue m = CborValue::M();
  m.Set("1", CborValue::U(a));
  m.Set("2", CborValue::U(b));
  return m;
}

}  // namespace

std::uint16_t KivoV2Simulator::ApplicationProductId(V2Model model) {
  switch (model) {
    case V2Model::KivoV2:
      return 0xF004;
    case V2Model::KivoV2SeGen1:
      return 0xF006;
    case V2Model::KivoV2SeGen2:
      return 0xF008;
  }
  return 0xF004;
}

KeypadUnit::AppFactory KivoV2Simulator::Factory(V2Model model, V2SimOptions options) {
  // The options are captured by value, so each firmware instance starts from the same settings,
  // with fault counters back at their initial values.
  return [model, options](KeypadUnit& unit) -> std::unique_ptr<SimFirmware> {
    // Only an image built for this model runs; anything else leaves the unit in its bootloader.
    const auto block = unit.Flash().AppModel();
    if (!block || block->ProductId != ApplicationProductId(model)) return nullptr;
    return std::make_unique<KivoV2Simulator>(unit, model, options);
  };
}

// Builds the configuration used when nothing is stored. Its fields differ by model in the same way
// as in ValidateConfig, so a field added here must be added there too.
CborValue KivoV2Simulator::DefaultConfig(V2Model model) {
  const bool se = model != V2Model::KivoV2;
  // Hall keys plus side keys: 4 on the V2, 3 + 1 = 4 on the SE Gen 1 and 3 + 3 = 6 on the SE Gen
  // 2. This must agree with HallKeys() and SideKeys(), which a static method cannot call.
  const int keys = se ? 3 + (model == V2Model::KivoV2SeGen1 ? 1 : 3) : 4;
  CborValue c = CborValue::M();
  c.Set("km", CborValue::U(0));
  c.Set("cp", CborValue::U(0));
  CborValue pfs = CborValue::A();
  for (int p = 0; p < (se ? 1 : 2); ++p) {
    CborValue prof = CborValue::M();
    CborValue ks = CborValue::A();
    for (int k = 0; k < keys; ++k) ks.items.push_back(KeyMap(50));
    prof.Set("ks", ks);
    CborValue kmap = CborValue::M();
    kmap.Set("ly", CborValue::U(1));
    kmap.Set("kn", CborValue::U(static_cast<std::uint64_t>(keys)));
    kmap.Set("ln", CborValue::U(1));
    CborValue d = CborValue::A();
    // Two numbers per key, giving 1,4, 1,5, 1,6, 1,7 for four keys. The length 8 equals ly * kn *
    // ln * 2 = 1 * 4 * 1 * 2, the product ValidateConfig checks.
    for (int k = 0; k < keys; ++k) {
      d.items.push_back(CborValue::U(1));
      d.items.push_back(CborValue::U(4 + static_cast<std::uint64_t>(k)));
    }
    kmap.Set("d", d);
    prof.Set("kmap", kmap);
    prof.Set("mb", CborValue::U(128));
    prof.Set("c", CborValue::U(0xFFFFFF));
    if (se) prof.Set("cs", CborValue::A({CborValue::U(0xFF0000), CborValue::U(0x00FF00), CborValue::U(0x0000FF)}));
    prof.Set("lm", CborValue::U(1));
    prof.Set("ls", CborValue::U(3));
    prof.Set("lr", CborValue::B(false));
    prof.Set("fr", CborValue::B(false));
    prof.Set("spc", CborValue::U(0));
    CborValue so = CborValue::A();
    // The V2 needs exactly five pairs to pass validation, while the SE accepts an array of any
    // length, here an empty one.
    if (!se)
      for (int i = 0; i < 5; ++i) so.items.push_back(Pair(255, 255));
    prof.Set("so", so);
    prof.Set("cvp", CborValue::A());
    if (se) prof.Set("clut", CborValue::A());
    pfs.items.push_back(prof);
  }
  c.Set("pfs", pfs);
  for (const char* key : {"rdb", "pdb", "pdp"}) c.Set(key, CborValue::U(0));
  c.Set("hr", CborValue::B(false));
  c.Set("kp", CborValue::B(false));
  c.Set("kpt", CborValue::U(0));
  c.Set("dzh", CborValue::U(2));
  c.Set("ac", CborValue::B(true));
  c.Set("hf", CborValue::U(1));
  c.Set("st", CborValue::U(300));
  c.Set("pme", CborValue::B(false));
  if (!se) c.Set("ci", CborValue::B(false));
  c.Set("mc", CborValue::B(true));
  return c;
}

// Reloads what an earlier run left in the unit's storage: configuration, active profile and
// macros. Each may be missing, in which case the defaults stay. Key positions are not stored, so
// every key starts released.
KivoV2Simulator::KivoV2Simulator(KeypadUnit& unit, V2Model model, V2SimOptions options)
    : unit_(unit), model_(model), options_(options) {
  working_ = StoredConfig();
  if (auto it = unit.Storage.find("profile"); it != unit.Storage.end() && !it->second.empty()) {
    active_profile_ = it->second[0];
  }
  if (auto it = unit.Storage.find("macros"); it != unit.Storage.end()) {
    ByteSpan m = it->second;
    // Reads the records SaveStorage writes: slot, instruction count, then four bytes per
    // instruction. For example 00 02 is followed by 8 bytes, and the next record starts at offset
    // 10. The size checks stop the loops at the end of a truncated buffer.
    for (std::size_t at = 0; at + 2 <= m.size();) {
      const std::size_t slot = m[at], count = m[at + 1];
      at += 2;
      for (std::size_t i = 0; i < count && at + 4 <= m.size() && slot < kMacroSlots; ++i, at += 4) {
        macros_[slot].push_back({m[at], m[at + 1], m[at + 2], m[at + 3]});
      }
    }
  }
  travel_.assign(static_cast<std::size_t>(HallKeys()), 0);
  side_.assign(static_cast<std::size_t>(SideKeys()), false);
}

int KivoV2Simulator::HallKeys() const { return IsSe() ? 3 : 4; }
int KivoV2Simulator::SideKeys() const {
  return model_ == V2Model::KivoV2 ? 0 : model_ == V2Model::KivoV2SeGen1 ? 1 : 3;
}

SimIdentity KivoV2Simulator::Identity() const {
  SimIdentity id;
  id.ProductId = ApplicationProductId(model_);
  id.SerialNumber = unit_.Config().SerialNumber;
  id.ProductName = model_ == V2Model::KivoV2         ? "Kivo V2"
                   : model_ == V2Model::KivoV2SeGen1 ? "Kivo V2 SE Gen 1"
                                                     : "Kivo V2 SE Gen 2";
  return id;
}

// Decodes the saved bytes anew on each call, or builds the defaults when nothing was saved. A
// freshly cleared device therefore counts as saved in IsConfigSaved.
CborValue KivoV2Simulator::StoredConfig() const {
  auto it = unit_.Storage.find("config");
  if (it == unit_.Storage.end()) return DefaultConfig(model_);
  return CborValue::Decode(it->second);
}

std::vector<std::array<std::uint8_t, 4>> KivoV2Simulator::Macro(int slot) const {
  return macros_.at(static_cast<std::size_t>(slot));
}

// Changes what the Debug command reports and sends nothing by itself. A key number outside the
// Hall keys, negative ones included, throws std::out_of_range.
void KivoV2Simulator::SetKeyTravel(int key, std::uint8_t percent) {
  travel_.at(static_cast<std::size_t>(key)) = percent;
}
void KivoV2Simulator::SetSideKey(int index, bool pressed) { side_.at(static_cast<std::size_t>(index)) = pressed; }

// Stores the macros and the active profile but not the configuration, which SaveConfig alone
// writes. Empty slots are written too, as a slot number and a zero count, so eight empty slots
// take 16 bytes. The count has to fit in one byte, which the limit of 64 instructions in SetMacro
// ensures.
void KivoV2Simulator::SaveStorage() {
  Bytes macros;
  for (std::size_t s = 0; s < macros_.size(); ++s) {
    macros.push_back(static_cast<std::uint8_t>(s));
    macros.push_back(static_cast<std::uint8_t>(macros_[s].size()));
    for (const auto& ins : macros_[s]) macros.insert(macros.end(), ins.begin(), ins.end());
  }
  unit_.Storage["macros"] = macros;
  unit_.Storage["profile"] = Bytes{static_cast<std::uint8_t>(active_profile_)};
}

// ---- wire ----------------------------------------------------------------------

void KivoV2Simulator::Emit(const wire::Packet& packet, async::Duration delay) {
  Bytes report{0};  // report ID
  report.insert(report.end(), packet.begin(), packet.end());
  unit_.SendInputLater(options_.AnswerLatency + delay, 0, std::move(report));
}

// Frames a successful reply and applies the fault options. A dropped answer returns before the
// continuation counter is touched, so it does not use up one of those faults as well.
void KivoV2Simulator::Answer(std::uint8_t command, ByteSpan payload, async::Duration work) {
  if (options_.DropAnswers > 0) {
    --options_.DropAnswers;
    return;
  }
  int packet = 0;
  // Only an answer that needs a second packet can lose one. A payload of 61 bytes fits in the
  // first packet and leaves the counter alone; 62 bytes need a continuation and use up one count.
  const bool lose = payload.size() > wire::kFirstPayload && options_.LoseContinuations > 0;
  if (lose) --options_.LoseContinuations;
  wire::FrameAnswer(command, payload, !options_.PushContinuations, [&](const wire::Packet& p) {
    // The counter has to advance for every packet, so the increment comes before the test of lose.
    // Packet 1 is the header packet, and later continuations still go out, which leaves the host
    // with a gap rather than a clean stop.
    if (++packet == 2 && lose) return;  // the first continuation report
    Emit(p, work);
  });
}

// A refusal uses up DropAnswers just as a normal answer does. The command byte is unused because a
// Bad packet carries the error code and not the command it refers to.
void KivoV2Simulator::AnswerBad(std::uint8_t, std::uint8_t code) {
  if (options_.DropAnswers > 0) {
    --options_.DropAnswers;
    return;
  }
  Emit(wire::BadPacket(code), {});
}

void KivoV2Simulator::SendAck() {
  if (options_.SkipAcks > 0) {
    --options_.SkipAcks;
    return;
  }
  Emit(wire::AckPacket(), {});
}

void KivoV2Simulator::OnOutputReport(std::size_t, ByteSpan report) {
  // One report ID byte plus the three header bytes that the assembler reads without checking.
  // Shorter reports are ignored without a reply.
  if (report.size() < 1 + 3) return;
  assembler_.Feed(
      report.subspan(1, std::min(report.size() - 1, wire::kPacket)), [this] { SendAck(); },
      [this](std::uint8_t command, ByteSpan payload) { HandleRequest(command, payload); });
}

// ---- commands -------------------------------------------------------------------

namespace {

bool IsUInt(const CborValue& v, std::uint64_t max) { return v.kind == CborValue::Kind::UInt && v.uint <= max; }

// The firmware decodes each map into a fixed record of its own model: every
// field must be there and none of another model's may be.
bool HasExactly(const CborValue& map, const std::vector<std::string_view>& keys) {
  // The keys asked for are distinct, so an equal entry count together with every key found rules
  // out both unknown and repeated keys.
  if (map.kind != CborValue::Kind::Map || map.entries.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return map.Find(k) != nullptr; });
}

}  // namespace

// Accepts a configuration only if its structure fits this model; SetConfig calls it before
// replacing the working copy. The key sets are checked before any At call, since At throws on an
// absent key. Many plain values, such as "st" or "mb", are checked for presence and not for type
// or range.
bool KivoV2Simulator::ValidateConfig(const CborValue& c) const {
  std::vector<std::string_view> top{"km",  "cp",  "pfs", "rdb", "pdb", "pdp", "hr", "kp",
                                    "kpt", "dzh", "ac",  "hf",  "st",  "pme", "mc"};
  std::vector<std::string_view> profile{"ks", "kmap", "mb", "c", "lm", "ls", "lr", "fr", "spc", "so", "cvp"};
  if (IsSe()) {
    profile.insert(profile.end(), {"cs", "clut"});
  } else {
    top.push_back("ci");
  }
  if (!HasExactly(c, top)) return false;
  const CborValue& pfs = c.At("pfs");
  if (pfs.kind != CborValue::Kind::Array || pfs.items.empty()) return false;
  const auto keys = static_cast<std::uint64_t>(KeyCount());
  for (const auto& p : pfs.items) {
    if (!HasExactly(p, profile)) return false;
    const CborValue& ks = p.At("ks");
    if (ks.kind != CborValue::Kind::Array || ks.items.size() != keys) return false;
    for (const auto& k : ks.items) {
      if (!HasExactly(k, {"p", "r", "d", "rd", "e", "cb", "cr", "ca", "cbi", "cri", "cai"})) return false;
    }
    // One byte per action type and value, at most two sub-layers of four slots.
    const CborValue& kmap = p.At("kmap");
    if (!HasExactly(kmap, {"ly", "kn", "ln", "d"})) return false;
    const CborValue &ly = kmap.At("ly"), &kn = kmap.At("kn"), &ln = kmap.At("ln"), &d = kmap.At("d");
    if (!IsUInt(ly, 2) || !IsUInt(kn, 0xFF) || kn.uint != keys || !IsUInt(ln, 4)) return false;
    // The factors were bounded just above, so the product stays small. A V2 with two sub-layers of
    // four slots needs 2 * 4 * 4 * 2 = 64 numbers.
    if (d.kind != CborValue::Kind::Array || d.items.size() != ly.uint * kn.uint * ln.uint * 2) return false;
    if (!std::all_of(d.items.begin(), d.items.end(), [](const CborValue& v) { return IsUInt(v, 0xFF); })) return false;
    const CborValue& so = p.At("so");
    if (so.kind != CborValue::Kind::Array) return false;
    // The V2 reads a fixed table of five pairs.
    if (!IsSe() && so.items.size() != 5) return false;
    // The SE carries one lookup table per curve, matched by index. A curve with two or more points
    // needs a table of nine entries, and a shorter one needs an empty table.
    if (IsSe()) {
      const CborValue& cvp = p.At("cvp");
      const CborValue& clut = p.At("clut");
      if (clut.items.size() != cvp.items.size()) return false;
      for (std::size_t i = 0; i < cvp.items.size(); ++i) {
        const std::size_t want = cvp.items[i].items.size() >= 2 ? kLutEntries : 0;
        if (clut.items[i].items.size() != want) return false;
      }
    }
  }
  return true;
}

// Key ids one byte each, 0xFF alone for every key.
bool KivoV2Simulator::ValidKeyIds(ByteSpan ids) const {
  if (ids.size() == 1 && ids[0] == 0xFF) return true;
  return !ids.empty() && std::all_of(ids.begin(), ids.end(), [this](std::uint8_t k) { return k < KeyCount(); });
}

// Builds the Ping answer from live state: the version comes from the flashed image, "m" from the
// working configuration, and "de" from the last SetDeviceEnabled. An unknown version becomes an
// empty text, so the field is still present.
Bytes KivoV2Simulator::PingPayload() const {
  CborValue m = CborValue::M();
  m.Set("n", CborValue::T(Identity().ProductName));
  const auto fw = unit_.Flash().AppVersion();
  m.Set("f", CborValue::T(fw ? fw->ToString() : ""));
  m.Set("p", CborValue::U(kProtocolVersion));
  m.Set("v", CborValue::U(kConfigVersion));
  m.Set("m", CborValue::U(working_.Find("km") ? working_.At("km").AsUInt() : 0));
  m.Set("r", CborValue::B(false));
  m.Set("c", CborValue::B(true));
  m.Set("k", CborValue::B(true));
  m.Set("e", CborValue::B(false));
  const auto& bl = unit_.Config().BootloaderVersion;
  m.Set("s", CborValue::T(bl ? bl->ToString() : ""));
  if (!IsSe()) m.Set("cp", CborValue::U(static_cast<std::uint64_t>(active_profile_)));
  m.Set("de", CborValue::B(enabled_));
  return m.Encode();
}

Bytes KivoV2Simulator::ConfigPayload() const {
  // Works on a copy, so the identity and status fields added below never enter the working or
  // stored configuration. ValidateConfig refuses unknown keys, so a host must remove these seven
  // fields before sending the result back with SetConfig.
  CborValue c = working_;
  c.Set("name", CborValue::T(Identity().ProductName));
  const auto fw = unit_.Flash().AppVersion();
  c.Set("fw", CborValue::T(fw ? fw->ToString() : ""));
  c.Set("proto", CborValue::U(kProtocolVersion));
  c.Set("v", CborValue::U(kConfigVersion));
  c.Set("cfg_ok", CborValue::B(true));
  c.Set("kb_ok", CborValue::B(true));
  c.Set("err", CborValue::B(false));
  return c.Encode();
}

// Carries out one complete request. The first switch holds the commands shared by all models and
// returns from each case; the second holds those of the V2 alone, so an SE answers them as unknown
// commands.
void KivoV2Simulator::HandleRequest(std::uint8_t id, ByteSpan payload) {
  // Logged before any checking, so refused and unknown commands appear in the list too.
  received_.push_back(id);
  const Bytes none;
  switch (id) {
    case command::Ping:
      Answer(id, PingPayload());
      return;
    case command::GetConfig:
      Answer(id, ConfigPayload());
      return;
    case command::SetConfig: {
      // Decoded into a local value, so a request that fails to decode or validate leaves the
      // working configuration as it was.
      CborValue c;
      try {
        c = CborValue::Decode(payload);
      } catch (const std::exception&) {
        AnswerBad(id, kErrBadArgument);
        return;
      }
      if (!ValidateConfig(c)) {
        AnswerBad(id, kErrBadArgument);
        return;
      }
      working_ = std::move(c);
      Answer(id, none);
      return;
    }
    case command::SaveConfig:
      unit_.Storage["config"] = working_.Encode();
      SaveStorage();
      Answer(id, none, std::chrono::milliseconds(50));
      return;
    case command::ClearConfig:
      // Macros and the active profile index are left alone; only the configuration returns to its
      // defaults.
      working_ = DefaultConfig(model_);
      unit_.Storage.erase("config");
      Answer(id, none);
      return;
    case command::RestoreConfig:  // restore the stored configuration; the device re-enumerates
      working_ = StoredConfig();
      Answer(id, none);
      // The 20 ms come on top of the answer latency, so the answer is due before the unit leaves
      // the bus.
      unit_.ReenumerateAfter(options_.AnswerLatency + std::chrono::milliseconds(20));
      return;
    case command::IsConfigSaved:
      // Compares whole value trees, in which map entries are kept in order; the same fields in
      // another order therefore count as different.
      Answer(id, Bytes{static_cast<std::uint8_t>(working_ == StoredConfig() ? 1 : 0)});
      return;
    case command::CalibrationKey:
    case command::SetMiddlePoint:
      if (!ValidKeyIds(payload)) {
        AnswerBad(id, kErrBadArgument);
        return;
      }
      for (auto k : payload) {
        // 0xFF gets past ValidKeyIds only as the sole byte. It expands to the Hall keys, whereas a
        // side key has to be named by its own id.
        if (k == 0xFF) {
          for (int i = 0; i < HallKeys(); ++i) calibrated_.push_back(static_cast<std::uint8_t>(i));
        } else {
          calibrated_.push_back(k);
        }
      }
      Answer(id, none);
      return;
    case command::ResetMiddlePoint:
      // The V2 SE takes the target alone; the V2 the target, then key ids.
      if (IsSe() ? payload.size() != 0 && payload.size() != 2
                 : payload.size() == 1 || (payload.size() > 2 && !ValidKeyIds(payload.subspan(2)))) {
        AnswerBad(id, kErrBadArgument);
        return;
      }
      // Cleared first, so an empty request leaves no target behind from an earlier one.
      last_middle_target_.reset();
      // Low byte first: 34 08 gives 0x0834 = 2100.
      if (payload.size() >= 2) last_middle_target_ = static_cast<std::uint16_t>(payload[0] | (payload[1] << 8));
      Answer(id, none);
      return;
    case command::FlushAutoCali:
      Answer(id, none);
      return;
    case command::GetHallStatus: {
      // Two leading bytes, then seven per key: three 16-bit values, low byte first, and the
      // calibrated flag. Four keys make 2 + 4 * 7 = 30 bytes, and the six keys of an SE Gen 2 make
      // 44, so the answer fits in one packet.
      Bytes p{kConfigVersion, 1};
      for (int k = 0; k < HallKeys() + SideKeys(); ++k) {
        const bool cal = std::find(calibrated_.begin(), calibrated_.end(), k) != calibrated_.end();
        const std::uint16_t lo = 1200, hi = 3100, mid = 2150;
        for (std::uint16_t v : {lo, hi, mid}) {
          p.push_back(static_cast<std::uint8_t>(v));
          p.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        p.push_back(cal ? 1 : 0);
      }
      Answer(id, p);
      return;
    }
    case command::Debug: {
      Bytes p;
      for (int k = 0; k < HallKeys(); ++k) {
        const std::uint8_t t = travel_[static_cast<std::size_t>(k)];
        // Maps travel 0 to 200 onto 2000 to 3000. At travel 50 the value is 2250 = 0x08CA, and the
        // key's six bytes are CA 08 32 00 32 00.
        const std::uint16_t raw = static_cast<std::uint16_t>(2000 + t * 5);
        p.insert(p.end(), {static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8), t,
                           static_cast<std::uint8_t>(t >= 100 ? 1 : 0), t, 0});
      }
      for (bool s : side_) p.push_back(s ? 1 : 0);
      Answer(id, p);
      return;
    }
    case command::LedStream:
      if (payload.empty()) {
        AnswerBad(id, kErrBadArgument);
        return;
      }
      // Values above 2 change nothing but are still acknowledged. A frame is kept whether or not
      // the stream is on.
      if (payload[0] == 0) led_stream_ = true;
      if (payload[0] == 1) led_stream_ = false;
      if (payload[0] == 2) last_led_frame_.assign(payload.begin() + 1, payload.end());
      Answer(id, none);
      return;
    case command::SetDeviceEnabled:
      if (payload.size() != 1) {
        AnswerBad(id, kErrBadArgument);
        return;
      }
      enabled_ = payload[0] != 0;
      Answer(id, none);
      return;
    case command::RebindKeyboard:
      Answer(id, none);
      return;
    case command::EraseFirmware:  // erase: the application is gone, the device resets into its bootloader
      // The flash must be empty before the reset, because the reset decides from it what to start.
      // No answer is sent.
      unit_.Flash().EraseAll();
      unit_.Reset();
      return;
    case command::RebootToIapOnce:  // reboot into the bootloader once; no answer
      unit_.RebootToBootloader();
      return;
    case command::BlUpdateBegin: {
      if (payload.size() < 8) {
        AnswerBad(id, kErrBadArgument);
        return;
      }
      const std::uint32_t size = Le32(payload, 0), crc = Le32(payload, 4);
      // Checked before any state changes, so a refused begin keeps an update already in progress.
      // Multiples of four are required because the data arrives in whole words.
      if (size == 0 || size > kBlMaxBytes || size % 4 != 0) {
        AnswerBad(id, kErrBadArgument);
        return;
      }
      // A valid begin always restarts the update, dropping bytes staged earlier.
      staging_header_ = {size, crc};
      staging_.clear();
      Answer(id, none, options_.StagingEraseDuration);
      return;
    }
    case command::BlUpdateData: {
      if (!staging_header_ || payload.size() < 4) {
        AnswerBad(id, kErrBadArgument);
        return;
      }
      const std::uint32_t offset = Le32(payload, 0);
      const ByteSpan chunk = payload.subspan(4);
      // Staging is written in whole words, in order.
      if (offset != staging_.size() || chunk.empty() || chunk.size() % 4 != 0 ||
          staging_.size() + chunk.size() > staging_header_->first) {
        AnswerBad(id, kErrBadArgument);
        return;
      }
      staging_.insert(staging_.end(), chunk.begin(), chunk.end());
      Answer(id, none);
      return;
    }
    case command::BlUpdateCommit: {
      // The header is tested first because the other two conditions read it. A commit without a
      // begin gets the same checksum error as an incomplete or damaged image.
      if (!staging_header_ || staging_.size() != staging_header_->first ||
          crc::Crc32(staging_) != staging_header_->second) {
        AnswerBad(id, kErrChecksum);
        return;
      }
      // Installs the new bootloader and reboots without answering.
      unit_.SetBootloaderVersion(device::FindVersionBlock(staging_).value_or(device::FirmwareVersion{}));
      staging_header_.reset();
      staging_.clear();
      unit_.Reenumerate();
      return;
    }
    default:
      break;
  }
  if (!IsSe()) {
    switch (id) {
      case command::GetMacro: {
        if (payload.empty() || payload[0] >= kMacroSlots) {
          AnswerBad(id, kErrBadArgument);
          return;
        }
        // The answer repeats the slot number before the instructions. A full macro gives 1 + 64 *
        // 4 = 257 bytes, sent as 61, then 63, 63, 63 and 7.
        Bytes p{payload[0]};
        for (const auto& ins : macros_[payload[0]]) p.insert(p.end(), ins.begin(), ins.end());
        Answer(id, p);
        return;
      }
      case command::SetMacro: {
        // One slot byte followed by whole four-byte instructions, at most 64 of them: 9 bytes
        // carry two. The empty check comes first, so size() - 1 cannot wrap around. A slot byte
        // alone is valid and leaves the macro empty.
        if (payload.empty() || payload[0] >= kMacroSlots || (payload.size() - 1) % 4 != 0 ||
            (payload.size() - 1) / 4 > 64) {
          AnswerBad(id, kErrBadArgument);
          return;
        }
        auto& slot = macros_[payload[0]];
        slot.clear();
        for (std::size_t at = 1; at + 4 <= payload.size(); at += 4) {
          slot.push_back({payload[at], payload[at + 1], payload[at + 2], payload[at + 3]});
        }
        SaveStorage();
        Answer(id, none);
        return;
      }
      case command::DeleteMacro:
        if (payload.empty() || payload[0] >= kMacroSlots) {
          AnswerBad(id, kErrBadArgument);
          return;
        }
        macros_[payload[0]].clear();
        SaveStorage();
        Answer(id, none);
        return;
      case command::SetActiveProfile: {
        const CborValue* pfs = working_.Find("pfs");
        // The limit is the number of profiles in the working configuration, so the default V2
        // configuration allows 0 and 1.
        if (payload.empty() || !pfs || payload[0] >= pfs->items.size()) {
          AnswerBad(id, kErrBadArgument);
          return;
        }
        active_profile_ = payload[0];
        // Keeps "cp" in step with the active index, so GetConfig shows the change. SaveStorage
        // writes the index but not this field, which reaches storage with the next SaveConfig.
        working_.Set("cp", CborValue::U(payload[0]));
        SaveStorage();
        Answer(id, none);
        return;
      }
      case command::InjectHidReport:
        // The second byte must equal the number of bytes after it, as in 01 02 AA BB. Testing the
        // size first keeps size() - 2 from wrapping around.
        if (payload.size() < 2 || payload[1] != payload.size() - 2) {
          AnswerBad(id, kErrBadArgument);
          return;
        }
        inject_log_.emplace_back(payload[0], Bytes(payload.begin() + 2, payload.end()));
        // Taken from the real steady clock and not from the unit's executor, so advancing virtual
        // time does not widen the recorded gaps.
        inject_at_ms_.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count());
        Answer(id, none);
        return;
      default:
        break;
    }
  }
  AnswerBad(id, kErrUnknownCommand);
}

}  // namespace veltrix::sim
