/*
 * Drives SystemMonitor through a fake kernel tree, then once against the real one. Construction
 * already takes a first reading, so a test sets its starting files before building the monitor,
 * changes files, disk space or clock afterwards, and checks the next Stats() reply against
 * hand-computed figures. Stats() moves the baseline on, so the order and number of calls matter in
 * the usage and rate tests. The fake also counts, hangs and fails calls, which makes slow mounts
 * and crashes repeatable. The live test at the end compares with /proc and a busy thread.
 */
#include "veltrix/system_monitor/system_monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace veltrix::sysmon {
namespace {

using namespace std::chrono_literals;

// A missing file gives an empty string, so the monitor would see an empty kernel file rather than
// an absent one.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES) + "/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A kernel tree in memory, seeded with captured files, with a hand on the clock
// and on each mount's statvfs.
class FakeSource final : public SystemSource {
 public:
  FakeSource() {
    files_ = {{"/proc/stat", Fixture("stat")},
              {"/proc/meminfo", Fixture("meminfo")},
              {"/proc/cpuinfo", Fixture("cpuinfo")},
              {"/proc/uptime", Fixture("uptime")},
              {"/proc/mounts", Fixture("mounts_desktop")}};
    // Each pair is total and available. The totals add up to 1115 and the available figures to
    // 461, which the disk tests rely on.
    spaces_ = {{"/", {1000, 400}},
               {"/boot/efi", {100, 50}},
               {"/run/media/ana/My Passport", {10, 10}},
               {"/mnt/backup", {5, 1}}};
  }
  std::optional<std::string> Read(const std::string& path) override {
    std::lock_guard lock(m_);
    // Cleared before the throw, so exactly one read fails and the next one of the same path works
    // again.
    if (path == failOn_) {
      failOn_.clear();
      throw std::runtime_error("reader crashed");
    }
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  // Directories are not stored but derived from the file paths:
  // "/sys/class/net/eth0/statistics/rx_bytes" makes "eth0" a child of "/sys/class/net", and the
  // set merges it with the one from tx_bytes. Names come out in text order, "hwmon10" before
  // "hwmon2", so numeric sorting is left to the caller.
  std::vector<std::string> List(const std::string& dir) override {
    std::lock_guard lock(m_);
    std::set<std::string> names;
    for (const auto& [path, text] : files_) {
      // The added slash keeps "hwmon1" from matching files below "hwmon10".
      if (path.rfind(dir + "/", 0) != 0) continue;
      const auto rest = path.substr(dir.size() + 1);
      names.insert(rest.substr(0, rest.find('/')));
    }
    return {names.begin(), names.end()};
  }
  std::optional<DiskSpace> StatFs(const std::string& mountPoint) override {
    std::unique_lock lock(m_);
    // Counted before the wait, so a call that is still hanging already shows in StatFsCalls().
    ++statFsCalls_[mountPoint];
    // Waiting gives up m_, so other reads and the test's own setters go on while this call hangs.
    // The space is looked up after waking, so it returns what was set in the meantime.
    if (mountPoint == hung_) cv_.wait(lock, [&] { return hung_.empty(); });
    auto it = spaces_.find(mountPoint);
    if (it == spaces_.end()) return std::nullopt;
    return it->second;
  }
  std::chrono::nanoseconds Now() override { return now_.load(); }

  void Set(const std::string& path, std::string text) {
    std::lock_guard lock(m_);
    files_[path] = std::move(text);
  }
  // Matches plain text, not path parts: a prefix ending in "cpu2" would also remove "cpu20".
  void Erase(const std::string& prefix) {
    std::lock_guard lock(m_);
    std::erase_if(files_, [&](const auto& kv) { return kv.first.rfind(prefix, 0) == 0; });
  }
  void SetSpace(const std::string& mp, DiskSpace s) {
    std::lock_guard lock(m_);
    spaces_[mp] = s;
  }
  // Holds one mount at a time; a second call replaces the first.
  void Hang(const std::string& mp) {
    std::lock_guard lock(m_);
    hung_ = mp;
  }
  void Release() {
    std::lock_guard lock(m_);
    // The waiter checks that hung_ is empty, so it must be cleared before the wake-up or the
    // waiter would sleep again.
    hung_.clear();
    cv_.notify_all();
  }
  void FailOnce(const std::string& path) {
    std::lock_guard lock(m_);
    failOn_ = path;
  }
  int StatFsCalls(const std::string& mp) {
    std::lock_guard lock(m_);
    return statFsCalls_[mp];
  }
  void Advance(std::chrono::nanoseconds d) { now_ = now_.load() + d; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::map<std::string, DiskSpace> spaces_;
  std::map<std::string, int> statFsCalls_;
  std::string hung_, failOn_;
  // Stands still until Advance(), so intervals are exact. Atomic because Now() reads it without
  // taking m_.
  std::atomic<std::chrono::nanoseconds> now_{1000s};
};

// Builds two processors with just user and idle time; the first line is their sum, as in the
// kernel's file, so the aggregate and the per-processor figures agree.
std::string StatText(std::uint64_t user0, std::uint64_t idle0, std::uint64_t user1, std::uint64_t idle1) {
  return "cpu  " + std::to_string(user0 + user1) + " 0 0 " + std::to_string(idle0 + idle1) + " 0 0 0 0 0 0\n" +
         "cpu0 " + std::to_string(user0) + " 0 0 " + std::to_string(idle0) + " 0 0 0 0 0 0\n" + "cpu1 " +
         std::to_string(user1) + " 0 0 " + std::to_string(idle1) + " 0 0 0 0 0 0\nintr 0\n";
}

TEST(SystemMonitor, ReplyHasTheKeysInOrderWithPlatformKeysNull) {
  auto source = std::make_shared<FakeSource>();
  SystemMonitor monitor(source);
  const Json s = monitor.Stats();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The list is not alphabetical, so this passes only if Json keeps insertion order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"cpu",       "memUsed",  "memTotal",   "netUp",       "netDown",  "diskUsed",
                                      "diskTotal", "swapUsed", "swapTotal",  "uptime",      "cpuFreq",  "cpuTemp",
                                      "gpuUsage",  "gpuTemp",  "gpuMemUsed", "gpuMemTotal", "gpuClock", "gpuName",
                                      "memFreq",   "gpuPower", "gpuFan",     "perCpu"}));
  // cpuTemp is in this list because the fake tree has neither hwmon nor thermal zone files.
  for (const char* k : {"gpuUsage", "gpuTemp", "gpuMemUsed", "gpuMemTotal", "gpuClock", "gpuName", "memFreq",
                        "gpuPower", "gpuFan", "cpuTemp"}) {
    EXPECT_TRUE(s[k].is_null()) << k;
  }
  EXPECT_EQ(s["memTotal"], 24683544ull * 1024);
  // Used memory is total minus available: 1174776 kB, given in bytes.
  EXPECT_EQ(s["memUsed"], (24683544ull - 23508768ull) * 1024);
  EXPECT_TRUE(s["memUsed"].is_number_unsigned());
  EXPECT_EQ(s["swapUsed"], 0u);
  EXPECT_EQ(s["cpuFreq"], 2096u);  // no cpufreq: the truncated "cpu MHz"
  EXPECT_EQ(s["perCpu"].size(), 2u);
}

TEST(SystemMonitor, ProcessorUsageIsMeasuredBetweenCalls) {
  auto source = std::make_shared<FakeSource>();
  source->Set("/proc/stat", StatText(100, 100, 100, 100));
  SystemMonitor monitor(source);  // primes the baseline
  // The first processor gains 100 user and no idle, so 100%; the second gains 25 user and 75 idle,
  // so 25%. Together that is 125 of 200, or 62.5%.
  source->Set("/proc/stat", StatText(200, 100, 125, 175));
  const Json s = monitor.Stats();
  EXPECT_EQ(s["perCpu"], Json::parse("[100.0, 25.0]"));
  EXPECT_EQ(s["cpu"], 62.5);
  // Nothing moved since: no time passed, no work done.
  EXPECT_EQ(monitor.Stats()["cpu"], 0.0);
}

TEST(SystemMonitor, FrequencyPrefersScalingCurFreqOfTheFirstProcessor) {
  auto source = std::make_shared<FakeSource>();
  // Numbering starts at 2, so "first processor" has to mean the first one listed, not cpu0.
  source->Set("/proc/stat", "cpu 1 1 1 1\ncpu2 1 1 1 1\ncpu3 1 1 1 1\n");
  source->Set("/sys/devices/system/cpu/cpu2/cpufreq/scaling_cur_freq", "1799999\n");
  source->Set("/sys/devices/system/cpu/cpu3/cpufreq/scaling_cur_freq", "4000000\n");
  SystemMonitor monitor(source);
  EXPECT_EQ(monitor.Stats()["cpuFreq"], 1799u);
  source->Erase("/sys/devices/system/cpu/cpu2");
  // Falls back to /proc/cpuinfo rather than to cpu3, which still has a frequency file.
  EXPECT_EQ(monitor.Stats()["cpuFreq"], 2096u);
  source->Erase("/proc/cpuinfo");
  // With no source left the figure is 0, unlike the temperature, which becomes null.
  EXPECT_EQ(monitor.Stats()["cpuFreq"], 0u);
}

TEST(SystemMonitor, DisksCountEachLocalFileSystemOnce) {
  auto source = std::make_shared<FakeSource>();
  SystemMonitor monitor(source);
  Json s = monitor.Stats();
  EXPECT_EQ(s["diskTotal"], 1115u);
  EXPECT_EQ(s["diskUsed"], 1115u - 461u);
  EXPECT_EQ(source->StatFs("/home/ana/nas"), std::nullopt);  // (the fake knows no space there)
  EXPECT_EQ(source->StatFsCalls("/home/ana/nas"), 1);        // only the call just above: never asked
  EXPECT_EQ(source->StatFsCalls("/mnt/nfs"), 0);
  EXPECT_EQ(source->StatFsCalls("/home"), 0);

  // A total of 0 keeps the previous figures; an unmounted disk leaves the sums.
  source->SetSpace("/mnt/backup", {0, 0});
  // The 5 from the last good reading of /mnt/backup still counts.
  EXPECT_EQ(monitor.Stats()["diskTotal"], 1115u);
  auto mounts = Fixture("mounts_desktop");
  // Cuts from this device's line to the end of the text, which takes /mnt/backup and its 5 out:
  // 1115 - 5 is 1110.
  mounts.erase(mounts.find("/dev/sdb1"));
  source->Set("/proc/mounts", mounts);
  EXPECT_EQ(monitor.Stats()["diskTotal"], 1110u);

  // More available than total (quotas, reserved blocks reporting): used is 0.
  source->SetSpace("/", {1000, 2000});
  // The floor applies to the sums: 1110 total against 2000 + 50 + 10 available. Flooring each disk
  // by itself would leave 50 used from /boot/efi.
  EXPECT_EQ(monitor.Stats()["diskUsed"], 0u);
}

TEST(SystemMonitor, AHungMountCostsOneBoundedWaitAndKeepsItsFigures) {
  auto source = std::make_shared<FakeSource>();
  SystemMonitor monitor(source, {50ms});
  EXPECT_EQ(monitor.Stats()["diskTotal"], 1115u);
  source->Hang("/mnt/backup");
  // Changed together with the hang, so the reply shows that the other disks are still read afresh:
  // 2000 + 100 + 10, plus the old 5.
  source->SetSpace("/", {2000, 400});
  // Generous bound: only a call stuck behind the mount would exceed it.
  const auto t0 = std::chrono::steady_clock::now();
  Json s = monitor.Stats();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(s["diskTotal"], 2115u);  // new figure for /, the previous one for the hung mount
  s = monitor.Stats();
  EXPECT_EQ(s["diskTotal"], 2115u);
  EXPECT_EQ(source->StatFsCalls("/mnt/backup"), 3);  // priming, first call, the hung one: not asked again
  // Set before the release, so the hanging call already wakes up to the new figures.
  source->SetSpace("/mnt/backup", {50, 1});
  source->Release();
  // The mount is asked again only once its hanging call is seen to have ended, which happens on
  // another thread at an unknown moment. A fourth call proves it; the loop gives up after 200
  // rounds.
  for (int i = 0; i < 200 && source->StatFsCalls("/mnt/backup") < 4; ++i) {
    monitor.Stats();
    std::this_thread::sleep_for(5ms);
  }
  // 2000 + 100 + 10 + 50.
  EXPECT_EQ(monitor.Stats()["diskTotal"], 2160u);
}

TEST(SystemMonitor, NetworkRatesOverTheInterval) {
  auto source = std::make_shared<FakeSource>();
  auto iface = [&](const std::string& name, std::uint64_t rx, std::uint64_t tx) {
    source->Set("/sys/class/net/" + name + "/statistics/rx_bytes", std::to_string(rx) + "\n");
    source->Set("/sys/class/net/" + name + "/statistics/tx_bytes", std::to_string(tx) + "\n");
  };
  // Set before the monitor is built, since its construction records the counters that the first
  // rates are measured from.
  iface("lo", 1000, 1000);
  iface("eth0", 5000, 7000);
  SystemMonitor monitor(source);
  iface("lo", 3000, 3000);
  iface("eth0", 9000, 8000);
  source->Advance(2s);
  Json s = monitor.Stats();
  EXPECT_EQ(s["netDown"], (2000u + 4000u) / 2);  // loopback included
  EXPECT_EQ(s["netUp"], (2000u + 1000u) / 2);

  // Reset interface (counters went backwards) and a new one: both contribute 0.
  iface("eth0", 10, 10);
  iface("wlan0", 1u << 30, 1u << 30);
  iface("lo", 3010, 3000);
  source->Advance(1s);
  s = monitor.Stats();
  EXPECT_EQ(s["netDown"], 10u);
  EXPECT_EQ(s["netUp"], 0u);

  // No time passed: the interval is taken as 1 ms.
  iface("lo", 3020, 3000);
  s = monitor.Stats();
  // 10 bytes over 0.001 s; a real zero would divide by zero.
  EXPECT_EQ(s["netDown"], 10000u);
}

TEST(SystemMonitor, SensorsFromHwmonSortedNumericallyElseThermalZone) {
  auto source = std::make_shared<FakeSource>();
  source->Set("/sys/class/thermal/thermal_zone0/temp", "47000\n");
  source->Set("/sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
  SystemMonitor monitor(source);
  // Kernel temperatures are in thousandths of a degree: 47000 is 47.0.
  EXPECT_EQ(monitor.Stats()["cpuTemp"], 47.0);

  source->Set("/sys/class/hwmon/hwmon10/name", "k10temp\n");
  source->Set("/sys/class/hwmon/hwmon10/temp1_input", "61250\n");
  source->Set("/sys/class/hwmon/hwmon10/temp1_label", "Tctl\n");
  source->Set("/sys/class/hwmon/hwmon2/name", "nvme\n");
  source->Set("/sys/class/hwmon/hwmon2/temp1_input", "38850\n");
  source->Set("/sys/class/hwmon/hwmon2/temp1_label", "Composite\n");
  source->Set("/sys/class/hwmon/hwmon2/temp10_input", "90000\n");  // "temp10", no label
  source->Set("/sys/class/hwmon/hwmon2/temp9_input", "85000\n");
  // hwmon2 comes first in numeric order, so Tctl wins by its label and not by its place.
  EXPECT_EQ(monitor.Stats()["cpuTemp"], 61.25);  // hwmon wins over the zone; Tctl over the disk
  source->Erase("/sys/class/hwmon/hwmon10");
  // Compared as text to check that the single-precision value is printed in its shortest form.
  EXPECT_EQ(monitor.Stats()["cpuTemp"].dump(), "38.85");  // no cpu word: the first with a reading
  source->Set("/sys/class/hwmon/hwmon2/temp1_input", "garbage");
  // An unreadable temp1 counts as having no reading. The fake lists temp10_input before
  // temp9_input, so 90 would appear here without numeric sorting.
  EXPECT_EQ(monitor.Stats()["cpuTemp"], 85.0);  // temp9 before temp10
  source->Erase("/sys/class/");
  EXPECT_TRUE(monitor.Stats()["cpuTemp"].is_null());
}

TEST(SystemMonitor, AFailureInsideALockPoisonsLaterCalls) {
  auto source = std::make_shared<FakeSource>();
  SystemMonitor monitor(source);
  // Armed after construction, so the first reading succeeds and the failure falls inside Stats().
  source->FailOnce("/proc/stat");
  EXPECT_THROW(monitor.Stats(), std::runtime_error);
  // The fake would answer again by now, so an error here comes from the monitor remembering the
  // earlier failure. Caught by hand in order to check the message as well.
  try {
    monitor.Stats();
    FAIL() << "no error";
  } catch (const hid::PoisonedLockError& e) {
    EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
  }
}

TEST(SystemMonitorLive, FiguresMatchTheKernel) {
  SystemMonitor monitor(MakeFileTreeSource());
  Json s = monitor.Stats();
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  // Reads just the first label and number of the file; the check on key makes sure it was the
  // total.
  meminfo >> key >> kb;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(s["memTotal"], kb * 1024);
  EXPECT_EQ(s["perCpu"].size(), std::thread::hardware_concurrency());
  EXPECT_GT(s["uptime"].get<std::uint64_t>(), 0u);
  EXPECT_GT(s["diskTotal"].get<std::uint64_t>(), 0u);

  // One busy processor shows in the aggregate and in one processor's figure;
  // other load on the machine only adds to it.
  std::atomic<bool> stop{false};
  std::thread spin([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  // Resets the baseline once the thread has started, so the next call measures mainly the 400 ms
  // of spinning.
  monitor.Stats();
  std::this_thread::sleep_for(400ms);
  s = monitor.Stats();
  // Stopped and joined before the expectations that follow, because leaving the test with the
  // thread still joinable would terminate the program.
  stop = true;
  spin.join();
  // What one fully busy processor adds to the aggregate: 12.5 with eight of them. Half of that is
  // enough to pass, since the thread may not get a processor for the whole interval.
  const float share = 100.0F / static_cast<float>(s["perCpu"].size());
  EXPECT_GE(s["cpu"].get<float>(), share * 0.5F) << s.dump();
  float busiest = 0;
  for (const auto& u : s["perCpu"]) busiest = std::max(busiest, u.get<float>());
  // The scheduler may move the thread between processors, which splits its time, so 50 is asked
  // for and not 100.
  EXPECT_GE(busiest, 50.0F) << s.dump();
}

}  // namespace
}  // namespace veltrix::sysmon
