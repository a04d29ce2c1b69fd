/*
 * Turns command calls carrying base64, JSON and integer handles into work on a HID backend.
 * Opening a session files a device in a table under a new handle; writes, listeners and closes
 * look it up there, then use the shared device without holding the table's lock. Device listing,
 * the keyboard check and OpenSession make their backend calls on worker threads, so the caller's
 * wait for an answer is bounded. An input listener is two threads joined by a queue, one reading
 * the device and one emitting events.
 */
#include "veltrix/hid/hid_service.hpp"

#include <thread>
#include <variant>

#include "hid_state.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/common/hex.hpp"
#include "worker_threads.hpp"

namespace veltrix::hid {

std::string NoProtocolCollectionText(const std::string& stableId) {
  return "找不到 stableId=" + stableId + " 的协议 collection";
}
std::string SessionNotOpenText(std::int32_t handle) { return "session " + std::to_string(handle) + " 未打开"; }
std::string PacedBatchText(std::size_t packets, std::chrono::microseconds spacing) {
  return "paced batch of " + std::to_string(packets) + " packets " + std::to_string(spacing.count()) +
         " µs apart: at most " + std::to_string(kMaxPacedPackets) + " packets, " +
         std::to_string(std::chrono::microseconds(kMaxPacedSpacing).count()) + " µs apart";
}
std::string PacedHeadText(std::size_t length, std::uint64_t headSize, std::uint64_t packetSize) {
  return "paced batch of " + std::to_string(length) + " bytes: not whole heads of " + std::to_string(headSize) +
         " bytes, each at most a packet of " + std::to_string(packetSize);
}
std::string StreamLengthText(std::size_t length, std::uint64_t packetSize) {
  return "stream packets 长度 " + std::to_string(length) + " 必须是 packet_size " + std::to_string(packetSize) +
         " 的非零整数倍";
}
std::string ScreenCollectionMissingText(const std::string& usagePages) {
  return "找不到副屏 collection (0xFF02)。该设备当前暴露的 collection: [" + usagePages +
         "]。只有 0xFF00 → 设备未 device_enabled（副屏接口随键盘接口一起被隐藏，先启用设备）；有键盘 collection 但无 "
         "0xFF02 → 固件未刷入带副屏接口的新版本。";
}

namespace {

using Clock = std::chrono::steady_clock;

// Every thread of ours is counted, so tests can wait for all of them to end.
std::shared_ptr<std::atomic<int>> LiveCounter(const std::shared_ptr<HidState>& state) {
  // An aliasing shared_ptr: it points at the counter but owns the whole HidState, so the state
  // outlives any thread that still holds it.
  return {state, &state->liveThreads};
}

// Busy and Failed stay apart because ListDevices answers a busy lock from its cache but throws a
// backend error with its text.
struct Busy {};
struct Failed {
  std::string text;
};

using ReportQueue = UnboundedQueue<Bytes>;

// Maps a decode error to the command error type. Callers decode first, so malformed text fails
// before a handle is looked up or a device is touched.
Bytes DecodeBase64(const std::string& text) {
  try {
    return base64::Decode(text);
  } catch (const base64::DecodeError& e) {
    throw HidCommandError(e.what());
  }
}

// Refreshes the interface list on a worker thread and runs `read` on the
// fresh list still under the context's lock; the caller waits at most
// kListWait. nullopt when the lock is busy or poisoned, the worker died or the
// limit passed: the caller then answers without the library.
template <class T, class Read>
std::optional<std::variant<T, Failed>> RefreshAndRead(const std::shared_ptr<HidState>& state, Read read) {
  using Answer = std::variant<T, Busy, Failed>;
  OneShot<Answer> channel;
  // The closure holds its own state pointer, reader and sender, so it can finish after the caller
  // has given up; its late answer then goes unread.
  Spawn(LiveCounter(state), [state, read = std::move(read), tx = channel.MakeSender()]() mutable {
    Answer answer = Busy{};
    if (auto guard = state->contextLock.TryLockSound()) {
      try {
        // The list is replaced only once Enumerate has returned, so a HidError leaves the previous
        // interfaces in place for OpenSession to search.
        state->context.interfaces = state->context.backend->Enumerate();
        answer = read(*state);
      } catch (const HidError& e) {
        answer = Failed{e.what()};
      }
    }  // released before answering: the caller's next call must not find it busy
    tx.Send(answer);
  });
  Answer answer;
  // A timeout, a worker that ended and a Busy answer all become nullopt. Failed travels as a value
  // because an exception caught on the worker cannot reach the caller by itself.
  if (channel.WaitFor(kListWait, answer) != OneShot<Answer>::Outcome::Value) return std::nullopt;
  if (auto* value = std::get_if<T>(&answer)) return std::move(*value);
  if (auto* failed = std::get_if<Failed>(&answer)) return std::move(*failed);
  return std::nullopt;
}

}  // namespace

HidService::HidService(std::shared_ptr<HidBackend> backend, std::shared_ptr<HidEventSink> events)
    : state_(std::make_shared<HidState>()) {
  state_->events = std::move(events);
  state_->context.backend = std::move(backend);
  // This first enumeration gives OpenSession a list to search, since it never refreshes one. Any
  // standard exception becomes kInitFailed and its own text is dropped.
  try {
    state_->context.interfaces = state_->context.backend->Enumerate();
  } catch (const std::exception&) {
    throw HidCommandError(kInitFailed);
  }
}

// Answers with a fresh listing limited to kMakerVendorId, or with the cached copy when no answer
// came in time. The cache starts empty, so a fallback before the first good listing gives an empty
// array.
Json HidService::ListDevices() {
  auto fresh = RefreshAndRead<std::vector<HidDeviceRecord>>(state_, [](HidState& state) {
    auto records = ListRecords(state.context.interfaces, {HidDeviceFilter{kMakerVendorId, std::nullopt}});
    try {
      // Still under the context's lock: context first, cache second.
      auto cache = state.cacheLock.Lock();
      state.cache = records;
    } catch (const PoisonedLockError&) {
      // The listing itself is good; only the fallback copy is lost.
    }
    return records;
  });
  if (fresh) {
    // A backend error is thrown even if a cached listing exists; the cache stands in only for a
    // missing answer.
    if (auto* failed = std::get_if<Failed>(&*fresh)) throw HidCommandError(failed->text);
  }
  std::vector<HidDeviceRecord> records;
  if (fresh) {
    records = std::get<std::vector<HidDeviceRecord>>(std::move(*fresh));
  } else {
    // Busy, a worker that died, or a stall past the limit: the last good listing.
    auto guard = state_->cacheLock.Lock();
    records = state_->cache;
  }
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r.ToJson());
  return out;
}

// Works on the caller's thread and waits for the context lock without kListWait's limit. The first
// match in enumeration order is returned, no match gives JSON null, and the cache is left as it
// was.
Json HidService::RequestDevice(const std::string& filtersJson) {
  std::vector<HidDeviceFilter> filters;
  try {
    filters = ParseFilters(filtersJson);
  } catch (const std::invalid_argument& e) {
    throw HidCommandError(e.what());
  }
  std::vector<HidDeviceRecord> records;
  std::optional<std::string> error;
  {
    auto guard = state_->contextLock.Lock();
    // The HidError is caught while the guard is held and thrown again after it, because unwinding
    // through the guard would poison contextLock for later commands.
    try {
      state_->context.interfaces = state_->context.backend->Enumerate();
      records = ListRecords(state_->context.interfaces, filters);
    } catch (const HidError& e) {
      error = e.what();
    }
  }
  if (error) throw HidCommandError(*error);
  if (records.empty()) return nullptr;
  return records.front().ToJson();
}

bool HidService::HasKeyboardCollection(std::uint16_t vendorId, std::uint16_t productId) {
  // All four values must match on one interface entry. False therefore needs a finished refresh
  // without such an entry; a busy lock, a timeout and a backend error all end in true.
  auto fresh = RefreshAndRead<bool>(state_, [vendorId, productId](HidState& state) {
    for (const auto& info : state.context.interfaces) {
      if (info.vendorId == vendorId && info.productId == productId && info.usagePage == kGenericDesktopUsagePage &&
          info.usage == kKeyboardUsage)
        return true;
    }
    return false;
  });
  if (fresh) {
    if (auto* found = std::get_if<bool>(&*fresh)) return *found;
  }
  // Unknown is answered as "present" so the page never hides a keyboard by mistake.
  return true;
}

// Takes ownership of an open device and files it under the next handle, counting from 1. A close
// does not give its handle back, so an old handle reports an unopened session instead of reaching
// a newer device.
std::int32_t HidService::Insert(std::unique_ptr<HidDevice> device, HidDeviceRecord record) {
  const std::int32_t handle = state_->nextHandle.fetch_add(1);
  HidSession session;
  session.device = std::make_shared<SharedDevice>();
  session.device->device = std::move(device);
  // Two flags, because stopping the listener must leave the session usable for writes, while
  // closing ends both.
  session.stop = std::make_shared<std::atomic<bool>>(false);
  session.closed = std::make_shared<std::atomic<bool>>(false);
  session.record = std::move(record);
  auto guard = state_->sessionsLock.Lock();
  state_->sessions.emplace(handle, std::move(session));
  return handle;
}

// Opens a vendor interface by stable id on a worker that retries the context lock, while the
// caller waits up to kOpenWait. Only a successful answer reaches Insert, so a failed or timed-out
// open leaves no session behind.
std::int32_t HidService::OpenSession(const std::string& stableId) {
  struct Opened {
    std::unique_ptr<HidDevice> device;
    HidDeviceRecord record;
  };
  using Answer = std::variant<Opened, std::string>;
  OneShot<Answer> channel;
  Spawn(LiveCounter(state_), [state = state_, stableId, tx = channel.MakeSender()]() mutable {
    // This deadline limits only the wait for the lock. A backend Open that stalls is covered by
    // the caller's kOpenWait instead.
    const auto deadline = Clock::now() + kOpenDeadline;
    Answer answer;
    for (;;) {
      if (auto guard = state->contextLock.TryLockSound()) {
        // The list as it stands: opening never refreshes.
        for (const auto& info : state->context.interfaces) {
          // Interfaces of one device that report the same serial number share a stable id, so the
          // usage page test is what picks the protocol interface among them.
          if (!IsVendorInterface(info) || StableId(info) != stableId) continue;
          try {
            answer = Opened{state->context.backend->Open(info.path), BuildRecord(info)};
          } catch (const HidError& e) {
            answer = std::string(e.what());
          }
          // The entry behind `info` must not be used past this point: once the lock is free, a
          // refresh may replace the list it lives in.
          guard.reset();
          tx.Send(answer);  // a late device stays in `answer` and closes here
          return;
        }
        // The whole list was searched, so this answer is final; only a lock that could not be
        // taken leads to another round.
        answer = NoProtocolCollectionText(stableId);
        guard.reset();
        tx.Send(answer);
        return;
      }
      if (Clock::now() >= deadline) {
        answer = std::string(kOpenBusy);
        tx.Send(answer);
        return;
      }
      std::this_thread::sleep_for(kOpenRetry);
    }
  });

  Answer answer;
  // kOpenBusy arrives as an ordinary value from a worker that gave up on the lock. TimedOut means
  // the worker is still occupied, for example inside the backend's Open.
  switch (channel.WaitFor(kOpenWait, answer)) {
    case OneShot<Answer>::Outcome::TimedOut:
      throw HidCommandError(kOpenTimeout);
    case OneShot<Answer>::Outcome::Ended:
      throw HidCommandError(kOpenWorkerEnded);
    case OneShot<Answer>::Outcome::Value:
      break;
  }
  if (auto* err = std::get_if<std::string>(&answer)) throw HidCommandError(*err);
  auto& opened = std::get<Opened>(answer);
  return Insert(std::move(opened.device), std::move(opened.record));
}

// Starts an emitter and a reader for an open session. The queue between them keeps a slow event
// sink from holding up device reads.
void HidService::StartInputListener(std::int32_t handle) {
  std::shared_ptr<SharedDevice> device;
  std::shared_ptr<std::atomic<bool>> stop;
  {
    auto guard = state_->sessionsLock.Lock();
    if (auto it = state_->sessions.find(handle); it != state_->sessions.end()) {
      // Copying the shared pointers under the table's lock keeps the device and the flag alive for
      // the threads after CloseSession erases the entry.
      device = it->second.device;
      stop = it->second.stop;
    }
  }
  if (!device) throw HidCommandError(SessionNotOpenText(handle));
  const std::string inputEvent = "hid-input:" + std::to_string(handle);
  const std::string hostEvent = "hid-host-event:" + std::to_string(handle);
  auto queue = std::make_shared<ReportQueue>();

  Spawn(LiveCounter(state_), [state = state_, queue, inputEvent, hostEvent] {
    // Each thread closes its end of the queue from a destructor, so the other one learns of any
    // exit, exceptions included: the reader leaves when Push fails, the emitter when Pop yields
    // nothing.
    struct Leave {
      ReportQueue& q;
      ~Leave() { q.CloseReceiver(); }
    } leave{*queue};
    while (auto report = queue->Pop()) {
      const Json payload = base64::Encode(*report);
      try {
        // The first byte selects the event name and stays in the payload. front() needs a
        // non-empty report, which holds because the reader queues nothing when n is 0.
        state->events->Emit(report->front() == kHostEventReportId ? hostEvent : inputEvent, payload);
      } catch (...) {
        // Emit results are ignored.
      }
    }
  });

  Spawn(LiveCounter(state_), [device = std::move(device), stop = std::move(stop), queue] {
    struct Leave {
      ReportQueue& q;
      ~Leave() { q.CloseSender(); }
    } leave{*queue};
    std::uint8_t buffer[kReadBufferSize];
    // A stop or close is noticed at the next pass. Until the thread ends, its own reference keeps
    // the device open.
    while (!stop->load()) {
      std::size_t n = 0;
      {
        // The lock covers one read with zero timeout, so writers can get in between polls. The
        // waiting is done in IdlePause, after this guard is gone.
        auto guard = device->lock.Lock();
        try {
          n = device->device->Read(buffer, std::chrono::milliseconds(0));
        } catch (const HidError&) {
          return;  // unplugged: the session stays open but goes silent
        }
      }
      if (n == 0) {
        device->IdlePause();
        continue;
      }
      if (!queue->Push(Bytes(buffer, buffer + n))) return;
    }
  });
}

// An unknown handle is ignored. The call does not wait for the reader, so a report already read
// may still be emitted after it returns.
void HidService::StopInputListener(std::int32_t handle) {
  auto guard = state_->sessionsLock.Lock();
  if (auto it = state_->sessions.find(handle); it != state_->sessions.end()) it->second.stop->store(true);
}

// Returns copies of the shared pointers, so a CloseSession running at the same time can erase the
// entry without taking the device from under the caller.
std::pair<std::shared_ptr<SharedDevice>, std::shared_ptr<std::atomic<bool>>> HidService::SessionOf(
    std::int32_t handle) {
  std::pair<std::shared_ptr<SharedDevice>, std::shared_ptr<std::atomic<bool>>> found;
  {
    // Thrown outside: an exception leaving a held lock poisons it.
    auto guard = state_->sessionsLock.Lock();
    if (auto it = state_->sessions.find(handle); it != state_->sessions.end())
      found = {it->second.device, it->second.closed};
  }
  if (!found.first) throw HidCommandError(SessionNotOpenText(handle));
  return found;
}

std::shared_ptr<SharedDevice> HidService::DeviceOf(std::int32_t handle) { return SessionOf(handle).first; }

void HidService::WriteReport(std::int32_t handle, const std::string& base64Bytes) {
  const Bytes report = DecodeBase64(base64Bytes);
  if (report.empty()) throw HidCommandError(kEmptyReport);
  auto device = DeviceOf(handle);
  std::optional<std::string> error;
  {
    auto guard = device->lock.Lock();
    try {
      device->device->Write(report);
    } catch (const HidError& e) {
      error = e.what();
    }
  }
  if (error) throw HidCommandError(*error);
  // Called after the device lock is free, because the reader it wakes reads at once and would
  // otherwise block on that lock. A failed write does not get here.
  device->NoteWrite();
}

void HidService::CloseSession(std::int32_t handle) {
  std::shared_ptr<SharedDevice> last;  // released after the table's lock
  {
    auto guard = state_->sessionsLock.Lock();
    if (auto it = state_->sessions.find(handle); it != state_->sessions.end()) {
      // The flags are set before the device lock is taken below. A paced batch holding that lock
      // finishes its current packet, and its next one finds closed set. A second close finds no
      // entry and does nothing.
      it->second.stop->store(true);
      it->second.closed->store(true);
      last = std::move(it->second.device);
      state_->sessions.erase(it);
    }
  }
  // A paced batch checks the closed flag under the device lock before each packet: once this
  // lock was ours, it writes nothing more.
  if (last) {
    try {
      auto wait = last->lock.Lock();
    } catch (const PoisonedLockError&) {
      // Nothing is written through a poisoned lock any more.
    }
  }
}

// Opens the screen interface on the caller's thread. It searches the list as it stands and
// refreshes only when the interface is missing, so a device plugged in since the last refresh is
// still found.
std::int32_t HidService::OpenStreamSession(const std::string& stableId) {
  std::unique_ptr<HidDevice> device;
  HidDeviceRecord record;
  std::optional<std::string> error;
  // The lambda allows early returns from the locked section. The guard is gone when it ends, so
  // Insert takes the table's lock with the context lock already free.
  [&] {
    auto guard = state_->contextLock.Lock();
    auto& ctx = state_->context;
    auto find = [&]() -> const HidInterfaceInfo* {
      for (const auto& info : ctx.interfaces) {
        if (info.usagePage == kScreenUsagePage && StableId(info) == stableId) return &info;
      }
      return nullptr;
    };
    const HidInterfaceInfo* found = find();
    if (found == nullptr) {
      try {
        ctx.interfaces = ctx.backend->Enumerate();
      } catch (const HidError& e) {
        error = e.what();
        return;
      }
      // The search runs again because find returns a pointer into ctx.interfaces, and the refresh
      // has just replaced that vector's content.
      found = find();
    }
    if (found == nullptr) {
      // Collects the usage pages this stable id does expose, because the message uses them to tell
      // a disabled device from one with older firmware.
      std::string pages;
      for (const auto& info : ctx.interfaces) {
        if (StableId(info) != stableId) continue;
        if (!pages.empty()) pages += ", ";
        pages += "0x" + hex::Word(info.usagePage, 4);
      }
      error = ScreenCollectionMissingText(pages);
      return;
    }
    try {
      device = ctx.backend->Open(found->path);
    } catch (const HidError& e) {
      error = e.what();
      return;
    }
    record = BuildRecord(*found);
  }();
  // Errors leave the locked section as values: only a crash poisons the lock.
  if (error) throw HidCommandError(*error);
  return Insert(std::move(device), std::move(record));
}

void HidService::StreamWritePackets(std::int32_t handle, const std::string& base64Bytes, std::uint64_t packetSize) {
  const Bytes data = DecodeBase64(base64Bytes);
  // Zero is tested first because the modulo would divide by it. A packetSize of 64 accepts 128
  // bytes as two packets and refuses 100. Passing also means packetSize is no larger than the
  // data, which bounds the buffer below.
  if (packetSize == 0 || data.empty() || data.size() % packetSize != 0)
    throw HidCommandError(StreamLengthText(data.size(), packetSize));
  auto device = DeviceOf(handle);
  // One byte longer than a packet: hidapi takes the report ID from the first byte, and 0 stands
  // for a device without numbered reports.
  Bytes report(packetSize + 1, 0);
  std::optional<std::string> error;
  {
    // One lock for the whole batch: batches on a session never interleave.
    auto guard = device->lock.Lock();
    // The first failed write ends the loop. Packets before it have already been sent and are not
    // taken back.
    for (std::size_t offset = 0; offset < data.size() && !error; offset += packetSize) {
      report[0] = 0x00;
      const auto from = data.begin() + static_cast<std::ptrdiff_t>(offset);
      std::copy(from, from + static_cast<std::ptrdiff_t>(packetSize), report.begin() + 1);
      try {
        device->device->Write(report);
      } catch (const HidError& e) {
        error = e.what();
      }
    }
  }
  if (error) throw HidCommandError(*error);
}

// Sends each head as a full packet padded with zeros, so the caller need not transfer the padding.
// With a head of 16 and a packet of 64, 48 bytes become three reports of 65 bytes: the ID, 16
// bytes of data and 48 zeros.
void HidService::StreamWritePacketsPaced(std::int32_t handle, const std::string& base64Bytes, std::uint64_t headSize,
                                         std::uint64_t packetSize, std::chrono::microseconds spacing) {
  const Bytes data = DecodeBase64(base64Bytes);
  if (headSize == 0 || headSize > packetSize || packetSize > kMaxPacedPacketSize || data.empty() ||
      data.size() % headSize != 0)
    throw HidCommandError(PacedHeadText(data.size(), headSize, packetSize));
  const std::size_t packets = data.size() / headSize;
  // The caller's thread sleeps through the batch, so both limits together bound that time: n
  // packets mean n - 1 gaps.
  if (packets > kMaxPacedPackets || spacing > kMaxPacedSpacing || spacing.count() < 0)
    throw HidCommandError(PacedBatchText(packets, spacing));
  auto [device, closed] = SessionOf(handle);
  // Zeroed once for the whole batch. Each copy overwrites only bytes 1 to headSize, so the report
  // ID and the padding stay zero.
  Bytes report(packetSize + 1, 0);
  auto due = std::chrono::steady_clock::now();
  for (std::size_t offset = 0; offset < data.size(); offset += headSize) {
    if (offset > 0) {
      // Due times count from the start and not from the end of the last write, so write times do
      // not add up. With 500 µs spacing, packets are due at 0, 500 and 1000 µs; after a slow write
      // the next sleep returns at once.
      due += spacing;
      std::this_thread::sleep_until(due);
    }
    const auto from = data.begin() + static_cast<std::ptrdiff_t>(offset);
    std::copy(from, from + static_cast<std::ptrdiff_t>(headSize), report.begin() + 1);
    std::optional<std::string> error;
    {
      // Locking per packet lets the reader and other writers in during the gaps. A close can also
      // happen there, so the flag is checked again each time.
      auto guard = device->lock.Lock();
      if (closed->load()) {
        error = SessionNotOpenText(handle);
      } else {
        try {
          device->device->Write(report);
        } catch (const HidError& e) {
          error = e.what();
        }
      }
    }
    if (error) throw HidCommandError(*error);
  }
}

int HidService::LiveThreadCount() const { return state_->liveThreads.load(); }

std::size_t HidService::SessionCount() {
  auto guard = state_->sessionsLock.Lock();
  return state_->sessions.size();
}

}  // namespace veltrix::hid
