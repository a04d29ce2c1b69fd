// Pure readers of the kernel's text files and the arithmetic over them:
// no file access here, so they can be fed captured files and fuzzed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix/common/json.hpp"

namespace veltrix::sysmon {

// One "cpu" line of /proc/stat, in the kernel's order of columns.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0, guest = 0,
                guestNice = 0;
};

struct ProcStat {
  CpuTimes total;
  std::vector<CpuTimes> perCpu;  // kernel order
  std::vector<int> cpuIds;       // N of each "cpuN" line
};
// nullopt when the aggregate line is missing.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// Usage in percent between two readings of the same processor.
float CpuUsage(const CpuTimes& before, const CpuTimes& now);

struct MemInfo {  // bytes
  std::uint64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
};
MemInfo ParseMeminfo(std::string_view text);

// The first "cpu MHz" line, truncated to whole MHz.
std::optional<std::uint64_t> ParseCpuinfoMhz(std::string_view text);
// scaling_cur_freq (kHz) as whole MHz.
std::optional<std::uint64_t> ParseScalingFreqMhz(std::string_view text);

// Whole seconds of the first field of /proc/uptime.
std::optional<std::uint64_t> ParseUptime(std::string_view text);

// An unsigned decimal counter file (rx_bytes, temp1_input, ...).
std::optional<std::uint64_t> ParseCounter(std::string_view text);
std::optional<std::int64_t> ParseSigned(std::string_view text);

struct Mount {
  std::string source, mountPoint, type;
};
// Fields of /proc/mounts with the kernel's octal escapes (\040, \011, \012, \134) decoded.
std::vector<Mount> ParseMounts(std::string_view text);
// Pseudo, read-only image, network and FUSE file systems and the kernel's own
// mount points are not disks. Network and FUSE mounts are left out because a
// dead server makes statvfs on them block for minutes.
bool CountsAsDisk(const Mount& mount);
// The key that makes bind mounts and subvolumes of one device count once.
std::string DeviceKey(const Mount& mount);

struct Sensor {
  std::string label;
  std::optional<float> celsius;
};
// First sensor whose label names the processor; else the first with a temperature.
std::optional<float> CpuTemperature(const std::vector<Sensor>& sensors);

// Directory entries "prefixN..." sorted by N (hwmon2 before hwmon10).
std::vector<std::string> SortedNumerically(std::vector<std::string> names, std::string_view prefix);

// Bytes over seconds, truncated: negative gives 0, beyond range the maximum.
std::uint64_t RatePerSecond(std::uint64_t bytes, double seconds);
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b);
std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b);

// A single-precision figure in its shortest decimal form; not finite: null.
Json FloatJson(float value);

}  // namespace veltrix::sysmon
