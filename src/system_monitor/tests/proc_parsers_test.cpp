/*
 * Checks the pure text and number functions behind the system statistics, without a monitor, a
 * clock or live kernel files. Captured files show that real input parses, while short literals pin
 * down the odd cases: missing columns, bad numbers, escapes, overflow. Rules with many branches
 * are written as case tables whose rows go through one expectation, so a new rule needs just a new
 * row. The tests share no state and can run in any order.
 */
#include "veltrix/system_monitor/proc_parsers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace veltrix::sysmon {
namespace {

// FIXTURES is a directory set at build time. A file that cannot be opened gives an empty string,
// so a wrong path shows up as failed parse expectations rather than as a read error.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES) + "/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProcParsers, ReadsCapturedKernelFiles) {
  const auto stat = ParseProcStat(Fixture("stat"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->total.user, 1312371u);
  EXPECT_EQ(stat->total.nice, 524464u);
  EXPECT_EQ(stat->total.softirq, 1723u);
  // Fatal on purpose: the next line indexes the second processor.
  ASSERT_EQ(stat->perCpu.size(), 2u);
  EXPECT_EQ(stat->perCpu[1].idle, 85943u);
  EXPECT_EQ(stat->cpuIds, (std::vector<int>{0, 1}));

  const auto mem = ParseMeminfo(Fixture("meminfo"));
  // The file counts in kB and the parser returns bytes. The product is 25275949056, beyond 32
  // bits, hence the ull.
  EXPECT_EQ(mem.total, 24683544ull * 1024);
  EXPECT_EQ(mem.available, 23508768ull * 1024);
  EXPECT_EQ(mem.swapTotal, 0u);

  EXPECT_EQ(ParseCpuinfoMhz(Fixture("cpuinfo")), 2096u);  // "2096.009" truncated
  EXPECT_TRUE(ParseUptime(Fixture("uptime")));
  // Without a "cpu" line there is no result at all, rather than one full of zeros.
  EXPECT_FALSE(ParseProcStat("intr 1 2 3\nctxt 5\n"));
}

TEST(ProcParsers, SmallFilesAndTheirOddities) {
  EXPECT_EQ(ParseUptime("12345.99 2222.10\n"), 12345u);
  // The kernel gives kHz: 3400999 / 1000 is cut to 3400, not rounded to 3401.
  EXPECT_EQ(ParseScalingFreqMhz("3400999\n"), 3400u);
  EXPECT_EQ(ParseScalingFreqMhz("<unknown>\n"), std::nullopt);
  EXPECT_EQ(ParseCpuinfoMhz("processor\t: 0\nmodel name\t: x\n"), std::nullopt);
  EXPECT_EQ(ParseCounter("18446744073709551615\n"), std::numeric_limits<std::uint64_t>::max());
  // Digits followed by letters are refused whole instead of being read as 12, while the trailing
  // newline above is accepted.
  EXPECT_EQ(ParseCounter("12abc"), std::nullopt);
  EXPECT_EQ(ParseSigned("-5000\n"), -5000);
  // A line for a processor that is not a number is not a processor.
  const auto stat = ParseProcStat("cpu 1 2 3 4\ncpufoo 1 1 1 1\ncpu3 1 2 3 4 5 6 7 8 9 10\n");
  ASSERT_TRUE(stat);
  // cpuIds holds the kernel's number, 3, while the same processor sits at index 0 of perCpu; the
  // two must not be mixed up.
  EXPECT_EQ(stat->cpuIds, (std::vector<int>{3}));
  EXPECT_EQ(stat->total.idle, 4u);
  EXPECT_EQ(stat->total.iowait, 0u);  // short line: missing columns are 0
  EXPECT_EQ(stat->perCpu[0].guestNice, 10u);
}

TEST(ProcParsers, CpuUsageFollowsTheFormulaWithItsFloorsAndCaps) {
  struct Case {
    const char* what;
    CpuTimes before, now;
    float usage;
  };
  // Values follow the column order of /proc/stat: user, nice, system, idle, iowait, irq, softirq,
  // steal, guest, guestNice. In the iowait and steal row, 10 of work over 10 + 10 + 20 in total is
  // 25%. In the first guest row, user 50 - 50 and nice 30 - 30 leave no work over a total of 100.
  const Case cases[] = {
      {"half busy", {100, 0, 0, 100}, {150, 0, 0, 150}, 50.0F},
      {"system, irq and softirq count as work", {}, {0, 0, 10, 60, 0, 10, 20}, 40.0F},
      {"iowait and steal count as idle time", {}, {10, 0, 0, 0, 10, 0, 0, 20}, 25.0F},
      // Guest time is already inside user/nice: counted once, in the total.
      {"guest is not work twice", {}, {50, 30, 0, 20, 0, 0, 0, 0, 50, 30}, 0.0F},
      {"guest above user floors at 0", {}, {10, 0, 0, 0, 0, 0, 0, 0, 40, 0}, 0.0F},
      {"work that went backwards gives 0", {500, 0, 0, 0}, {100, 0, 0, 50}, 0.0F},
      {"no time passed divides by 1, capped at 100", {0, 0, 0, 0}, {7, 0, 0, 0}, 100.0F},
      {"identical readings", {5, 5, 5, 5}, {5, 5, 5, 5}, 0.0F},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(CpuUsage(c.before, c.now), c.usage) << c.what;
}

TEST(ProcParsers, MountsDecodeEscapesAndKeepOnlyLocalDisksOnce) {
  const auto mounts = ParseMounts(Fixture("mounts_desktop"));
  std::vector<std::string> disks;
  std::set<std::string> devices;
  for (const auto& m : mounts) {
    // The filter comes first, so an excluded mount never claims a device key; after that the first
    // mount of a device wins and later ones are dropped.
    if (CountsAsDisk(m) && devices.insert(DeviceKey(m)).second) disks.push_back(m.mountPoint);
  }
  EXPECT_EQ(disks, (std::vector<std::string>{"/", "/boot/efi", "/run/media/ana/My Passport", "/mnt/backup"}));

  // The doubled backslashes are C++ escapes: the parser sees \134, \011, \012 and \040, octal for
  // backslash, tab, newline and space. The last line has too few fields and is dropped, hence two
  // results.
  const auto odd = ParseMounts("a\\134b /x\\011y\\012z\\040 ext4 rw 0 0\n/dev/x /bad\\9 ext4 rw 0 0\nshort\n");
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].source, "a\\b");
  EXPECT_EQ(odd[0].mountPoint, "/x\ty\nz ");
  EXPECT_EQ(odd[1].mountPoint, "/bad\\9");  // not an escape: kept as written

  struct Case {
    Mount mount;
    bool disk;
  };
  // Type, source and mount point can each rule a mount out by themselves: ext4 is refused below
  // /proc and also when its source is sunrpc. Below /run, /run/media is the exception.
  const Case cases[] = {
      {{"/dev/sda1", "/", "ext4"}, true},
      {{"/dev/sdc1", "/run/media/usb", "vfat"}, true},
      {{"/dev/sdc1", "/run/mount/x", "vfat"}, false},
      {{"/dev/sdc1", "/running", "ext4"}, true},  // under /run means below it, not a prefix of the text
      {{"/dev/loop0", "/proc/x", "ext4"}, false},
      {{"server:/x", "/mnt/x", "nfs"}, false},
      {{"//server/x", "/mnt/x", "cifs"}, false},
      {{"//server/x", "/mnt/x", "smb3"}, false},
      {{"u@h:/", "/mnt/h", "fuse.sshfs"}, false},
      {{"remote:", "/mnt/r", "fuse.rclone"}, false},
      {{"/dev/sdd1", "/mnt/ntfs", "fuseblk"}, true},
      {{"auto.home", "/home2", "autofs"}, false},
      {{"sunrpc", "/var/lib/nfs", "ext4"}, false},
      {{"tmpfs", "/tmp", "tmpfs"}, false},
      {{"overlay", "/var/lib/docker/x/merged", "overlay"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(CountsAsDisk(c.mount), c.disk) << c.mount.type << " " << c.mount.mountPoint;
}

TEST(ProcParsers, CpuTemperatureFollowsTheLabelRule) {
  struct Case {
    const char* what;
    std::vector<Sensor> sensors;
    std::optional<float> celsius;
  };
  // A processor-like label with a reading beats list order, and without one the first reading
  // serves. The pick is not the hottest: the last row expects 60, not 70.
  const Case cases[] = {
      {"no sensors", {}, std::nullopt},
      {"no temperature at all", {{"k10temp Tctl", std::nullopt}}, std::nullopt},
      {"only a disk sensor still counts", {{"nvme Composite", 41.0F}}, 41.0F},
      {"a later Tctl wins over it, any case", {{"nvme Composite", 41.0F}, {"k10temp TCTL", 55.5F}}, 55.5F},
      {"a named sensor without a reading is skipped",
       {{"coretemp Package id 0", std::nullopt}, {"acpitz temp1", 30.0F}},
       30.0F},
      {"first matching word wins",
       {{"acpitz temp1", 30.0F}, {"coretemp Core 0", 60.0F}, {"cpu_thermal temp1", 70.0F}},
       60.0F},
  };
  for (const auto& c : cases) EXPECT_EQ(CpuTemperature(c.sensors), c.celsius) << c.what;
}

TEST(ProcParsers, NumbersAndRates) {
  // As text "hwmon10" sorts before "hwmon2"; the number after the prefix decides instead, and in
  // "temp10_input" it ends at the underscore.
  EXPECT_EQ(SortedNumerically({"hwmon10", "hwmon2", "hwmon1"}, "hwmon"),
            (std::vector<std::string>{"hwmon1", "hwmon2", "hwmon10"}));
  EXPECT_EQ(SortedNumerically({"temp10_input", "temp9_input"}, "temp"),
            (std::vector<std::string>{"temp9_input", "temp10_input"}));
  EXPECT_EQ(RatePerSecond(1000, 0.001), 1000000u);
  // 999 / 2.0 is 499.5, cut to 499.
  EXPECT_EQ(RatePerSecond(999, 2.0), 499u);
  // Dividing by 0.001 leaves the 64-bit range, and converting such a double to an integer is
  // undefined, so the result has to be clamped first.
  EXPECT_EQ(RatePerSecond(std::numeric_limits<std::uint64_t>::max(), 0.001), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(RatePerSecond(0, 1.0), 0u);
  EXPECT_EQ(SaturatingAdd(std::numeric_limits<std::uint64_t>::max(), 2), std::numeric_limits<std::uint64_t>::max());
  // 2^40 times 2^30 is 2^70, which would wrap to 0 in 64 bits.
  EXPECT_EQ(SaturatingMul(1ull << 40, 1ull << 30), std::numeric_limits<std::uint64_t>::max());

  // Single precision in its shortest form, not the double's 17 digits.
  EXPECT_EQ(FloatJson(0.1F).dump(), "0.1");
  EXPECT_EQ(FloatJson(33.333332F).dump(), "33.333332");
  EXPECT_EQ(FloatJson(100.0F).dump(), "100.0");
  // JSON has no NaN or infinity, so both become null.
  EXPECT_TRUE(FloatJson(std::nanf("")).is_null());
  EXPECT_TRUE(FloatJson(std::numeric_limits<float>::infinity()).is_null());
}

}  // namespace
}  // namespace veltrix::sysmon
