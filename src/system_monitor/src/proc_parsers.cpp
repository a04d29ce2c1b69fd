/*
 * Turns the text of the kernel's status files into plain structs and does the arithmetic on them.
 * Most parsers cut the text with Lines() and Fields(), which return views into the caller's
 * buffer, and read numbers with ToU64(); text that must outlive the buffer is copied into strings.
 * Sums and products stop at the maximum and differences at zero, so odd input cannot wrap around
 * into huge figures. Work() and Total() define what counts as busy and as elapsed time for
 * CpuUsage().
 */
#include "veltrix/system_monitor/proc_parsers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace veltrix::sysmon {

namespace {

// A last line without a newline is kept, and a final newline adds no empty line: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const auto start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Reads the leading digits and ignores what follows, so "12abc" gives 12. Empty text, a sign or a
// value beyond 64 bits gives nullopt. Callers that need nothing but digits must check that
// themselves, as ParseCounter() does.
std::optional<std::uint64_t> ToU64(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::uint64_t FloorSub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The kernel already includes guest time in user and guestNice in nice. It is taken out here and
// added back once in Total(): user 100 with guest 30 gives 70 of work and 100 in total, not 130.
// Waiting for I/O and stolen time count only towards the total.
std::uint64_t Work(const CpuTimes& t) {
  std::uint64_t w = FloorSub(t.user, t.guest);
  w = SaturatingAdd(w, FloorSub(t.nice, t.guestNice));
  w = SaturatingAdd(w, t.system);
  w = SaturatingAdd(w, t.irq);
  return SaturatingAdd(w, t.softirq);
}

std::uint64_t Total(const CpuTimes& t) {
  std::uint64_t total = Work(t);
  for (auto v : {t.idle, t.iowait, t.guest, t.guestNice, t.steal}) total = SaturatingAdd(total, v);
  return total;
}

std::string DecodeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs three more characters after the backslash; anything that is not a full octal escape is
    // copied unchanged. For \040 the digits give 0 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(((oct[0] - '0') << 6) | ((oct[1] - '0') << 3) | (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Compares whole path components: "/sys/fs" is under "/sys", "/system" is not.
bool Under(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

}  // namespace

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  // Compared before adding, because the sum itself would already have wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t SaturatingMul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  ProcStat stat;
  bool haveTotal = false;
  for (auto line : Lines(text)) {
    if (line.substr(0, 3) != "cpu") continue;
    const auto f = Fields(line);
    if (f.empty()) continue;
    CpuTimes t;
    std::array<std::uint64_t*, 10> cols{&t.user, &t.nice,    &t.system, &t.idle,  &t.iowait,
                                        &t.irq,  &t.softirq, &t.steal,  &t.guest, &t.guestNice};
    // Columns that the line lacks stay 0, as do unreadable ones.
    for (std::size_t i = 0; i < cols.size() && i + 1 < f.size(); ++i) *cols[i] = ToU64(f[i + 1]).value_or(0);
    if (f[0] == "cpu") {
      stat.total = t;
      haveTotal = true;
    } else if (auto id = ToU64(f[0].substr(3)); id && *id <= 1u << 20) {
      // The two vectors grow together, so an index means the same processor in both. It is not N:
      // with lines cpu0 and cpu2, index 1 has id 2. The bound on N keeps the cast to int in range.
      stat.perCpu.push_back(t);
      stat.cpuIds.push_back(static_cast<int>(*id));
    }
  }
  if (!haveTotal) return std::nullopt;
  return stat;
}

// Share of the elapsed time that was work: if work goes from 100 to 150 while the total goes from
// 1000 to 1200, the result is 50 / 200 = 25 percent.
float CpuUsage(const CpuTimes& before, const CpuTimes& now) {
  const std::uint64_t workBefore = Work(before), workNow = Work(now);
  const std::uint64_t totalBefore = Total(before), totalNow = Total(now);
  const std::uint64_t work = FloorSub(workNow, workBefore);
  // Two equal readings would divide by zero; with 1 they give 0 percent. If work grew while the
  // total did not, the quotient can pass 100, hence the cap below.
  const std::uint64_t total = totalNow > totalBefore ? totalNow - totalBefore : 1;
  const float usage = static_cast<float>(work) / static_cast<float>(total) * 100.0F;
  return std::min(usage, 100.0F);
}

MemInfo ParseMeminfo(std::string_view text) {
  MemInfo m;
  for (auto line : Lines(text)) {
    const auto f = Fields(line);
    if (f.size() < 2) continue;
    auto kb = ToU64(f[1]);
    if (!kb) continue;
    // A line marked kB is scaled to bytes, so "16 kB" becomes 16384; a figure without the unit is
    // taken as it is. Keys that never appear leave their field at 0.
    const std::uint64_t bytes = SaturatingMul(*kb, f.size() > 2 && f[2] == "kB" ? 1024 : 1);
    if (f[0] == "MemTotal:") m.total = bytes;
    if (f[0] == "MemAvailable:") m.available = bytes;
    if (f[0] == "SwapTotal:") m.swapTotal = bytes;
    if (f[0] == "SwapFree:") m.swapFree = bytes;
  }
  return m;
}

std::optional<std::uint64_t> ParseCpuinfoMhz(std::string_view text) {
  for (auto line : Lines(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != "cpu MHz") continue;
    const auto value = Trim(line.substr(colon + 1));
    // Cuts at the decimal point: "2400.123" gives 2400. The first matching line decides, even when
    // its value cannot be read.
    return ToU64(value.substr(0, value.find('.')));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ParseScalingFreqMhz(std::string_view text) {
  auto khz = ToU64(Trim(text));
  if (!khz) return std::nullopt;
  return *khz / 1000;
}

std::optional<std::uint64_t> ParseUptime(std::string_view text) {
  const auto f = Fields(Trim(text));
  if (f.empty()) return std::nullopt;
  return ToU64(f[0].substr(0, f[0].find('.')));
}

std::optional<std::uint64_t> ParseCounter(std::string_view text) {
  const auto t = Trim(text);
  auto v = ToU64(t);
  // ToU64() would accept "12 kB" as 12; a counter file must hold digits only.
  if (!v || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return v;
}

std::optional<std::int64_t> ParseSigned(std::string_view text) {
  const auto t = Trim(text);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole trimmed text has to be the number. "-5000" is read, "+5" is refused because
  // from_chars takes no plus sign.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

std::vector<Mount> ParseMounts(std::string_view text) {
  std::vector<Mount> mounts;
  for (auto line : Lines(text)) {
    const auto f = Fields(line);
    if (f.size() < 3) continue;
    // Decoded after splitting, so an escaped blank does not break a field: "/media/My\040Disk"
    // stays one mount point and becomes "/media/My Disk".
    mounts.push_back({DecodeOctal(f[0]), DecodeOctal(f[1]), DecodeOctal(f[2])});
  }
  return mounts;
}

bool CountsAsDisk(const Mount& m) {
  static constexpr std::string_view kNotDisks[] = {
      "rootfs", "sysfs", "proc", "devtmpfs", "devpts", "cgroup", "cgroup2", "pstore", "squashfs", "rpc_pipefs",
      "iso9660", "tmpfs", "hugetlbfs", "mqueue",
      // Network file systems and mount triggers: a dead server blocks statvfs.
      "cifs", "smb3", "smbfs", "nfs", "nfs4", "ncpfs", "afs", "ceph", "glusterfs", "9p", "lustre", "autofs", "davfs",
      "fuse", "fusectl"};
  if (std::find(std::begin(kNotDisks), std::end(kNotDisks), m.type) != std::end(kNotDisks)) return false;
  // FUSE daemons (sshfs, rclone, ...) can hang the same way; fuseblk is a
  // local block device (NTFS, exFAT) and stays.
  if (m.type.rfind("fuse.", 0) == 0) return false;
  if (Under(m.mountPoint, "/sys") || Under(m.mountPoint, "/proc")) return false;
  // Removable drives are commonly mounted below /run/media, so that part of /run still counts.
  if (Under(m.mountPoint, "/run") && !Under(m.mountPoint, "/run/media")) return false;
  if (m.source.rfind("sunrpc", 0) == 0) return false;
  return true;
}

std::string DeviceKey(const Mount& m) {
  // A block device is one file system however often it is mounted.
  if (!m.source.empty() && m.source.front() == '/') return m.source;
  // Sources that are not paths, such as a bare type name, say nothing about identity, so the mount
  // point joins the key and each mount counts by itself. The NUL keeps the parts apart: "ab" + "c"
  // and "a" + "bc" give different keys.
  return m.source + '\0' + m.type + '\0' + m.mountPoint;
}

std::optional<float> CpuTemperature(const std::vector<Sensor>& sensors) {
  std::optional<float> first;
  for (const auto& s : sensors) {
    // A sensor without a reading is passed over even when its label matches, so a later one can
    // still answer.
    if (!s.celsius) continue;
    std::string lower = s.label;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"cpu", "package", "core", "tctl"}) {
      if (lower.find(word) != std::string::npos) return s.celsius;
    }
    if (!first) first = s.celsius;
  }
  return first;
}

std::vector<std::string> SortedNumerically(std::vector<std::string> names, std::string_view prefix) {
  auto number = [&](const std::string& n) -> std::uint64_t {
    // from_chars leaves v alone when it finds no number, so names without one sort last. The
    // prefix is skipped by length and not compared; equal numbers fall back to text order.
    std::uint64_t v = std::numeric_limits<std::uint64_t>::max();
    const char* begin = n.data() + std::min(prefix.size(), n.size());
    std::from_chars(begin, n.data() + n.size(), v);
    return v;
  };
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const auto na = number(a), nb = number(b);
    return na != nb ? na < nb : a < b;
  });
  return names;
}

std::uint64_t RatePerSecond(std::uint64_t bytes, double seconds) {
  const double rate = static_cast<double>(bytes) / seconds;
  // Written as a negation so that NaN, from 0 bytes over 0 seconds, also gives 0. The next test is
  // needed because converting a double of 2^64 or more to a 64-bit integer is undefined.
  if (!(rate > 0)) return 0;
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

Json FloatJson(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest text that reads back as this float, then the double nearest
  // to that text: the JSON writer prints it with the same digits.
  std::array<char, 32> buf{};
  // One byte is held back for the terminator that strtod needs. Widening 0.1F directly would print
  // 0.10000000149011612; going through the text "0.1" prints 0.1.
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size() - 1, value);
  *result.ptr = '\0';
  return std::strtod(buf.data(), nullptr);
}

}  // namespace veltrix::sysmon
