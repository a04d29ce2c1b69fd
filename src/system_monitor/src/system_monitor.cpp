/*
 * Gathers processor, memory, disk, sensor and network readings and returns them as one JSON record
 * per call. Files, disk space and the clock come through a SystemSource, while the monitor keeps
 * the previous readings that usage and rates are measured against. The constructor takes a first
 * reading, and each Stats() call then refreshes part after part under that part's lock, so its
 * rates cover the time since the preceding call, whoever made it. Disk space goes through the
 * Prober, whose detached workers share a reference-counted State with it and may outlive it.
 */
#include "veltrix/system_monitor/system_monitor.hpp"

#include <dirent.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace veltrix::sysmon {

namespace {

// The root is put before each path as plain text, so paths have to start with a slash; with an
// empty root they are used unchanged.
class FileTreeSource final : public SystemSource {
 public:
  explicit FileTreeSource(std::string root) : root_(std::move(root)) {}

  std::optional<std::string> Read(const std::string& path) override {
    std::ifstream in(root_ + path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Copies to the end of the stream without asking for a size, since files in /proc report a
    // size of 0. An empty file gives an empty string, not nullopt.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
  }

  // Names come in whatever order readdir gives them; callers that depend on the order sort them.
  std::vector<std::string> List(const std::string& dir) override {
    std::vector<std::string> names;
    DIR* d = opendir((root_ + dir).c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }

  std::optional<DiskSpace> StatFs(const std::string& mountPoint) override {
    struct statvfs s {};
    int rc = 0;
    // A signal can interrupt the call without the file system having failed, so only that error is
    // retried.
    do {
      rc = statvfs((root_ + mountPoint).c_str(), &s);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::nullopt;
    return DiskSpace{SaturatingMul(s.f_bsize, s.f_blocks), SaturatingMul(s.f_bsize, s.f_bavail)};
  }

  std::chrono::nanoseconds Now() override { return std::chrono::steady_clock::now().time_since_epoch(); }

 private:
  std::string root_;
};

std::string Join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

}  // namespace

std::shared_ptr<SystemSource> MakeFileTreeSource(std::string root) {
  return std::make_shared<FileTreeSource>(std::move(root));
}

// Asks statvfs on worker threads so that a mount that does not answer costs
// one bounded wait, once: while its call is still out it is not asked again,
// and a fresh worker takes the other mounts.
class SystemMonitor::Prober {
 public:
  explicit Prober(std::shared_ptr<SystemSource> source) : state_(std::make_shared<State>(std::move(source))) {}
  // Does not join: a worker stuck in StatFs() would hold up the destructor. Idle workers wake and
  // leave, busy ones leave when their call returns, and the State lives on until the last of them
  // is gone.
  ~Prober() {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Figures of the mount points that answered within `limit`.
  std::map<std::string, DiskSpace> Probe(const std::vector<std::string>& mountPoints, std::chrono::milliseconds limit) {
    // One deadline for the whole batch, so ten slow mounts cost no more than one.
    const auto until = std::chrono::steady_clock::now() + limit;
    auto& s = *state_;
    std::unique_lock lock(s.m);
    std::vector<std::string> asked;
    for (const auto& mp : mountPoints) {
      if (s.outstanding.contains(mp)) continue;  // still hanging from an earlier call
      s.outstanding.insert(mp);
      s.queue.push_back(mp);
      // Only the mounts queued by this call are waited for. If all of them still hang from before,
      // `asked` is empty and the wait below ends at once.
      asked.push_back(mp);
    }
    // Every worker may be stuck in a call that does not return.
    if (!s.queue.empty() && s.idle == 0 && s.workers < kMaxWorkers) {
      // Counted here, under the lock, so that the limit also covers a thread that has not begun to
      // run. Once all permitted workers are stuck, new mounts stay queued until one of them
      // returns.
      ++s.workers;
      // The thread holds its own reference to the State and none to the Prober.
      std::thread([state = state_] { Work(state); }).detach();
    }
    s.cv.notify_all();
    auto answered = [&] {
      return std::all_of(asked.begin(), asked.end(), [&](const auto& mp) { return !s.outstanding.contains(mp); });
    };
    s.done.wait_until(lock, until, answered);
    std::map<std::string, DiskSpace> figures;
    // Takes every answer present, including late ones from mounts an earlier call gave up on, so
    // slow figures arrive with a later call. A failed statvfs leaves no figure, and the caller
    // keeps what it had.
    for (auto it = s.answers.begin(); it != s.answers.end();) {
      if (it->second) figures[it->first] = *it->second;
      it = s.answers.erase(it);
    }
    return figures;
  }

 private:
  static constexpr int kMaxWorkers = 4;
  // A mount point moves from `queue` through StatFs() to `answers`, and is in `outstanding` from
  // being queued until its answer is stored. The mutex guards all of it except the source, which
  // is called without it.
  struct State {
    explicit State(std::shared_ptr<SystemSource> src) : source(std::move(src)) {}
    std::shared_ptr<SystemSource> source;
    std::mutex m;
    std::condition_variable cv, done;
    std::deque<std::string> queue;
    std::set<std::string> outstanding;
    std::map<std::string, std::optional<DiskSpace>> answers;
    int workers = 0, idle = 0;
    bool stopping = false;
  };

  static void Work(const std::shared_ptr<State>& state) {
    auto& s = *state;
    std::unique_lock lock(s.m);
    for (;;) {
      ++s.idle;
      s.cv.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
      --s.idle;
      if (s.stopping) break;
      const std::string mp = std::move(s.queue.front());
      s.queue.pop_front();
      // Released during the call, which may never return; otherwise one dead mount would block
      // Probe() and the other workers too.
      lock.unlock();
      auto space = s.source->StatFs(mp);
      lock.lock();
      // The answer is stored before the mount leaves `outstanding`, both under one lock, so a
      // Probe() that sees the mount as done also finds its figures.
      s.answers[mp] = space;
      s.outstanding.erase(mp);
      s.done.notify_all();
    }
    --s.workers;
  }

  std::shared_ptr<State> state_;
};

// Members are initialised in the order the class declares them, so source_ is already set when the
// Prober is built from it; the parameter has been moved from by then. No locks are taken, as no
// other thread can know the object yet.
SystemMonitor::SystemMonitor(std::shared_ptr<SystemSource> source, MonitorOptions options)
    : source_(std::move(source)), options_(options), prober_(std::make_unique<Prober>(source_)) {
  // A first reading of everything, so that the first call already has a baseline.
  RefreshCpuMem(cpu_);
  for (const auto& m : CurrentDisks()) disks_.push_back({m, {}});
  std::vector<std::string> points;
  for (const auto& d : disks_) points.push_back(d.mount.mountPoint);
  const auto figures = prober_->Probe(points, options_.statFsLimit);
  for (auto& d : disks_) {
    // A mount that did not answer in time stays at zero and adds nothing to the totals until a
    // later call gets its figures.
    if (auto it = figures.find(d.mount.mountPoint); it != figures.end()) d.space = it->second;
  }
  sensors_ = ReadSensors();
  RefreshNetworks(nets_);
  // Read after the counters, as in Stats(), so that the measured interval matches the one between
  // two counter readings.
  netClock_ = source_->Now();
}

// Defined here because unique_ptr needs the complete Prober to delete it, and the header only
// declares that class.
SystemMonitor::~SystemMonitor() = default;

// A file that cannot be read leaves the earlier usage and memory figures in place; only the
// frequency starts again from 0.
void SystemMonitor::RefreshCpuMem(CpuMem& state) {
  if (auto text = source_->Read("/proc/stat")) {
    if (auto now = ParseProcStat(*text)) {
      // On the first reading the baseline is the reading itself, which gives 0 percent.
      const ProcStat before = state.last.value_or(*now);
      state.usage = CpuUsage(before.total, now->total);
      state.perCpu.assign(now->perCpu.size(), 0.0F);
      for (std::size_t i = 0; i < now->perCpu.size(); ++i) {
        // A processor that just came online has no baseline yet.
        if (i < before.perCpu.size()) state.perCpu[i] = CpuUsage(before.perCpu[i], now->perCpu[i]);
      }
      state.last = std::move(now);
    }
  }
  state.freqMhz = 0;
  if (state.last && !state.last->cpuIds.empty()) {
    // The first processor listed stands for all of them. Its cpufreq file is preferred,
    // /proc/cpuinfo is the fallback, and 0 means that neither had a figure.
    const auto cpu = "/sys/devices/system/cpu/cpu" + std::to_string(state.last->cpuIds.front());
    std::optional<std::uint64_t> mhz;
    if (auto khz = source_->Read(cpu + "/cpufreq/scaling_cur_freq")) mhz = ParseScalingFreqMhz(*khz);
    if (!mhz) {
      if (auto info = source_->Read("/proc/cpuinfo")) mhz = ParseCpuinfoMhz(*info);
    }
    state.freqMhz = mhz.value_or(0);
  }
  if (auto text = source_->Read("/proc/meminfo")) state.mem = ParseMeminfo(*text);
}

std::vector<Mount> SystemMonitor::CurrentDisks() {
  std::vector<Mount> disks;
  std::set<std::string> devices;
  const auto text = source_->Read("/proc/mounts");
  if (!text) return disks;
  for (auto& m : ParseMounts(*text)) {
    // The filter comes first, so that a mount left out does not claim the key of its device. With
    // /dev/sda1 mounted on / and again on /home, only the first line is kept.
    if (!CountsAsDisk(m) || !devices.insert(DeviceKey(m)).second) continue;
    disks.push_back(std::move(m));
  }
  return disks;
}

// Labels are the chip's name followed by the channel's label, the text in which CpuTemperature()
// looks for its words.
std::vector<Sensor> SystemMonitor::ReadSensors() {
  std::vector<Sensor> sensors;
  const std::string hwmon = "/sys/class/hwmon";
  for (const auto& chip : SortedNumerically(source_->List(hwmon), "hwmon")) {
    const auto dir = Join(hwmon, chip);
    std::string name = source_->Read(dir + "/name").value_or("");
    // For a name of nothing but blanks, find_last_not_of gives npos; adding 1 wraps to 0 and the
    // whole text is erased.
    name.erase(name.find_last_not_of(" \n") + 1);
    std::vector<std::string> inputs;
    for (const auto& entry : source_->List(dir)) {
      // "temp" and "_input" take 10 characters, so a longer name has at least one left for the
      // channel: "temp12_input" has 12, and the substr below yields "12".
      if (entry.rfind("temp", 0) == 0 && entry.size() > 10 && entry.ends_with("_input")) inputs.push_back(entry);
    }
    for (const auto& input : SortedNumerically(inputs, "temp")) {
      const auto channel = input.substr(4, input.size() - 4 - 6);
      std::string labelPath = dir;
      labelPath.append("/temp").append(channel).append("_label");
      std::string label = source_->Read(labelPath).value_or("temp" + channel);
      label.erase(label.find_last_not_of(" \n") + 1);
      Sensor s{name, std::nullopt};
      s.label.append(" ").append(label);
      if (auto milli = source_->Read(Join(dir, input)); milli) {
        // The kernel gives thousandths of a degree: 45500 becomes 45.5. A failed reading leaves
        // the sensor in the list without a temperature.
        if (auto v = ParseSigned(*milli)) s.celsius = static_cast<float>(*v) / 1000.0F;
      }
      sensors.push_back(std::move(s));
    }
  }
  // The thermal zone is used only when no chip listed a temperature input; sensors that are
  // present but unreadable do not lead here.
  if (sensors.empty()) {
    const std::string zone = "/sys/class/thermal/thermal_zone0";
    if (auto milli = source_->Read(zone + "/temp")) {
      std::string type = source_->Read(zone + "/type").value_or("thermal_zone0");
      type.erase(type.find_last_not_of(" \n") + 1);
      Sensor s{type, std::nullopt};
      if (auto v = ParseSigned(*milli)) s.celsius = static_cast<float>(*v) / 1000.0F;
      sensors.push_back(std::move(s));
    }
  }
  return sensors;
}

// Builds a new map, so interfaces that are gone drop out, and one that comes back after a call
// without it starts from a new baseline.
void SystemMonitor::RefreshNetworks(std::map<std::string, Counters>& nets) {
  std::map<std::string, Counters> now;
  const std::string net = "/sys/class/net";
  for (const auto& iface : source_->List(net)) {
    const auto stats = Join(net, iface) + "/statistics/";
    auto rx = source_->Read(stats + "rx_bytes");
    auto tx = source_->Read(stats + "tx_bytes");
    if (!rx || !tx) continue;
    Counters c;
    c.rx = ParseCounter(*rx).value_or(0);
    c.tx = ParseCounter(*tx).value_or(0);
    if (auto it = nets.find(iface); it != nets.end()) {
      c.rxBefore = it->second.rx;
      c.txBefore = it->second.tx;
    } else {
      // Seen for the first time: contributes nothing until the next call.
      c.rxBefore = c.rx;
      c.txBefore = c.tx;
    }
    now.emplace(iface, c);
  }
  nets = std::move(now);
}

// No part's lock is held while another part is refreshed, so a slow part delays only callers that
// need the same one; the figures are copied out for the record at the end.
Json SystemMonitor::Stats() {
  float cpu = 0;
  std::vector<float> perCpu;
  std::uint64_t freq = 0;
  MemInfo mem;
  {
    auto lock = cpuLock_.Lock();
    RefreshCpuMem(cpu_);
    cpu = cpu_.usage;
    perCpu = cpu_.perCpu;
    freq = cpu_.freqMhz;
    mem = cpu_.mem;
  }

  std::uint64_t diskTotal = 0, diskAvailable = 0;
  {
    // The list is updated under the lock; statvfs runs outside it, bounded.
    std::vector<std::string> points;
    {
      auto lock = diskLock_.Lock();
      const auto mounted = CurrentDisks();
      std::vector<Disk> kept;
      for (const auto& m : mounted) {
        // Both mount point and source must match to keep the old figures; another device mounted
        // at the same place starts from zero.
        auto old = std::find_if(disks_.begin(), disks_.end(), [&](const Disk& d) {
          return d.mount.mountPoint == m.mountPoint && d.mount.source == m.source;
        });
        kept.push_back(old != disks_.end() ? *old : Disk{m, {}});
        points.push_back(m.mountPoint);
      }
      disks_ = std::move(kept);
    }
    const auto figures = prober_->Probe(points, options_.statFsLimit);
    // Another call may have replaced disks_ while the lock was free, so figures are matched by
    // mount point and not by position.
    auto lock = diskLock_.Lock();
    for (auto& d : disks_) {
      auto it = figures.find(d.mount.mountPoint);
      // An answer with a total of 0 does not overwrite figures from an earlier call.
      if (it != figures.end() && it->second.total != 0) d.space = it->second;
      diskTotal = SaturatingAdd(diskTotal, d.space.total);
      diskAvailable = SaturatingAdd(diskAvailable, d.space.available);
    }
  }

  std::uint64_t uptime = 0;
  if (auto text = source_->Read("/proc/uptime")) uptime = ParseUptime(*text).value_or(0);

  std::optional<float> cpuTemp;
  {
    auto lock = sensorLock_.Lock();
    sensors_ = ReadSensors();
    cpuTemp = CpuTemperature(sensors_);
  }

  std::uint64_t rxSum = 0, txSum = 0;
  double elapsed = 0;
  {
    // Held across both the counters and the clock, so two callers cannot pair one's bytes with the
    // other's interval. The clock's lock is taken inside this one; keep that order.
    auto lock = netLock_.Lock();
    RefreshNetworks(nets_);
    {
      auto clockLock = netClockLock_.Lock();
      const auto now = source_->Now();
      // Calls in quick succession could otherwise divide by zero; the interval counts as at least
      // a millisecond.
      elapsed = std::max(std::chrono::duration<double>(now - netClock_).count(), 0.001);
      netClock_ = now;
    }
    for (const auto& [name, c] : nets_) {
      // A counter that went backwards, as after an interface reset, adds 0. Going from 5000 to
      // 8000 adds 3000, which over 2 seconds is reported as 1500 bytes per second.
      rxSum = SaturatingAdd(rxSum, c.rx > c.rxBefore ? c.rx - c.rxBefore : 0);
      txSum = SaturatingAdd(txSum, c.tx > c.txBefore ? c.tx - c.txBefore : 0);
    }
  }

  Json perCpuJson = Json::array();
  for (float u : perCpu) perCpuJson.push_back(FloatJson(u));
  // Figures for used space are differences that stop at 0 when the available part exceeds the
  // total. Sent bytes feed netUp and received ones netDown; the graphics and memory clock keys are
  // present but null.
  return Json{{"cpu", FloatJson(cpu)},
              {"memUsed", mem.total > mem.available ? mem.total - mem.available : 0},
              {"memTotal", mem.total},
              {"netUp", RatePerSecond(txSum, elapsed)},
              {"netDown", RatePerSecond(rxSum, elapsed)},
              {"diskUsed", diskTotal > diskAvailable ? diskTotal - diskAvailable : 0},
              {"diskTotal", diskTotal},
              {"swapUsed", mem.swapTotal > mem.swapFree ? mem.swapTotal - mem.swapFree : 0},
              {"swapTotal", mem.swapTotal},
              {"uptime", uptime},
              {"cpuFreq", freq},
              {"cpuTemp", cpuTemp ? FloatJson(*cpuTemp) : Json(nullptr)},
              {"gpuUsage", nullptr},
              {"gpuTemp", nullptr},
              {"gpuMemUsed", nullptr},
              {"gpuMemTotal", nullptr},
              {"gpuClock", nullptr},
              {"gpuName", nullptr},
              {"memFreq", nullptr},
              {"gpuPower", nullptr},
              {"gpuFan", nullptr},
              {"perCpu", std::move(perCpuJson)}};
}

}  // namespace veltrix::sysmon
