/*
 * Downloads an installer package with libcurl, checks its SHA-256 and hands it to xdg-open.
 * InstallUpdate drives the work: it validates digest, address and file name, prepares a per-user
 * directory, then runs a blocking transfer in which libcurl calls OnBody for data and
 * OnTransferInfo for cancellation. Both callbacks share one Transfer; through it OnBody writes to
 * the PartFile, feeds the digest and records why it stopped. InstallUpdate then turns a recorded
 * reason into an exception, or closes the file, compares digests, renames and opens, in that
 * order.
 */
#include "veltrix/updater/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace veltrix::updater {

namespace fs = std::filesystem;

namespace {

std::runtime_error Failure(const std::string& prefix, const std::string& why) {
  return std::runtime_error(prefix + why);
}

std::string Trimmed(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  // For "  ab\n", b is 2 and the last kept index is 3, so two characters are copied. Blank input
  // has to return early, because substr would throw on npos.
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string Lowered(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 0x7F have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct UrlParts {
  std::string scheme, host, path;
};

// Splits an address with libcurl's own parser, so the checks here see the same scheme and host as
// the transfer. Returns nullopt when the address does not parse; a part that cannot be read stays
// empty.
std::optional<UrlParts> Parse(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host},
                           std::pair{CURLUPART_PATH, &parts.path}}) {
    char* text = nullptr;
    // The text belongs to libcurl's allocator, so it is copied out before curl_free releases it.
    if (curl_url_get(u.get(), part, &text, 0) == CURLUE_OK && text != nullptr) *out = text;
    curl_free(text);
  }
  return parts;
}

bool LoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Package kinds an installer opens; an AppImage is run, so it is only shown.
enum class Kind { Deb, Rpm, AppImage };
// Decides by the file name's ending, ignoring case, so "Veltrix.AppImage" matches ".appimage".
// nullopt makes InstallUpdate refuse the package before it touches disk or network.
std::optional<Kind> KindOf(const std::string& name) {
  const auto lower = Lowered(name);
  if (EndsWith(lower, ".deb")) return Kind::Deb;
  if (EndsWith(lower, ".rpm")) return Kind::Rpm;
  if (EndsWith(lower, ".appimage")) return Kind::AppImage;
  return std::nullopt;
}

fs::path PrivateDirectory(const UpdaterLimits& limits) {
  fs::path root = limits.tempRoot;
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  // Per user: in a shared /tmp another user could otherwise plant the directory or a link in it.
  auto dir = root / ("VeltrixUpdate-" + std::to_string(getuid()));
  std::error_code ec;
  // The error is ignored on purpose: if the root could not be made, the mkdir below fails and
  // reports it.
  fs::create_directories(root, ec);
  // An existing directory is normal from the second update on, so EEXIST passes here and the
  // checks below decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw Failure("建临时目录失败: ", std::strerror(errno));
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name shows up as a link and fails
  // the directory test, even if it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0) throw Failure("建临时目录失败: ", std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid())
    throw Failure("建临时目录失败: ", dir.string() + " is not a directory of this user");
  // Also covers a fresh directory whose mode was narrowed by the umask.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    throw Failure("建临时目录失败: ", std::strerror(errno));
  return dir;
}

// Removes the partial file on every way out but success.
class PartFile {
 public:
  explicit PartFile(const fs::path& dir, const std::string& name) {
    std::random_device random;
    // The random part gives parallel downloads of one package separate files. Being in the same
    // directory as the final name keeps the later rename within one file system.
    path_ = dir / (name + "." + std::to_string(random()) + ".part");
    // O_EXCL makes an existing file of this name an error instead of reusing it. If the open fails
    // the constructor throws, the destructor does not run, and nothing is unlinked.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw Failure("写文件失败: ", std::strerror(errno));
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // errno on failure, 0 otherwise.
  int Write(const char* data, std::size_t size) {
    // write may take fewer bytes than asked, so the loop advances until the chunk is stored. EINTR
    // is retried, and a result of 0 becomes EIO so that the loop cannot spin forever.
    while (size > 0) {
      const auto n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? errno : EIO;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  void Close() {
    // fd_ is cleared before close so that the destructor does not close the same number again when
    // this throws.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw Failure("写文件失败: ", std::strerror(errno));
  }
  void RenameTo(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) throw Failure("写文件失败: ", std::strerror(errno));
    // Set only after a successful rename; until then the destructor deletes the part file.
    kept_ = true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// State shared by InstallUpdate and the two libcurl callbacks. It borrows its pointers, which must
// stay valid while the transfer runs. InstallUpdate fills the first five fields by position, so
// their order must not change.
struct Transfer {
  CURL* curl = nullptr;
  PartFile* file = nullptr;
  EVP_MD_CTX* digest = nullptr;
  const Progress* progress = nullptr;
  std::uint64_t maxBytes = 0;
  std::uint64_t downloaded = 0;
  bool started = false;
  long refusedStatus = 0;  // a status outside 200-299: nothing is written
  const UpdaterLimits* limits = nullptr;
  std::string refusedUrl = {};  // a redirect target the allowlist refuses
  // libcurl sees just a short write when OnBody stops, so this and the other refusal fields carry
  // the real reason to InstallUpdate.
  int writeError = 0;
  bool tooLarge = false;
};

// Receives the body in chunks. Returning n continues; returning 0 for a chunk with data makes
// libcurl abort with a write error, so a reason is stored in the Transfer first.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const auto n = size * count;
  // Checked until a chunk is accepted, before anything reaches the file, so the body of an error
  // page is neither stored nor hashed.
  if (!t.started) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t.refusedStatus = status;
      return 0;
    }
    char* effective = nullptr;
    // The effective URL is the address after redirects, so the allowlist is asked again here about
    // where this body comes from.
    curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (t.limits->allowed && (effective == nullptr || !t.limits->allowed(effective))) {
      t.refusedUrl = effective != nullptr ? effective : "";
      return 0;
    }
    t.started = true;
  }
  // Counts real bytes, so the limit also holds when the server announces no length. With a limit
  // of 1000, byte 1000 is accepted and a chunk reaching 1001 is refused whole.
  if (t.downloaded + n > t.maxBytes) {
    t.tooLarge = true;
    return 0;
  }
  if ((t.writeError = t.file->Write(data, n)) != 0) return 0;
  // Hashed only after the write succeeded and in arrival order, so the digest covers the same
  // bytes as the file.
  EVP_DigestUpdate(t.digest, data, n);
  t.downloaded += n;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // libcurl gives -1 for an unknown length, which is reported as a total of 0. The callback runs
  // on the thread that called InstallUpdate and holds up the transfer while it works.
  if (*t.progress) (*t.progress)(t.downloaded, length > 0 ? static_cast<std::uint64_t>(length) : 0);
  return n;
}

// A non-zero result makes libcurl abort. It is also called while no data arrives, so a stalled
// download can be cancelled.
int OnTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.limits->cancelled && t.limits->cancelled->load() ? 1 : 0;
}

void Open(const std::string& target) {
  // The path is passed as one argument without a shell, so spaces and quotes in it need no
  // escaping.
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  // posix_spawnp returns its error number instead of setting errno.
  if (spawned != 0) throw Failure("打开安装包失败: ", std::string("xdg-open: ") + std::strerror(spawned));
  int status = 0;
  // Blocks until the opener ends, which also reaps the child; a wait interrupted by a signal is
  // resumed.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw Failure("打开安装包失败: ", "xdg-open ended with status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace

std::string StatusText(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  // A code without an entry is given as the bare number, such as "599".
  return std::to_string(status);
}

std::string PackageFileName(std::string_view url) {
  std::string path;
  if (auto parts = Parse(std::string(url))) {
    path = parts->path;
  } else {
    // Text that does not parse as a URL, for example without a scheme, is cut at the first "?" or
    // "#" by hand.
    path = std::string(url.substr(0, url.find_first_of("?#")));
  }
  // For "/r/a.deb" the last slash is at 2, so the name starts at 3. Percent escapes are left as
  // they are, so "%2F" cannot turn into a separator.
  auto name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  if (name.empty() || name == "." || name == ".." || control) return "Veltrix-update";
  return name;
}

std::string InstallUpdate(const std::string& url, const std::string& sha256, const Progress& progress,
                          const UpdaterLimits& limits) {
  // Everything that can be refused is refused before any traffic.
  const auto expected = Trimmed(sha256);
  if (expected.empty()) throw std::runtime_error("校验失败: 缺少期望的 SHA-256");
  if (expected.size() != 64 ||
      !std::all_of(expected.begin(), expected.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
    throw std::runtime_error("校验失败: 期望的 SHA-256 不是 64 位十六进制数: " + expected);
  const auto parts = Parse(url);
  if (!parts) throw Failure("下载失败: ", "invalid address " + url);
  const auto scheme = Lowered(parts->scheme);
  if (scheme != "https" && !(scheme == "http" && LoopbackHost(parts->host)))
    throw Failure("下载失败: ", "only https addresses are allowed");
  // The callback sees the address as given here and the effective one in OnBody, so it is asked
  // twice even without a redirect.
  if (limits.allowed && !limits.allowed(url)) throw Failure("下载失败: ", "address not allowed: " + url);
  const auto name = PackageFileName(url);
  const auto kind = KindOf(name);
  if (!kind) throw Failure("打开安装包失败: ", name + " is not a .deb, .rpm or .AppImage package");

  const auto dir = PrivateDirectory(limits);
  // Declared outside the transfer's scope of success: each throw from here to the rename deletes
  // the part file through the destructor.
  PartFile file(dir, name);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!curl || !digest) throw Failure("下载失败: ", "out of memory");
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  Transfer t{curl.get(), &file, digest.get(), &progress, limits.maxBytes};
  t.limits = &limits;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, scheme == "http" ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  // A redirect may lead to https only, even when the download began with http on this machine.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime.count()));
  // Refuses by the announced length before the body is read; OnBody covers answers that announce
  // none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Veltrix-updater");
  // Keeps libcurl from using signals for timeouts, which is needed when several threads download
  // at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this OnTransferInfo would not run and cancelling
  // would have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!limits.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.caFile.c_str());
  const CURLcode result = curl_easy_perform(c);

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Comes before the check of result, because a status refused in OnBody also appears as a write
  // error. The second half catches an error answer without a body, for which OnBody is not called.
  if (t.refusedStatus != 0 || (result == CURLE_OK && (status < 200 || status > 299)))
    throw Failure("下载失败: HTTP ", StatusText(t.refusedStatus != 0 ? t.refusedStatus : status));
  if (!t.refusedUrl.empty()) throw Failure("下载失败: ", "address not allowed: " + t.refusedUrl);
  // The flag alone decides, so a download that finished just as it was set is still reported as
  // cancelled.
  if (limits.cancelled && limits.cancelled->load()) throw Failure("下载中断: ", "cancelled");
  if (t.writeError != 0) throw Failure("写文件失败: ", std::strerror(t.writeError));
  const std::string why = error[0] != '\0' ? error : curl_easy_strerror(result);
  if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
    throw Failure("下载失败: ", "package larger than " + std::to_string(limits.maxBytes) + " bytes");
  // The prefix tells a transfer that broke off after accepted data from one that delivered none.
  if (result != CURLE_OK) throw Failure(t.started ? "下载中断: " : "下载失败: ", why);

  // Closed before the rename, so an error that appears only at close still prevents the package
  // from getting its final name.
  file.Close();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  EVP_DigestFinal_ex(digest.get(), md, &mdLength);
  std::string actual;
  for (unsigned int i = 0; i < mdLength; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first: byte 0xa3 gives "a3", and the 32 bytes of SHA-256 give 64 digits.
    actual += kHex[md[i] >> 4];
    actual += kHex[md[i] & 15];
  }
  if (Lowered(expected) != actual) throw std::runtime_error("校验失败: 期望 " + expected + ", 实得 " + actual);

  const auto target = dir / name;
  // Replaces a package of the same name in one step, so readers see either the old file or the
  // complete new one.
  file.RenameTo(target);
  if (*kind == Kind::AppImage) {
    // Opening an AppImage runs it; installing is the user's move, so show it instead.
    ::chmod(target.c_str(), 0700);
    Open(dir.string());
  } else {
    // If the opener fails this throws, but the checked package stays under its final name.
    Open(target.string());
  }
  return target.string();
}

}  // namespace veltrix::updater
