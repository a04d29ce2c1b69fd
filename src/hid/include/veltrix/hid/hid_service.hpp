#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "veltrix/common/json.hpp"
#include "veltrix/hid/backend.hpp"
#include "veltrix/hid/poison_mutex.hpp"
#include "veltrix/hid/records.hpp"

namespace veltrix::hid {

// Error texts the page sees (the Chinese ones are the program's own).
inline constexpr const char* kInitFailed = "hidapi 初始化失败";
inline constexpr const char* kOpenBusy = "打开 session 忙：设备枚举卡顿(refresh stall)中，请重试";
inline constexpr const char* kOpenTimeout = "打开 session 超时";
inline constexpr const char* kOpenWorkerEnded = "打开 session 失败：worker 线程提前结束";
inline constexpr const char* kEmptyReport = "HID report 至少 1 字节（reportId）";
std::string NoProtocolCollectionText(const std::string& stableId);
std::string SessionNotOpenText(std::int32_t handle);
std::string StreamLengthText(std::size_t length, std::uint64_t packetSize);
std::string ScreenCollectionMissingText(const std::string& usagePages);
std::string PacedBatchText(std::size_t packets, std::chrono::microseconds spacing);
std::string PacedHeadText(std::size_t length, std::uint64_t headSize, std::uint64_t packetSize);

// A paced batch plays for at most this long: its lane thread sleeps between packets.
inline constexpr std::size_t kMaxPacedPackets = 16;
inline constexpr std::chrono::milliseconds kMaxPacedSpacing{100};
inline constexpr std::uint64_t kMaxPacedPacketSize = 4096;

// Limits of the enumeration and open workers.
inline constexpr std::chrono::milliseconds kListWait{800};
inline constexpr std::chrono::milliseconds kOpenWait{9500};
inline constexpr std::chrono::milliseconds kOpenDeadline{9000};
inline constexpr std::chrono::milliseconds kOpenRetry{40};
inline constexpr std::chrono::milliseconds kIdlePoll{2};
// After a write an answer is due: the reader polls every kAnswerPoll for
// kAnswerWindow instead of sleeping kIdlePoll, still one non-blocking read at
// a time under the device lock.
inline constexpr std::chrono::microseconds kAnswerPoll{100};
inline constexpr std::chrono::milliseconds kAnswerWindow{20};
inline constexpr std::size_t kReadBufferSize = 65;

// A failure of a HID command; what() is the text the caller gets.
class HidCommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Input reports whose first byte is this go to "hid-host-event:{h}" only.
inline constexpr std::uint8_t kHostEventReportId = 0x8D;

// Where input events go ("hid-input:{h}", "hid-host-event:{h}"). Called from
// emitter threads; must be thread-safe.
class HidEventSink {
 public:
  virtual ~HidEventSink() = default;
  virtual void Emit(const std::string& event, const Json& payload) = 0;
};

struct HidState;  // shared with the service's threads (private)
struct SharedDevice;

// The HID commands. Every method may block (bounded where the page waits) and
// throws HidCommandError or PoisonedLockError with the text for the caller;
// call them from worker threads, never from the UI loop.
class HidService {
 public:
  // Creates the context (one enumeration); throws HidCommandError(kInitFailed).
  HidService(std::shared_ptr<HidBackend> backend, std::shared_ptr<HidEventSink> events);

  Json ListDevices();
  Json RequestDevice(const std::string& filtersJson);
  bool HasKeyboardCollection(std::uint16_t vendorId, std::uint16_t productId);

  std::int32_t OpenSession(const std::string& stableId);
  void StartInputListener(std::int32_t handle);
  void StopInputListener(std::int32_t handle);
  void WriteReport(std::int32_t handle, const std::string& base64Bytes);
  void CloseSession(std::int32_t handle);

  std::int32_t OpenStreamSession(const std::string& stableId);
  void StreamWritePackets(std::int32_t handle, const std::string& base64Bytes, std::uint64_t packetSize);
  // Packets `spacing` apart, the first at once, so that a batch of LED frames plays at its rate
  // from here and the page sends one call per batch. `base64Bytes` holds each packet's first
  // `headSize` bytes; the rest of a packet up to `packetSize` is zeros (an LED frame fills a few
  // dozen bytes of a kilobyte). Each packet takes the device lock on its own; once CloseSession
  // has returned nothing more of the batch is written.
  void StreamWritePacketsPaced(std::int32_t handle, const std::string& base64Bytes, std::uint64_t headSize,
                               std::uint64_t packetSize, std::chrono::microseconds spacing);

  // Worker, reader and emitter threads still running (tests wait for 0).
  int LiveThreadCount() const;
  std::size_t SessionCount();

 private:
  std::int32_t Insert(std::unique_ptr<HidDevice> device, HidDeviceRecord record);
  std::shared_ptr<SharedDevice> DeviceOf(std::int32_t handle);
  // A session's device and the flag CloseSession sets.
  std::pair<std::shared_ptr<SharedDevice>, std::shared_ptr<std::atomic<bool>>> SessionOf(std::int32_t handle);

  std::shared_ptr<HidState> state_;
};

}  // namespace veltrix::hid
