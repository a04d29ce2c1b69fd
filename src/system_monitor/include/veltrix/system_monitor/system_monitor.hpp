#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrix/common/json.hpp"
#include "veltrix/hid/poison_mutex.hpp"
#include "veltrix/system_monitor/proc_parsers.hpp"

namespace veltrix::sysmon {

struct DiskSpace {
  std::uint64_t total = 0, available = 0;  // bytes
};

// Where the monitor's readings come from: the real kernel files, or a tree
// of captured ones in tests.
class SystemSource {
 public:
  virtual ~SystemSource() = default;
  // A whole small file, or nullopt when it cannot be read.
  virtual std::optional<std::string> Read(const std::string& path) = 0;
  // Entry names of a directory (empty when it cannot be read).
  virtual std::vector<std::string> List(const std::string& dir) = 0;
  // Space of a mounted file system; may block as long as the file system does.
  virtual std::optional<DiskSpace> StatFs(const std::string& mountPoint) = 0;
  // Monotonic time.
  virtual std::chrono::nanoseconds Now() = 0;
};

// Paths read below `root` ("" = the running system); statvfs and the clock are real.
std::shared_ptr<SystemSource> MakeFileTreeSource(std::string root = "");

struct MonitorOptions {
  // How long one call waits for a mount's statvfs before keeping its previous figures.
  std::chrono::milliseconds statFsLimit{200};
};

// get_system_stats: created and primed at start-up, then one call per poll.
// Each part has its own lock; a lock poisoned by a failure makes later calls
// throw hid::PoisonedLockError.
class SystemMonitor {
 public:
  explicit SystemMonitor(std::shared_ptr<SystemSource> source, MonitorOptions options = {});
  ~SystemMonitor();
  SystemMonitor(const SystemMonitor&) = delete;
  SystemMonitor& operator=(const SystemMonitor&) = delete;

  Json Stats();

 private:
  struct CpuMem {
    std::optional<ProcStat> last;
    float usage = 0;
    std::vector<float> perCpu;
    std::uint64_t freqMhz = 0;
    MemInfo mem;
  };
  struct Disk {
    Mount mount;
    DiskSpace space;
  };
  struct Counters {
    std::uint64_t rx = 0, tx = 0, rxBefore = 0, txBefore = 0;
  };
  class Prober;

  void RefreshCpuMem(CpuMem& state);
  std::vector<Mount> CurrentDisks();
  std::vector<Sensor> ReadSensors();
  void RefreshNetworks(std::map<std::string, Counters>& nets);

  std::shared_ptr<SystemSource> source_;
  MonitorOptions options_;
  std::unique_ptr<Prober> prober_;

  hid::PoisonMutex cpuLock_;
  CpuMem cpu_;
  hid::PoisonMutex diskLock_;
  std::vector<Disk> disks_;
  hid::PoisonMutex sensorLock_;
  std::vector<Sensor> sensors_;
  hid::PoisonMutex netLock_;
  std::map<std::string, Counters> nets_;
  hid::PoisonMutex netClockLock_;
  std::chrono::nanoseconds netClock_{0};
};

}  // namespace veltrix::sysmon
