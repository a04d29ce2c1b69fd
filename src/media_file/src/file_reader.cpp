#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "veltrix/media_file/media_file.hpp"

namespace veltrix::media {

std::string ReadFailedText(const std::string& reason) { return "读取文件失败：" + reason; }
std::string ScheduleFailedText(const std::string& reason) { return "读取任务调度失败：" + reason; }

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void Fail(int error) { throw ReadError(ReadFailedText(std::strerror(error))); }

}  // namespace

Bytes ReadFileBytes(const std::string& path, std::uint64_t maxBytes) {
  // Non-blocking open: a FIFO without a writer must not hold the worker.
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) Fail(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) Fail(errno);
  if (S_ISDIR(st.st_mode)) Fail(EISDIR);
  if (!S_ISREG(st.st_mode)) throw ReadError(ReadFailedText("not a regular file"));
  const auto tooLarge = [&] {
    return ReadError(ReadFailedText("file larger than " + std::to_string(maxBytes >> 20) + " MiB"));
  };
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) throw tooLarge();
  Bytes data(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  const auto readSome = [&](std::uint8_t* into, std::size_t n) {
    for (;;) {
      const ssize_t got = read(fd.get(), into, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) Fail(errno);
    }
  };
  while (have < data.size()) {
    const std::size_t n = readSome(data.data() + have, data.size() - have);
    if (n == 0) break;
    have += n;
  }
  // The file may grow while it is read (or report no size, as /proc files do):
  // read on to its end, within the cap. A probe first, so that the usual file,
  // read to its size, costs no second buffer.
  if (have == data.size()) {
    std::array<std::uint8_t, std::size_t{64} * 1024> probe;
    while (const std::size_t n = readSome(probe.data(), probe.size())) {
      if (have + n > maxBytes) throw tooLarge();
      data.insert(data.end(), probe.begin(), probe.begin() + static_cast<std::ptrdiff_t>(n));
      have += n;
    }
  }
  if (have > maxBytes) throw tooLarge();
  data.resize(have);
  return data;
}

Bytes FileReader::Read(const std::string& path) {
  slots_.acquire();
  struct Release {
    std::counting_semaphore<kConcurrentReads>& s;
    ~Release() { s.release(); }
  } release{slots_};
  try {
    return ReadFileBytes(path, maxBytes_);
  } catch (const ReadError&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(ScheduleFailedText(e.what()));  // out of memory, mostly
  }
}

}  // namespace veltrix::media
