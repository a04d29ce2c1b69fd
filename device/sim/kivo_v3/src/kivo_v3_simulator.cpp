/*
 * Simulates the keypad at packet level. Host reports are gathered by the assembler into requests,
 * HandleRequest applies the injected faults and dispatches by command, and the handlers change the
 * working configuration, macros, image or staging before replying through Answer or AnswerBad.
 * Replies become packets and then executor timers, so they reach the input handler later, in queue
 * order. Travel changes feed the same key state that the hall and debug payloads read. Handlers
 * that end in a bus drop must queue their answer first, because the drop is timed after the last
 * queued report.
 */
#include "veltrix/sim/kivo_v3_simulator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>

#include "veltrix/common/crc.hpp"
#include "veltrix/common/hex.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/sim/commands.hpp"
#include "veltrix/sim/wire.hpp"

namespace veltrix::sim {

namespace {

using Kind = CborValue::Kind;
using wire::kPacket;
// First byte of the input report that SetKeyTravel sends for a key bound to a PC action; command
// answers do not use it.
constexpr std::uint8_t kHostEventReport = 0x8D;
// Key action types the firmware acts on here.
constexpr std::uint64_t kActionKeyboard = 1, kActionConsumer = 3, kActionPc = 7;

// The readers do no bounds check, so callers test the payload length first. Bytes 92 09 read as
// 0x0992, which is 2450.
std::uint16_t Le16(ByteSpan b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
std::uint32_t Le32(ByteSpan b, std::size_t at) {
  // Each byte is widened before its shift; a byte of 0x80 or more shifted by 24 as a plain int
  // would land in the sign bit.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// The writers append at the end, so the order of calls in a payload builder is the layout on the
// wire.
void PutLe16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutLe32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Sizes keys_ and is also the length ValidProfile demands of "ks", so a configuration for one
// model is refused by the other.
int ModelKeys(SimModel m) { return m == SimModel::KivoV3 ? 7 : 64; }

// Versions are written major.minor.patch; 1.0.7 and later know RebootToIapOnce.
bool KnowsRebootToIapOnce(const std::string& version) {
  // Compared as numbers, left to right: 1.0.10 gives {1, 0, 10} and passes, though as text it
  // would sort below 1.0.7.
  std::array<unsigned long, 3> v{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::size_t used = 0;
    try {
      // A missing part ends here too. For "1.0" the third round starts at 4, past the end of the
      // text, so substr throws and the version counts as not knowing the command.
      v[i] = std::stoul(version.substr(at), &used);
    } catch (const std::exception&) {
      return false;
    }
    // Steps over the digits and the one separator after them, whatever character that is.
    at += used + 1;
  }
  return v >= std::array<unsigned long, 3>{1, 0, 7};
}

// Appends one type and value pair to `d`, the flat form of the key map; the result is in `d` and
// callers ignore the returned value.
CborValue Action(std::uint64_t type, std::uint64_t value, std::vector<CborValue>& d) {
  d.push_back(CborValue::U(type));
  d.push_back(CborValue::U(value));
  return {};
}

// Builds a profile with exactly the fields that ValidProfile requires, so a configuration read
// from the device can be written back unchanged. A field added to one must be added to the other.
CborValue DefaultProfile(SimModel model, int index) {
  const int keys = ModelKeys(model);
  CborValue p = CborValue::M();
  CborValue ks = CborValue::A();
  for (int k = 0; k < keys; ++k) {
    CborValue key = CborValue::M();
    key.Set("p", CborValue::U(50));
    key.Set("r", CborValue::U(45));
    key.Set("d", CborValue::U(5));
    key.Set("rd", CborValue::U(5));
    key.Set("e", CborValue::B(false));
    for (const char* c : {"cb", "cr", "ca", "cbi", "cri", "cai"}) key.Set(c, CborValue::U(0));
    ks.items.push_back(std::move(key));
  }
  p.Set("ks", std::move(ks));
  // V3: seven keys plus the encoder's click, CW and CCW as keys 7..9, four slots.
  // Orlo: 64 keys with two slots each, so four profiles stay within one request buffer.
  const int kn = model == SimModel::KivoV3 ? keys + 3 : keys;
  const int ln = model == SimModel::KivoV3 ? 4 : 2;
  const int ly = 2;
  std::vector<CborValue> d;
  for (int l = 0; l < ly; ++l) {
    for (int k = 0; k < kn; ++k) {
      for (int s = 0; s < ln; ++s) {
        if (l == 0 && s == 0 && k < keys) {
          // Shifted by the profile index so that the profiles differ: key 0 sends 0x04 in profile
          // 0 and 0x05 in profile 1. On Orlo the modulo wraps, so key 26 of profile 0 is 0x04
          // again.
          Action(kActionKeyboard, static_cast<std::uint64_t>(0x04 + (k + index) % 26), d);
        } else if (l == 0 && s == 0) {
          static constexpr std::uint64_t kEncoderUsages[] = {0xE2, 0xE9, 0xEA};
          // Reached only on the V3, where k runs from 7 to 9 here and indexes the three usages as
          // 0 to 2.
          Action(kActionConsumer, kEncoderUsages[k - keys], d);
        } else {
          Action(0, 0, d);
        }
      }
    }
  }
  CborValue kmap = CborValue::M();
  kmap.Set("ly", CborValue::U(ly));
  kmap.Set("kn", CborValue::U(static_cast<std::uint64_t>(kn)));
  kmap.Set("ln", CborValue::U(static_cast<std::uint64_t>(ln)));
  kmap.Set("d", CborValue::A(std::move(d)));
  p.Set("kmap", std::move(kmap));
  p.Set("mb", CborValue::U(128));
  p.Set("c", CborValue::U(0x00FF8800));
  p.Set("lm", CborValue::U(1));
  p.Set("ls", CborValue::U(3));
  p.Set("lr", CborValue::B(false));
  p.Set("fr", CborValue::B(false));
  p.Set("spc", CborValue::U(0));
  p.Set("so", CborValue::A());
  CborValue ek = CborValue::M();
  ek.Set("ly", CborValue::U(ly));
  ek.Set("en", CborValue::U(3));
  ek.Set("an", CborValue::U(3));
  ek.Set("ln", CborValue::U(4));
  // Encoder 0 mirrors keys 7..9 of each sub-layer, as the host writes it for maps of ten or more keys.
  std::vector<CborValue> ed;
  // `d` was moved into the map above, so the actions have to be read back through the profile.
  const auto& kd = p.At("kmap").At("d").items;
  for (int l = 0; l < ly; ++l) {
    for (int e = 0; e < 3; ++e) {
      for (int a = 0; a < 3; ++a) {
        for (int s = 0; s < 4; ++s) {
          // Slots beyond the key map's own count stay zero. Orlo has two slots per key, so its
          // slots 2 and 3 are written as 0, 0, which is what ValidEncoderMap expects there.
          const bool mirrored = e == 0 && s < ln && kn >= 10;
          // Position of key 7 + a in the flat key map, two numbers per slot. On the V3 the last
          // one, l = 1, a = 2, s = 3, gives ((10 + 9) * 4 + 3) * 2 = 158, the final pair of 160
          // numbers.
          const std::size_t at = ((static_cast<std::size_t>(l) * kn + 7 + a) * ln + s) * 2;
          ed.push_back(mirrored ? kd[at] : CborValue::U(0));
          ed.push_back(mirrored ? kd[at + 1] : CborValue::U(0));
        }
      }
    }
  }
  ek.Set("d", CborValue::A(std::move(ed)));
  p.Set("ek", std::move(ek));
  p.Set("cvp", CborValue::A());
  return p;
}

}  // namespace

// Holds the same set of top-level keys that ApplyConfig insists on; the two lists have to change
// together, or the device would refuse its own defaults.
CborValue KivoV3Simulator::DefaultConfig(SimModel model) {
  CborValue c = CborValue::M();
  c.Set("km", CborValue::U(1));
  c.Set("cp", CborValue::U(0));
  CborValue pfs = CborValue::A();
  const int profiles = model == SimModel::KivoV3 ? 3 : 4;
  for (int i = 0; i < profiles; ++i) pfs.items.push_back(DefaultProfile(model, i));
  c.Set("pfs", std::move(pfs));
  c.Set("rdb", CborValue::U(12));
  c.Set("pdb", CborValue::U(0));
  c.Set("pdp", CborValue::U(50));
  c.Set("hr", CborValue::B(false));
  c.Set("kp", CborValue::B(false));
  c.Set("kpt", CborValue::U(95));
  c.Set("dzh", CborValue::U(4));
  c.Set("ac", CborValue::B(true));
  c.Set("hf", CborValue::U(2));
  c.Set("st", CborValue::U(600));
  c.Set("dt", CborValue::U(300));
  c.Set("dta", CborValue::U(0));
  c.Set("pme", CborValue::B(false));
  c.Set("ci", CborValue::B(true));
  c.Set("mc", CborValue::B(true));
  return c;
}

// Brings the device up already on the bus, with working and stored configuration equal.
KivoV3Simulator::KivoV3Simulator(async::Executor& executor, SimModel model, SimOptions options)
    : ex_(executor), model_(model), options_(std::move(options)), alive_(std::make_shared<bool>(true)) {
  // Resolved once here, so DebugPayload never sees the 0 default unless Options() is used to set
  // it again.
  if (options_.DebugRecordSize == 0) options_.DebugRecordSize = model == SimModel::KivoV3 ? 6 : 7;
  keys_.resize(static_cast<std::size_t>(ModelKeys(model)));
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    auto& key = keys_[k];
    // Each key gets its own range, so mixed-up key indexes show in the readings. Key 0 spans 1450
    // to 3450, and Orlo's key 63 still spans 1639 to 3324, so the rest value stays below the
    // bottom value.
    key.restAdc = static_cast<std::uint16_t>(1450 + 3 * k);
    key.bottomAdc = static_cast<std::uint16_t>(3450 - 2 * k);
    // An uncalibrated start leaves adcMin and adcMax at 0 until OnTravelChanged has seen a full
    // press.
    if (options_.StartCalibrated) {
      key.calibrated = true;
      key.adcMin = key.restAdc;
      key.adcMax = key.bottomAdc;
    }
    // Halfway between rest and bottom, 2450 for key 0. OnResetMiddlePoint with an empty payload
    // computes the same value again.
    key.middle = static_cast<std::uint16_t>((key.restAdc + key.bottomAdc) / 2);
  }
  working_ = DefaultConfig(model);
  if (!options_.StartCalibrated) working_.Set("mc", CborValue::B(false));
  stored_ = working_;
  // The live values are what ping and config answers report as the running mode, kept apart from
  // the working configuration's "km" and "hr".
  live_keyboard_mode_ = static_cast<std::uint8_t>(working_.At("km").AsUInt());
  live_high_rate_ = working_.At("hr").AsBool();
}

// Timers still queued in the executor hold only a weak pointer to this flag and do nothing once it
// is false or gone.
KivoV3Simulator::~KivoV3Simulator() { *alive_ = false; }

// Lists the command interface first; the V3 adds a second entry copied from it, so vendor, product
// and serial number match and a host can pair the two.
std::vector<SimHidInterface> KivoV3Simulator::Interfaces() const {
  std::vector<SimHidInterface> out;
  SimHidInterface cmd;
  cmd.ProductId = model_ == SimModel::KivoV3 ? kKivoV3ProductId : kOrloProductId;
  cmd.SerialNumber = options_.SerialNumber;
  cmd.ProductString = model_ == SimModel::KivoV3 ? "Kivo V3" : "Orlo";
  cmd.UsagePage = 0xFF00;
  cmd.Usage = 0x01;
  cmd.InputReportLength = options_.ReportIdPrefix ? 65 : 64;
  cmd.OutputReportLength = options_.ReportIdPrefix ? 65 : 64;
  cmd.InterfaceNumber = 0;
  out.push_back(cmd);
  if (model_ == SimModel::KivoV3) {
    SimHidInterface stream = cmd;
    stream.UsagePage = 0xFF02;
    // The stream interface only takes data: no input reports, and 1024 bytes plus a report ID on
    // output, whatever ReportIdPrefix says.
    stream.InputReportLength = 0;
    stream.OutputReportLength = 1025;
    stream.InterfaceNumber = 1;
    out.push_back(stream);
  }
  return out;
}

// Built from vendor, product and serial number only, so it is the same for both interfaces and
// does not change when the device re-enumerates.
std::string KivoV3Simulator::StableId() const {
  const auto pid = model_ == SimModel::KivoV3 ? kKivoV3ProductId : kOrloProductId;
  return "VID_" + hex::Word(kMakerVendorId, 4) + "&PID_" + hex::Word(pid, 4) + "&SN_" + options_.SerialNumber;
}

// ---- wire ----------------------------------------------------------------------

void KivoV3Simulator::EmitReport(const Bytes& report, async::Duration delay) {
  // Counted before the loss check, so a lost report still uses up its ordinal and later ordinals
  // do not shift. It does not move next_emit_, so it delays nothing either.
  ++wire_count_;
  const std::uint64_t ordinal = wire_count_;
  if (faults_.LoseWireReports.contains(ordinal)) return;
  // The second copy is sent under the same ordinal and is not counted again.
  const int copies = faults_.DuplicateWireReports.contains(ordinal) ? 2 : 1;
  // Keeps reports from overtaking each other. If an answer is due at 600 ms after an erase and
  // another report is queued at 10 ms with no delay, the second is also due at 600 ms, not before.
  next_emit_ = std::max(ex_.Now() + delay, next_emit_);
  std::weak_ptr<bool> alive = alive_;
  const std::uint64_t epoch = epoch_;
  for (int i = 0; i < copies; ++i) {
    ex_.SetTimer(next_emit_ - ex_.Now(), [this, alive, epoch, report] {
      auto a = alive.lock();
      // The epoch is needed besides present_: after a quick detach and reattach the device is
      // present again, but a report queued before the drop must not appear on the new connection.
      if (!a || !*a || epoch != epoch_ || !present_) return;
      if (on_input_) on_input_(report);
    });
  }
}

// Puts report ID 0 in front when the options ask for it and adds the injected latency, which
// therefore applies to ACKs as well as to answers.
void KivoV3Simulator::EmitPacket(const wire::Packet& packet, async::Duration extraDelay) {
  Bytes report;
  report.reserve(kPacket + 1);
  if (options_.ReportIdPrefix) report.push_back(0);
  report.insert(report.end(), packet.begin(), packet.end());
  EmitReport(report, faults_.AnswerLatency + extraDelay);
}

// The report goes out as given, without prefix or injected latency, but it is counted, can be lost
// or duplicated, and waits behind reports already queued.
void KivoV3Simulator::EmitUnsolicitedReport(const Bytes& report) { EmitReport(report, {}); }

void KivoV3Simulator::SendAck() {
  // A skipped ACK never reaches EmitReport and so takes no wire ordinal, unlike one dropped
  // through LoseWireReports.
  if (faults_.SkipAcks > 0) {
    --faults_.SkipAcks;
    return;
  }
  EmitPacket(wire::AckPacket(), {});
}

// Sends a successful answer; `work` stands for the time the device spends first. State is changed
// by the handlers before this call, so only the answer is late, not the effect.
void KivoV3Simulator::Answer(std::uint8_t command, ByteSpan payload, async::Duration work) {
  if (faults_.Short) {
    // Copied and cleared first, so the fault hits one answer only. Bad answers do not pass through
    // here and leave it armed.
    const auto cut = *faults_.Short;
    faults_.Short.reset();
    Bytes report;
    if (options_.ReportIdPrefix) report.push_back(0);
    report.push_back(command);
    // The length goes high byte first: a declared length of 300 is sent as 01 2C.
    report.push_back(static_cast<std::uint8_t>(cut.DeclaredLength >> 8));
    report.push_back(static_cast<std::uint8_t>(cut.DeclaredLength));
    report.insert(report.end(), payload.begin(), payload.end());
    // Cuts the report, or pads it with zeros when ReportBytes is larger than what was built. The
    // declared length stays as it was, which is the mismatch the host gets to see.
    report.resize(cut.ReportBytes, 0);
    EmitReport(report, faults_.AnswerLatency + work);
    return;
  }
  // Longer answers follow as pushed continuation reports.
  wire::FrameAnswer(command, payload, false, [&](const wire::Packet& p) { EmitPacket(p, work); });
}

// The command is not passed on, so a Bad packet carries only the code, the extra bytes and the
// length; the host has to match it to its request by order.
void KivoV3Simulator::AnswerBad(std::uint8_t, std::uint8_t code, ByteSpan extra, async::Duration work,
                                std::optional<std::uint16_t> declared) {
  EmitPacket(wire::BadPacket(code, extra, declared), work);
}

// Takes one report, and the assembler calls back for an ACK or with a finished request. Reports
// written while off the bus are dropped and not counted.
void KivoV3Simulator::WriteOutputReport(ByteSpan report) {
  if (!present_) return;
  // Counted ahead of the loss and report ID checks, so a dropped report or one with a foreign ID
  // still uses up an ordinal.
  ++wire_count_;
  if (faults_.LoseWireReports.contains(wire_count_)) return;
  if (options_.ReportIdPrefix) {
    if (report.empty() || report[0] != 0) return;  // not our report ID
    report = report.subspan(1);
  }
  wire::Packet p{};
  // A short report is filled up with zeros from the packet's initial value; bytes beyond the
  // packet size are ignored.
  std::copy_n(report.begin(), std::min(report.size(), kPacket), p.begin());
  assembler_.Feed(
      p, [this] { SendAck(); }, [this](std::uint8_t id, ByteSpan payload) { HandleRequest(id, payload); });
}

void KivoV3Simulator::WriteStreamPacket(ByteSpan packet) {
  if (!present_ || packet.empty()) return;
  // Counts packets of both kinds, also while streaming is off. Only the LED frame is kept, without
  // its type byte and only while the LED stream is on. These packets do not enter the wire count.
  ++stream_packets_;
  if (packet[0] == 0x4C && led_stream_) last_led_frame_.assign(packet.begin() + 1, packet.end());
}

// The one place where presence changes. Asking for the current state does nothing, so the handler
// hears real changes only. Configuration, macros, image, stream flags and key state are kept, so
// the device comes back as it left.
void KivoV3Simulator::SetPresent(bool present) {
  if (present_ == present) return;
  present_ = present;
  if (!present) {
    // Voids the reports queued so far, drops a half-received request and clears the send queue's
    // time, so the next connection does not wait for answers that will not be sent.
    ++epoch_;
    assembler_.Reset();
    next_emit_ = async::Duration{0};
  } else {
    ++enumerations_;
  }
  // Called directly and last, so the handler sees the new state through Present().
  if (on_presence_) on_presence_(present);
}

void KivoV3Simulator::Detach() { SetPresent(false); }
void KivoV3Simulator::Reattach() { SetPresent(true); }

void KivoV3Simulator::ScheduleReenumeration(async::Duration after) {
  std::weak_ptr<bool> alive = alive_;
  // Waits for the last queued report and then `after`, so call this after Answer. With the default
  // times and an idle queue, ClearConfig's answer is due at 80 ms, the device leaves at 100 ms and
  // returns at 1100 ms.
  const auto leaveAt = std::max(next_emit_, ex_.Now()) - ex_.Now() + after;
  ex_.SetTimer(leaveAt, [this, alive] {
    auto a = alive.lock();
    // If something else has already taken the device off the bus, the return is not scheduled
    // either.
    if (!a || !*a || !present_) return;
    SetPresent(false);
    ex_.SetTimer(options_.ReenumerationDelay, [this, alive] {
      auto b = alive.lock();
      if (b && *b) SetPresent(true);
    });
  });
}

// ---- commands ---------------------------------------------------------------------

int KivoV3Simulator::CurrentProfile() const { return static_cast<int>(working_.At("cp").AsUInt()); }

// Returns null when "cp" names no profile. The pointer leads into working_, so do not keep it
// across a configuration change.
const CborValue* KivoV3Simulator::CurrentProfileMap() const {
  const auto& pfs = working_.At("pfs").items;
  const auto cp = static_cast<std::size_t>(CurrentProfile());
  return cp < pfs.size() ? &pfs[cp] : nullptr;
}

void KivoV3Simulator::HandleRequest(std::uint8_t id, ByteSpan payload) {
  ++exchanges_;
  // Checked before the command is recorded, so the request that triggers the drop counts as an
  // exchange but does not appear in ReceivedCommands().
  if (faults_.DisconnectAtExchange && *faults_.DisconnectAtExchange == exchanges_) {
    SetPresent(false);
    return;
  }
  received_.push_back(id);
  if (faults_.Bad && (!faults_.Bad->Command || *faults_.Bad->Command == id)) {
    // Copied because the next line may clear the fault while its code and extra bytes are still
    // needed. With Count = 2 the first match leaves 1 and the second clears it.
    const auto bad = *faults_.Bad;
    if (--faults_.Bad->Count <= 0) faults_.Bad.reset();
    AnswerBad(id, bad.Code, bad.Extra, {}, bad.DeclaredLength);
    return;
  }
  switch (id) {
    case command::Ping:
      return Answer(id, PingPayload());
    case command::CalibrationKey:
      return OnCalibrationKey(payload);
    case command::SetMiddlePoint:
      return OnSetMiddlePoint(payload);
    case command::ResetMiddlePoint:
      return OnResetMiddlePoint(payload);
    case command::Debug:
      return Answer(id, DebugPayload());
    case command::FlushAutoCali:
      // Only counted; calibration data is not touched.
      ++flush_count_;
      return Answer(id, {});
    case command::GetHallStatus:
      return Answer(id, HallPayload());
    case command::SaveConfig:
      return OnSaveConfig();
    case command::InjectHidReport:
      return OnInjectHidReport(payload);
    case command::SetActiveProfile:
      return OnSetActiveProfile(payload);
    case command::GetConfig:
      return Answer(id, ConfigPayload());
    case command::SetConfig:
      return OnSetConfig(payload);
    case command::ClearConfig:
      return OnClearConfig();
    case command::ImageWrite:
      return OnImageWrite(payload);
    case command::ImageRead:
      return OnImageRead(payload);
    case command::ScreenStream:
      return OnStream(id, payload, screen_stream_, 1);
    case command::LedStream:
      return OnStream(id, payload, led_stream_, 2);
    case command::GetMacro:
      return OnGetMacro(payload);
    case command::SetMacro:
      return OnSetMacro(payload);
    case command::DeleteMacro:
      return OnDeleteMacro(payload);
    case command::SetDeviceEnabled:
      return OnSetDeviceEnabled(payload);
    case command::RebindKeyboard:
      // The answer must be queued before the re-enumeration, which takes its leave time from the
      // end of the queue.
      Answer(id, {});
      return ScheduleReenumeration(options_.LeaveBusDelay);
    case command::BlUpdateBegin:
      return OnBlUpdateBegin(payload);
    case command::BlUpdateData:
      return OnBlUpdateData(payload);
    case command::BlUpdateCommit:
      return OnBlUpdateCommit();
    case command::EraseFirmware:  // the device resets into its bootloader and is gone
      return OnLeaveForBootloader(id);
    case command::RebootToIapOnce:  // firmware 1.0.7 brought it; older firmware does not know it
      if (!KnowsRebootToIapOnce(options_.FirmwareVersion)) return AnswerBad(id, kErrUnknownCommand);
      return OnLeaveForBootloader(id);
    default:
      return AnswerBad(id, kErrUnknownCommand);
  }
}

// Key ids one byte each, 0xFF alone for all keys; false (answered Bad) for an unknown key.
bool KivoV3Simulator::ReadKeyIds(std::uint8_t id, ByteSpan payload, std::vector<int>& ids) {
  // 0xFF means all keys only when it stands alone; in a longer list it is out of range like other
  // unknown ids.
  if (payload.size() == 1 && payload[0] == 0xFF) {
    for (int k = 0; k < KeyCount(); ++k) ids.push_back(k);
    return true;
  }
  for (auto b : payload) {
    if (b >= KeyCount()) {
      // The Bad answer is already sent here, so a caller that gets false must return without
      // answering. Callers change keys only after the whole list has passed, so one bad id leaves
      // the keys as they were. An empty list passes and selects none.
      AnswerBad(id, kErrBadArgument);
      return false;
    }
    ids.push_back(b);
  }
  return true;
}

void KivoV3Simulator::OnCalibrationKey(ByteSpan payload) {
  std::vector<int> ids;
  if (!ReadKeyIds(command::CalibrationKey, payload, ids)) return;
  for (int k : ids) {
    auto& key = keys_[static_cast<std::size_t>(k)];
    key.calibrating = true;
    key.calibrated = false;
    // The seen range starts at the current reading and grows in OnTravelChanged, which ends the
    // calibration. Until then the old adcMin and adcMax stay in place and are still reported.
    key.seenMin = key.seenMax = RawAdc(k);
  }
  Answer(command::CalibrationKey, {});
}

void KivoV3Simulator::OnSetMiddlePoint(ByteSpan payload) {
  std::vector<int> ids;
  if (!ReadKeyIds(command::SetMiddlePoint, payload, ids)) return;
  // Takes the key's present position as its middle: key 0 held at 50 percent gets 2450. The caller
  // has to bring the keys into position first.
  for (int k : ids) keys_[static_cast<std::size_t>(k)].middle = RawAdc(k);
  working_.Set("mc", CborValue::B(true));
  Answer(command::SetMiddlePoint, {});
}

// Empty: every key back to its factory middle. Else a target (LE16) and the keys it applies to (none: all).
void KivoV3Simulator::OnResetMiddlePoint(ByteSpan payload) {
  constexpr std::uint8_t id = command::ResetMiddlePoint;
  if (payload.empty()) {
    for (auto& key : keys_) key.middle = static_cast<std::uint16_t>((key.restAdc + key.bottomAdc) / 2);
    working_.Set("mc", CborValue::B(false));
    return Answer(id, {});
  }
  // One byte cannot hold the target. The target's range is not checked here; OnSetDeviceEnabled
  // compares the middle with the calibrated range later.
  if (payload.size() < 2) return AnswerBad(id, kErrBadArgument);
  const std::uint16_t target = Le16(payload, 0);
  std::vector<int> ids;
  for (std::size_t i = 2; i < payload.size(); ++i) {
    // The ids are checked in full before a middle point changes. Unlike ReadKeyIds, 0xFF is not
    // taken as all keys here; leaving the list out does that.
    if (payload[i] >= KeyCount()) return AnswerBad(id, kErrBadArgument);
    ids.push_back(payload[i]);
  }
  if (ids.empty())
    for (int k = 0; k < KeyCount(); ++k) ids.push_back(k);
  for (int k : ids) keys_[static_cast<std::size_t>(k)].middle = target;
  Answer(id, {});
}

void KivoV3Simulator::OnSaveConfig() {
  constexpr std::uint8_t id = command::SaveConfig;
  // Stays in force until the fault is turned off. The extra bytes are the value 2 and the encoded
  // size, low byte first, so 1500 bytes are reported as DC 05.
  if (faults_.FailSave) {
    const Bytes len = working_.Encode();
    const Bytes extra{2, static_cast<std::uint8_t>(len.size() & 0xFF), static_cast<std::uint8_t>(len.size() >> 8)};
    return AnswerBad(id, 1, extra, options_.FlashWriteDuration);
  }
  // The stored copy changes at once and only the answer waits for the flash time. Macros and the
  // image are not part of it; their own commands change them directly.
  stored_ = working_;
  Answer(id, {}, options_.FlashWriteDuration);
}

// Host reports are taken only while PC macros are on.
void KivoV3Simulator::OnInjectHidReport(ByteSpan payload) {
  constexpr std::uint8_t id = command::InjectHidReport;
  if (payload.empty() || !working_.At("pme").AsBool()) return AnswerBad(id, kErrBadArgument);
  // The first byte is logged apart from the rest. This log and the time log get one entry each per
  // accepted request, so the same index belongs to the same report.
  inject_log_.emplace_back(payload[0], Bytes(payload.begin() + 1, payload.end()));
  inject_at_ms_.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count());
  Answer(id, {});
}

// Changes the working configuration only, so the choice reaches the stored one with the next
// SaveConfig.
void KivoV3Simulator::OnSetActiveProfile(ByteSpan payload) {
  constexpr std::uint8_t id = command::SetActiveProfile;
  if (payload.size() != 1 || payload[0] >= working_.At("pfs").items.size()) return AnswerBad(id, kErrBadArgument);
  working_.Set("cp", CborValue::U(payload[0]));
  Answer(id, {});
}

// A change of keyboard mode or report rate re-enumerates after the answer.
void KivoV3Simulator::OnSetConfig(ByteSpan payload) {
  constexpr std::uint8_t id = command::SetConfig;
  Bytes extra;
  // False means either refused or no mode change; `extra` tells them apart, since a refusal fills
  // it with eight bytes and success leaves it empty.
  const bool reenumerate = ApplyConfig(payload, extra);
  if (!extra.empty()) return AnswerBad(id, 1, extra);
  Answer(id, {});
  if (reenumerate) ScheduleReenumeration(options_.LeaveBusDelay);
}

// Factory defaults, macros included; the device re-enumerates.
void KivoV3Simulator::OnClearConfig() {
  // The image and the keys' calibration and middle points are kept.
  working_ = DefaultConfig(model_);
  stored_ = working_;
  macros_ = {};
  Answer(command::ClearConfig, {}, options_.FlashWriteDuration);
  ScheduleReenumeration(options_.LeaveBusDelay);
}

// Sub-command 0 starts, 1 stops; `lastSub` 2 (the LED stream) also takes a frame.
void KivoV3Simulator::OnStream(std::uint8_t id, ByteSpan payload, bool& on, std::uint8_t lastSub) {
  if (payload.empty() || payload[0] > lastSub) return AnswerBad(id, kErrBadArgument);
  if (payload[0] == 0) on = true;
  if (payload[0] == 1) on = false;
  if (payload[0] == 2) last_led_frame_.assign(payload.begin() + 1, payload.end());
  Answer(id, {});
}

void KivoV3Simulator::OnGetMacro(ByteSpan payload) {
  constexpr std::uint8_t id = command::GetMacro;
  if (payload.size() != 1 || payload[0] >= kMacroSlots) return AnswerBad(id, kErrBadArgument);
  // The slot number leads the answer, so an empty slot answers one byte and a full one 1 + 64 * 4
  // = 257.
  Bytes out{payload[0]};
  for (const auto& i : macros_[payload[0]]) out.insert(out.end(), i.begin(), i.end());
  Answer(id, out);
}

// Slot, then whole 4-byte instructions.
void KivoV3Simulator::OnSetMacro(ByteSpan payload) {
  constexpr std::uint8_t id = command::SetMacro;
  // The empty check comes first because size - 1 would wrap around on an empty payload. A slot
  // number alone passes and clears the slot; 9 bytes are two instructions, and 257 is the longest
  // payload accepted.
  if (payload.empty() || payload[0] >= kMacroSlots || (payload.size() - 1) % 4 != 0 ||
      (payload.size() - 1) / 4 > kMaxMacroInstructions) {
    return AnswerBad(id, kErrBadArgument);
  }
  auto& slot = macros_[payload[0]];
  slot.clear();
  for (std::size_t at = 1; at + 4 <= payload.size(); at += 4)
    slot.push_back({payload[at], payload[at + 1], payload[at + 2], payload[at + 3]});
  Answer(id, {}, options_.FlashWriteDuration);
}

void KivoV3Simulator::OnDeleteMacro(ByteSpan payload) {
  constexpr std::uint8_t id = command::DeleteMacro;
  if (payload.size() != 1 || payload[0] >= kMacroSlots) return AnswerBad(id, kErrBadArgument);
  macros_[payload[0]].clear();
  Answer(id, {});
}

// Enabling needs every key calibrated, none held and every middle point
// inside its range, checked in that order; either way the device re-enumerates.
void KivoV3Simulator::OnSetDeviceEnabled(ByteSpan payload) {
  constexpr std::uint8_t id = command::SetDeviceEnabled;
  if (payload.size() != 1) return AnswerBad(id, kErrBadArgument);
  const bool on = payload[0] != 0;
  if (on) {
    // One loop per condition, so the order holds across the whole keypad: if key 0 is held and key
    // 5 is uncalibrated, the answer is kErrUncalibrated.
    for (const auto& key : keys_) {
      if (!key.calibrated) return AnswerBad(id, kErrUncalibrated);
    }
    for (const auto& key : keys_) {
      if (key.travel > 5) return AnswerBad(id, kErrKeyHeld);
    }
    for (const auto& key : keys_) {
      // Both ends of the calibrated range are allowed.
      if (key.middle < key.adcMin || key.middle > key.adcMax) return AnswerBad(id, kErrMiddlePoint);
    }
  }
  enabled_ = on;
  Answer(id, {});
  ScheduleReenumeration(options_.LeaveBusDelay);
}

// Answers, then leaves the bus for its bootloader.
void KivoV3Simulator::OnLeaveForBootloader(std::uint8_t id) {
  Answer(id, {});
  std::weak_ptr<bool> alive = alive_;
  // Unlike ScheduleReenumeration, no return is scheduled, so the device stays away until
  // Reattach(). The latency is part of the wait because Answer is delayed by it: with 50 ms
  // latency and a 20 ms leave delay, the answer goes at 50 ms and the device at 70 ms.
  ex_.SetTimer(options_.LeaveBusDelay + faults_.AnswerLatency, [this, alive] {
    if (auto a = alive.lock(); a && *a) SetPresent(false);
  });
}

// The application stages a new bootloader and installs it on commit; the
// staging area is written in order, in chunks of at most 57 bytes.
void KivoV3Simulator::OnBlUpdateBegin(ByteSpan payload) {
  constexpr std::uint8_t id = command::BlUpdateBegin;
  if (payload.size() != 8) return AnswerBad(id, kErrBadArgument);
  const std::uint32_t size = Le32(payload, 0);
  if (size == 0 || size > kBootloaderStagingCapacity) return AnswerBad(id, kErrBadArgument);
  // Size first, then the CRC-32, each four bytes low byte first. A valid begin discards what an
  // earlier one had staged; a refused one leaves it as it was.
  bl_header_ = {size, Le32(payload, 4)};
  bl_staging_.clear();
  Answer(id, {}, options_.StagingEraseDuration);
}

void KivoV3Simulator::OnBlUpdateData(ByteSpan payload) {
  constexpr std::uint8_t id = command::BlUpdateData;
  if (!bl_header_ || payload.size() < 4) return AnswerBad(id, kErrBadArgument);
  const ByteSpan chunk = payload.subspan(4);
  // The offset must equal the bytes staged so far: after two chunks of 57 it has to be 114.
  // Sending an accepted chunk again is therefore refused, as is one that would exceed the
  // announced size.
  if (Le32(payload, 0) != bl_staging_.size() || chunk.empty() || chunk.size() > kBootloaderChunkMax ||
      bl_staging_.size() + chunk.size() > bl_header_->first) {
    return AnswerBad(id, kErrBadArgument);
  }
  bl_staging_.insert(bl_staging_.end(), chunk.begin(), chunk.end());
  Answer(id, {});
}

// Installs and reboots without answering; a short or corrupt staging is refused.
void KivoV3Simulator::OnBlUpdateCommit() {
  // A refusal keeps the header and the staged bytes, so a commit sent too early can be followed by
  // the remaining chunks and another commit.
  if (!bl_header_ || bl_staging_.size() != bl_header_->first || crc::Crc32(bl_staging_) != bl_header_->second) {
    return AnswerBad(command::BlUpdateCommit, kErrChecksum);
  }
  installed_bootloader_ = std::move(bl_staging_);
  // A moved-from buffer has no guaranteed content, so it is emptied explicitly. With the header
  // gone, data and commit are refused until a new begin.
  bl_staging_.clear();
  bl_header_.reset();
  // The version is read from the installed image itself, or is the default one when the image has
  // no version block; ping reports it from then on.
  options_.BootloaderVersion =
      device::FindVersionBlock(installed_bootloader_).value_or(device::FirmwareVersion{}).ToString();
  ScheduleReenumeration(options_.LeaveBusDelay);
}

// Begin, data and end share this handler. A failed check leaves the switch through break and ends
// at the Bad answer at the bottom.
void KivoV3Simulator::OnImageWrite(ByteSpan payload) {
  constexpr std::uint8_t cmd = command::ImageWrite;
  if (payload.empty()) {
    AnswerBad(cmd, kErrBadArgument);
    return;
  }
  switch (payload[0]) {
    case 0: {  // begin: erase the whole image area first
      if (payload.size() != 5) break;
      const std::uint32_t total = Le32(payload, 1);
      if (total == 0 || total > kImageCapacity) break;
      // From here on the former image is gone, even if the transfer is never finished. The buffer
      // always has the full capacity after this, which the data step relies on when it copies.
      image_.assign(kImageCapacity, 0xFF);
      image_valid_ = false;
      image_size_ = 0;
      image_expected_ = total;
      image_receiving_ = true;
      Answer(cmd, {}, options_.EraseDuration);
      return;
    }
    case 1: {  // data
      if (payload.size() < 5 || !image_receiving_) break;
      const std::uint32_t offset = Le32(payload, 1);
      const std::size_t n = payload.size() - 5;
      // Chunks may come in any order or overlap, as long as they end within the announced size;
      // missing ones are not noticed here but show in the final sum.
      if (n > 56 || offset + n > image_expected_) break;
      std::copy(payload.begin() + 5, payload.end(), image_.begin() + offset);
      Answer(cmd, {});
      return;
    }
    case 2: {  // end: the checksum must match what arrived
      if (payload.size() != 5 || !image_receiving_) break;
      // Cleared before the comparison, so a wrong checksum also ends the transfer and the host has
      // to begin again.
      image_receiving_ = false;
      std::uint32_t sum = 0;
      // A plain sum of bytes over the announced size; 32768 * 255 fits well into 32 bits. Bytes
      // that were not sent count as 0xFF: for a size of 3 with only 01 02 written, the sum is 1 +
      // 2 + 255 = 258.
      for (std::uint32_t i = 0; i < image_expected_; ++i) sum += image_[i];
      if (sum != Le32(payload, 1)) {
        AnswerBad(cmd, kErrChecksum, {}, options_.FlashWriteDuration);
        return;
      }
      image_valid_ = true;
      image_size_ = image_expected_;
      Answer(cmd, {}, options_.FlashWriteDuration);
      return;
    }
    default:
      break;
  }
  AnswerBad(cmd, kErrBadArgument);
}

void KivoV3Simulator::OnImageRead(ByteSpan payload) {
  constexpr std::uint8_t cmd = command::ImageRead;
  if (payload.size() == 1 && payload[0] == 0) {
    // The fault changes this information answer only; reading data below still needs an image that
    // was really received.
    const bool valid = image_valid_ || faults_.ReportedImageSize;
    Bytes out{static_cast<std::uint8_t>(valid ? 1 : 0)};
    PutLe32(out, faults_.ReportedImageSize.value_or(image_valid_ ? image_size_ : 0));
    Answer(cmd, out);
    return;
  }
  if (payload.size() == 7 && payload[0] == 1 && image_valid_) {
    const std::uint32_t offset = Le32(payload, 1);
    const std::uint16_t length = Le16(payload, 5);
    if (length <= 56 && offset < image_size_) {
      // A read across the end is shortened: with a size of 100, offset 80 and length 56 return 20
      // bytes. An offset at or past the end is Bad.
      const std::uint32_t n = std::min<std::uint32_t>(length, image_size_ - offset);
      Answer(cmd, ByteSpan(image_.data() + offset, n));
      return;
    }
  }
  AnswerBad(cmd, kErrBadArgument);
}

Bytes KivoV3Simulator::StoredImage() const {
  if (!image_valid_) return {};
  // The buffer is always the whole erased area, so it is cut to the received size.
  return Bytes(image_.begin(), image_.begin() + image_size_);
}

// ---- payloads --------------------------------------------------------------------

Bytes KivoV3Simulator::PingPayload() const {
  CborValue m = CborValue::M();
  m.Set("n", CborValue::T(model_ == SimModel::KivoV3 ? "Kivo V3" : "Orlo"));
  m.Set("f", CborValue::T(options_.FirmwareVersion));
  m.Set("p", CborValue::U(kProtocolVersion));
  m.Set("v", CborValue::U(kConfigVersion));
  // Mode and report rate come from the live values, not from the working configuration.
  m.Set("m", CborValue::U(live_keyboard_mode_));
  m.Set("r", CborValue::B(live_high_rate_));
  m.Set("c", CborValue::B(true));
  m.Set("k", CborValue::B(enabled_));
  m.Set("e", CborValue::B(false));
  m.Set("s", CborValue::T(options_.BootloaderVersion));
  if (options_.PingReportsProfileAndEnabled) {
    m.Set("cp", CborValue::U(static_cast<std::uint64_t>(CurrentProfile())));
    m.Set("de", CborValue::B(enabled_));
  }
  return m.Encode();
}

Bytes KivoV3Simulator::ConfigPayload() const {
  CborValue m = CborValue::M();
  m.Set("name", CborValue::T(model_ == SimModel::KivoV3 ? "Kivo V3" : "Orlo"));
  m.Set("fw", CborValue::T(options_.FirmwareVersion));
  m.Set("proto", CborValue::U(kProtocolVersion));
  m.Set("v", CborValue::U(kConfigVersion));
  m.Set("cfg_ok", CborValue::B(true));
  m.Set("kb_ok", CborValue::B(enabled_));
  m.Set("err", CborValue::B(false));
  m.Set("s_km", CborValue::U(live_keyboard_mode_));
  m.Set("s_hr", CborValue::B(live_high_rate_));
  CborValue hall = CborValue::A();
  for (const auto& k : keys_) {
    hall.items.push_back(CborValue::A({CborValue::U(k.adcMin), CborValue::U(k.adcMax), CborValue::U(k.middle)}));
  }
  m.Set("hall", std::move(hall));
  // The working configuration follows the device keys; it is encoded where
  // it lies rather than copied into the answer (a key both carry is the
  // configuration's, in the device key's place).
  std::vector<const std::pair<std::string, CborValue>*> rest;
  // Sorts the entries before writing, because a CBOR map header states the number of pairs and the
  // total must be known first. With the default configuration that is 10 device keys plus 18
  // configuration keys.
  for (const auto& entry : working_.entries) {
    if (auto* v = m.Find(entry.first)) {
      *v = entry.second;
    } else {
      // Points into working_, which does not change during this call.
      rest.push_back(&entry);
    }
  }
  device::cbor::Writer w;
  w.WriteMapHeader(m.entries.size() + rest.size());
  for (const auto& [k, v] : m.entries) {
    w.WriteText(k);
    v.EncodeTo(w);
  }
  for (const auto* entry : rest) {
    w.WriteText(entry->first);
    entry->second.EncodeTo(w);
  }
  return w.Take();
}

// Two leading bytes, then one record per key: 2 + 7 * 7 = 51 bytes for a V3 with middle points and
// 2 + 5 * 7 = 37 without. In the last byte of a record bit 0 means calibrated and bit 1
// calibrating.
Bytes KivoV3Simulator::HallPayload() const {
  Bytes out{kConfigVersion, static_cast<std::uint8_t>(working_.At("mc").AsBool() ? 1 : 0)};
  for (const auto& k : keys_) {
    PutLe16(out, k.adcMin);
    PutLe16(out, k.adcMax);
    if (options_.HallRecordSize == 7) PutLe16(out, k.middle);
    out.push_back(static_cast<std::uint8_t>((k.calibrated ? 1 : 0) | (k.calibrating ? 2 : 0)));
  }
  return out;
}

// Not const, because reading a snapshot uses up the encoder's direction flags. A V3 with 6-byte
// records answers 7 * 6 + 5 = 47 bytes, an Orlo with 7-byte records 64 * 7 = 448.
Bytes KivoV3Simulator::DebugPayload() {
  const int record = options_.DebugRecordSize;
  const CborValue* profile = CurrentProfileMap();
  Bytes out;
  for (int i = 0; i < KeyCount(); ++i) {
    const auto& k = keys_[static_cast<std::size_t>(i)];
    double actuation = 50;
    if (profile) {
      if (const auto* ks = profile->Find("ks"); ks && static_cast<std::size_t>(i) < ks->items.size()) {
        // The current profile's "p" is the threshold in percent; 50 applies if the profile or the
        // key entry cannot be found.
        if (const auto* p = ks->items[static_cast<std::size_t>(i)].Find("p")) actuation = static_cast<double>(p->uint);
      }
    }
    // The second test keeps a key at rest from counting as pressed when "p" is 0.
    const bool pressed = k.travel >= actuation && k.travel > 0;
    PutLe16(out, RawAdc(i));
    // Travel is sent in half percent, so 62.5 becomes 125 and a full press 200, which still fits a
    // byte.
    out.push_back(static_cast<std::uint8_t>(std::lround(k.travel * 2)));
    out.push_back(pressed ? 1 : 0);
    if (record >= 5) out.push_back(static_cast<std::uint8_t>(std::lround(k.peak * 2)));
    // Set while a pressed key has come back by more than 10 percent from its peak: with a peak of
    // 100, travel 85 sets it and travel 90 does not.
    if (record >= 6) out.push_back(pressed && k.travel + 10 < k.peak ? 1 : 0);
    if (record >= 7) out.push_back(static_cast<std::uint8_t>(std::lround(k.peak * 2)));
  }
  if (model_ == SimModel::KivoV3) {
    out.push_back(encoder_button_ ? 1 : 0);
    out.push_back(encoder_cw_ ? 1 : 0);
    out.push_back(encoder_ccw_ ? 1 : 0);
    PutLe16(out, encoder_count_);
    // A detent shows once, in the next snapshot.
    encoder_cw_ = encoder_ccw_ = false;
  }
  return out;
}

// ---- configuration write ---------------------------------------------------------

namespace {

// Details for a refused configuration. ApplyConfig uses error 1 for bytes that do not decode, 2
// for something other than a map, 3 for a wrong set of keys, and 0 when a value is refused. The
// other three are the key map dimensions last read by ValidProfile.
struct Reject {
  std::uint8_t qcborErr = 0;
  std::uint8_t ly = 0, kn = 0, ln = 0;
};

bool IsUInt(const CborValue& v, std::uint64_t max) { return v.kind == Kind::UInt && v.uint <= max; }
bool IsFlag(const CborValue& v) { return v.kind == Kind::Bool; }

// The firmware decodes a map into a fixed record: every field it writes back
// must be there, and nothing else may be.
bool HasExactly(const CborValue& map, std::initializer_list<std::string_view> keys) {
  // Equal counts plus every expected key found leaves no room for an extra one. A repeated key
  // fails as well, since it takes the place of one that is then missing.
  if (map.kind != Kind::Map || map.entries.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return map.Find(k) != nullptr; });
}

// The encoder map: the key map's sub-layers, 3 encoders of 3 actions of 4
// slots. Only encoder 0 acts; with ten or more keys it is the key map's keys
// 7..9, and the firmware refuses a copy that disagrees with them.
bool ValidEncoderMap(const CborValue& ek, const CborValue& kmap) {
  if (!HasExactly(ek, {"ly", "en", "an", "ln", "d"})) return false;
  const std::uint64_t ly = kmap.At("ly").uint, kn = kmap.At("kn").uint, ln = kmap.At("ln").uint;
  if (!IsUInt(ek.At("ly"), 0xFF) || ek.At("ly").uint != ly) return false;
  for (const char* dim : {"en", "an"}) {
    if (!IsUInt(ek.At(dim), 3) || ek.At(dim).uint != 3) return false;
  }
  if (!IsUInt(ek.At("ln"), 4) || ek.At("ln").uint != 4) return false;
  const CborValue& d = ek.At("d");
  // Two sub-layers make 2 * 3 * 3 * 4 * 2 = 144 numbers.
  if (d.kind != Kind::Array || d.items.size() != ly * 3 * 3 * 4 * 2) return false;
  const auto& kd = kmap.At("d").items;
  std::size_t at = 0;
  for (std::uint64_t l = 0; l < ly; ++l) {
    for (std::uint64_t e = 0; e < 3; ++e) {
      for (std::uint64_t a = 0; a < 3; ++a) {
        for (std::uint64_t slot = 0; slot < 4; ++slot, at += 2) {
          if (!IsUInt(d.items[at], 0xFF) || !IsUInt(d.items[at + 1], 0xFFFF)) return false;
          // Zero is the expected content wherever neither branch below applies: encoders 1 and 2,
          // and slots the key map does not have.
          std::uint64_t type = 0, value = 0;
          if (e == 0 && kn >= 10 && slot < ln) {
            // Same position formula as in DefaultProfile; on a V3 with ten keys, the first action
            // of sub-layer 0 is compared with kd[56] and kd[57].
            const std::size_t k = static_cast<std::size_t>(((l * kn + 7 + a) * ln + slot) * 2);
            type = kd[k].uint;
            value = kd[k + 1].uint;
          } else if (e == 0 && kn < 10) {
            // With a seven-key map there is nothing to compare with, so any pair within the ranges
            // is taken. The loop header still advances `at`.
            continue;  // the encoder's own actions
          }
          if (d.items[at].uint != type || d.items[at + 1].uint != value) return false;
        }
      }
    }
  }
  return true;
}

// Checks one profile against what this firmware can hold.
bool ValidProfile(const CborValue& p, SimModel model, Reject& why) {
  if (!HasExactly(p, {"ks", "kmap", "mb", "c", "lm", "ls", "lr", "fr", "spc", "so", "ek", "cvp"})) return false;
  const int keys = ModelKeys(model);
  const CborValue* ks = p.Find("ks");
  if (!ks || ks->kind != Kind::Array || ks->items.size() != static_cast<std::size_t>(keys)) return false;
  for (const auto& key : ks->items) {
    if (!HasExactly(key, {"p", "r", "d", "rd", "e", "cb", "cr", "ca", "cbi", "cri", "cai"})) return false;
    for (const auto& [name, v] : key.entries) {
      if (name == "e" ? !IsFlag(v) : !IsUInt(v, 0xFF)) return false;
    }
  }
  const CborValue* kmap = p.Find("kmap");
  if (!kmap || !HasExactly(*kmap, {"ly", "kn", "ln", "d"})) return false;
  const CborValue* ly = kmap->Find("ly");
  const CborValue* kn = kmap->Find("kn");
  const CborValue* ln = kmap->Find("ln");
  const CborValue* d = kmap->Find("d");
  if (!ly || !kn || !ln || !d || !IsUInt(*ly, 2) || !IsUInt(*kn, 0xFF) || !IsUInt(*ln, 4) || d->kind != Kind::Array) {
    return false;
  }
  // Recorded as soon as they are known to fit a byte, so a refusal further down can report them.
  why.ly = static_cast<std::uint8_t>(ly->uint);
  why.kn = static_cast<std::uint8_t>(kn->uint);
  why.ln = static_cast<std::uint8_t>(ln->uint);
  // A V3 may send its seven keys alone or with the three encoder actions as keys 7 to 9; an Orlo
  // must send 64.
  const bool knOk = kn->uint == static_cast<std::uint64_t>(keys) ||
                    (model == SimModel::KivoV3 && kn->uint == static_cast<std::uint64_t>(keys) + 3);
  // The flat list must match the dimensions exactly, because later lookups compute positions from
  // them: 2 * 10 * 4 * 2 = 160 numbers for the V3 defaults.
  if (!knOk || d->items.size() != ly->uint * kn->uint * ln->uint * 2) return false;
  for (std::size_t i = 0; i < d->items.size(); ++i) {
    // Even positions hold action types, odd ones their values.
    if (!IsUInt(d->items[i], i % 2 == 0 ? 0xFF : 0xFFFF)) return false;
  }
  if (!ValidEncoderMap(p.At("ek"), *kmap)) return false;
  for (const char* k : {"mb", "lm", "ls", "spc"}) {
    const CborValue* v = p.Find(k);
    if (v && !IsUInt(*v, 0xFF)) return false;
  }
  if (const CborValue* c = p.Find("c"); c && !IsUInt(*c, 0xFFFFFFFFu)) return false;
  return true;
}

}  // namespace

// Checks the whole configuration, then replaces the working one. Returns true only if a change
// needs a re-enumeration; a refusal returns false with `extra` filled, so callers must look at
// `extra` first.
bool KivoV3Simulator::ApplyConfig(ByteSpan cbor, Bytes& extra) {
  auto reject = [&](const Reject& why, std::size_t offset) {
    // Eight bytes: error, offset and received size, the latter two low byte first, then the three
    // dimensions.
    extra = {why.qcborErr,
             static_cast<std::uint8_t>(offset & 0xFF),
             static_cast<std::uint8_t>(offset >> 8),
             static_cast<std::uint8_t>(cbor.size() & 0xFF),
             static_cast<std::uint8_t>(cbor.size() >> 8),
             why.ly,
             why.kn,
             why.ln};
    return false;
  };
  CborValue in;
  try {
    in = CborValue::Decode(cbor);
  } catch (const device::cbor::Error&) {
    return reject(Reject{1, 0, 0, 0}, 0);
  }
  if (in.kind != Kind::Map) return reject(Reject{2}, 0);
  if (!HasExactly(in, {"km", "cp", "pfs", "rdb", "pdb", "pdp", "hr", "kp", "kpt", "dzh", "ac", "hf", "st", "dt", "dta",
                       "pme", "ci", "mc"})) {
    return reject(Reject{3}, 0);
  }
  static const std::set<std::string> kBytes{"km", "cp", "pdp", "kpt", "dzh", "hf", "dta"};
  static const std::set<std::string> kWords{"rdb", "pdb", "st", "dt"};
  static const std::set<std::string> kFlags{"hr", "kp", "ac", "pme", "ci", "mc"};
  Reject why;
  std::size_t profiles = working_.At("pfs").items.size();
  for (const auto& [key, v] : in.entries) {
    bool ok = true;
    if (kBytes.contains(key))
      ok = IsUInt(v, 0xFF);
    else if (kWords.contains(key))
      ok = IsUInt(v, 0xFFFF);
    else if (kFlags.contains(key))
      ok = IsFlag(v);
    else if (key == "pfs") {
      ok = v.kind == Kind::Array && !v.items.empty() && v.items.size() <= kMaxProfiles;
      for (std::size_t i = 0; ok && i < v.items.size(); ++i) ok = ValidProfile(v.items[i], model_, why);
      // The profile count to check "cp" against is the incoming one, not the one in use.
      if (ok) profiles = v.items.size();
    }
    if (!ok) return reject(why, 0);
  }
  // Done after the loop because "cp" may come before "pfs" in the map, when the new profile count
  // is not yet known.
  if (const CborValue* cp = in.Find("cp"); cp && cp->uint >= profiles) return reject(why, 0);
  // Only now, with everything checked, does the working configuration change.
  const CborValue before = working_;
  for (const auto& [key, v] : in.entries) {
    if (kBytes.contains(key) || kWords.contains(key) || kFlags.contains(key) || key == "pfs") working_.Set(key, v);
  }
  if (working_.At("cp").uint >= working_.At("pfs").items.size()) working_.Set("cp", CborValue::U(0));
  // Turning PC macros on or off counts as a mode change too, besides the keyboard mode and the
  // report rate.
  const bool modeChanged = working_.At("km").uint != before.At("km").uint ||
                           working_.At("hr").boolean != before.At("hr").boolean ||
                           working_.At("pme").boolean != before.At("pme").boolean;
  if (modeChanged) {
    live_keyboard_mode_ = static_cast<std::uint8_t>(working_.At("km").uint);
    live_high_rate_ = working_.At("hr").boolean;
  }
  return modeChanged;
}

// ---- physical side -----------------------------------------------------------------

std::uint16_t KivoV3Simulator::RawAdc(int key) const {
  const auto& k = keys_.at(static_cast<std::size_t>(key));
  // A straight line from rest to bottom: key 0 at 25 percent reads 1450 + 2000 * 0.25 = 1950. An
  // index outside the keypad throws.
  return static_cast<std::uint16_t>(std::lround(k.restAdc + (k.bottomAdc - k.restAdc) * k.travel / 100.0));
}

void KivoV3Simulator::SetKeyTravel(int key, double percent) {
  auto& k = keys_.at(static_cast<std::size_t>(key));
  // Taken before the travel changes, so the host event marks the crossing only: 49 to 50 reports,
  // 60 to 80 does not. The threshold is fixed at 50 here and does not follow the profile's "p".
  const bool wasPressedPc = k.travel >= 50;
  k.travel = std::clamp(percent, 0.0, 100.0);
  // A key back at the top starts a new peak; otherwise the peak keeps the deepest travel of the
  // press.
  if (k.travel <= 1) k.peak = 0;
  k.peak = std::max(k.peak, k.travel);
  OnTravelChanged(key);
  // A key bound to a PC action reports a host event when it goes down.
  if (!wasPressedPc && k.travel >= 50 && working_.At("pme").AsBool() && present_) {
    if (const CborValue* p = CurrentProfileMap()) {
      const CborValue& kmap = p->At("kmap");
      const auto ln = kmap.At("ln").uint;
      const auto& d = kmap.At("d").items;
      // First sub-layer, first slot: key 3 of a map with four slots is at 3 * 4 * 2 = 24, its
      // value right after it.
      const std::size_t at = static_cast<std::size_t>(key) * ln * 2;
      if (ln > 0 && at + 1 < d.size() && d[at].uint == kActionPc) {
        // Built whole, with its own first byte instead of the 0 that EmitPacket adds; only the low
        // byte of the action's value is carried.
        Bytes report(65, 0);
        report[0] = kHostEventReport;
        report[1] = 1;
        report[3] = static_cast<std::uint8_t>(d[at + 1].uint);
        EmitReport(report, {});
      }
    }
  }
}

void KivoV3Simulator::OnTravelChanged(int key) {
  auto& k = keys_[static_cast<std::size_t>(key)];
  if (!k.calibrating) return;
  const std::uint16_t raw = RawAdc(key);
  k.seenMin = std::min(k.seenMin, raw);
  k.seenMax = std::max(k.seenMax, raw);
  // Calibrated once a full press has been seen and the key is back up.
  const int full = k.bottomAdc - k.restAdc;
  // Needs nine tenths of the key's span, 1800 of 2000 for key 0. Pressed to 95 percent from rest
  // and released, it has seen 1450 to 3350, passes with 1900, and those two readings become adcMin
  // and adcMax.
  if (k.seenMax - k.seenMin >= full * 9 / 10 && k.travel <= 5) {
    k.calibrating = false;
    k.calibrated = true;
    k.adcMin = k.seenMin;
    k.adcMax = k.seenMax;
  }
}

void KivoV3Simulator::ScriptKeyTravel(int key, const std::vector<std::pair<async::Duration, double>>& steps) {
  std::weak_ptr<bool> alive = alive_;
  for (const auto& [at, travel] : steps) {
    // Guarded by the simulator's lifetime but not by the epoch: fingers keep moving while the
    // device is off the bus, so scripted travel goes on through a detach.
    ex_.SetTimer(at, [this, alive, key, travel = travel] {
      if (auto a = alive.lock(); a && *a) SetKeyTravel(key, travel);
    });
  }
}

void KivoV3Simulator::PressAndRelease(int key) {
  ScriptKeyTravel(key, {{std::chrono::milliseconds(10), 100.0}, {std::chrono::milliseconds(30), 0.0}});
}

void KivoV3Simulator::TurnEncoder(int steps) {
  // The count wraps at 16 bits, so one step back from 0 gives 65535.
  encoder_count_ = static_cast<std::uint16_t>(encoder_count_ + steps);
  // One flag per direction, however many steps are turned; both are set if the knob went both ways
  // between two debug snapshots.
  if (steps > 0) encoder_cw_ = true;
  if (steps < 0) encoder_ccw_ = true;
}

void KivoV3Simulator::SetEncoderButton(bool pressed) { encoder_button_ = pressed; }

}  // namespace veltrix::sim
