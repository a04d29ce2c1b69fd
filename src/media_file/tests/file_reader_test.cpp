/*
 * Checks that a file's bytes come back unchanged, that paths which cannot or should not be read
 * give an exact error text, and that the picker's defaults, filter patterns and URI decoding hold.
 * Tests that need files build them in a temporary directory of their own, which is removed when
 * the test ends. Failures are compared as strings, with a marker standing for a successful read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "veltrix/media_file/media_file.hpp"

namespace veltrix::media {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/veltrix-media-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name, const std::string& content) const {
    auto p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Turns the outcome into a string to compare. Only ReadError is caught; another exception would
// leave through the caller, or through the future that ran it.
std::string ErrorOf(const std::string& path, std::uint64_t cap = kMaxFileBytes) {
  try {
    ReadFileBytes(path, cap);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(FileReader, ReturnsTheBytesUnchanged) {
  TempDir dir;
  // The explicit length is needed because the first byte is NUL: built from the bare literal, the
  // string would be empty.
  const std::string content("\x00\xff\x89PNG\r\n\x1a\n", 9);
  EXPECT_EQ(ReadFileBytes(dir.File("a.png", content)), Bytes(content.begin(), content.end()));
  EXPECT_TRUE(ReadFileBytes(dir.File("empty.gif", "")).empty());  // empty is a reply, not an error
  const std::string big(300 * 1024 + 7, 'x');
  EXPECT_EQ(ReadFileBytes(dir.File("big.webm", big)).size(), big.size());
  // A file whose size says 0 while it has content, as /proc files do, is read to its end.
  const auto status = ReadFileBytes("/proc/self/status");
  EXPECT_NE(std::string(status.begin(), status.end()).find("VmRSS:"), std::string::npos);
}

TEST(FileReader, RefusesWhatWouldHangOrExhaustMemory) {
  TempDir dir;
  const auto fifo = dir.Path() + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::uint64_t cap;
    std::string error;
  };
  // The cap message counts whole MiB, so a cap of 10 bytes prints as 0 (10 >> 20).
  const Case cases[] = {
      {dir.Path() + "/missing.mp4", kMaxFileBytes, "读取文件失败：No such file or directory"},
      {dir.Path(), kMaxFileBytes, "读取文件失败：Is a directory"},
      {fifo, kMaxFileBytes, "读取文件失败：not a regular file"},         // would block forever
      {"/dev/zero", kMaxFileBytes, "读取文件失败：not a regular file"},  // would never end
      {dir.File("eleven", "0123456789A"), 10, "读取文件失败：file larger than 0 MiB"},
      {"/root/\xff\xfe-not-utf8", kMaxFileBytes, "读取文件失败：No such file or directory"},
  };
  for (const auto& c : cases) {
    // Generous bound: only a read stuck on the FIFO would exceed it.
    auto error = std::async(std::launch::async, [&] { return ErrorOf(c.path, c.cap); });
    ASSERT_EQ(error.wait_for(10s), std::future_status::ready) << c.path;
    EXPECT_EQ(error.get(), c.error) << c.path;
  }
  // The cap is inclusive: ten bytes pass a cap of 10, while the eleven above do not.
  EXPECT_EQ(ErrorOf(dir.File("ten", "0123456789"), 10), "(read)");
  EXPECT_EQ(kMaxFileBytes, 512ull << 20);
}

TEST(FileReader, UnreadableFileGivesTheSystemsText) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const auto p = dir.File("secret.png", "x");
  // Mode 0 shuts out the owner too. TempDir can still delete the file, since that takes rights on
  // the directory.
  chmod(p.c_str(), 0);
  EXPECT_EQ(ErrorOf(p), "读取文件失败：Permission denied");
}

TEST(FileReader, ExtensionsMatchInAnyCase) {
  // Letters become a two-case bracket, digits stay as they are.
  EXPECT_EQ(CaseInsensitiveGlob("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(CaseInsensitiveGlob("jpeg"), "*.[jJ][pP][eE][gG]");
  const PickRequest r;
  EXPECT_EQ(r.title, "选择视频 / GIF / 图片");
  EXPECT_EQ(r.filterName, "视频 / 图片");
  EXPECT_EQ(r.extensions, (std::vector<std::string>{"mp4", "webm", "mkv", "mov", "avi", "m4v", "gif", "png", "jpg",
                                                    "jpeg", "webp", "bmp"}));
  EXPECT_EQ(PathFromUri("file:///home/ana/My%20Clips/a%23b.MP4"), "/home/ana/My Clips/a#b.MP4");
  EXPECT_EQ(PathFromUri("https://example.com/a.mp4"), std::nullopt);
}

}  // namespace
}  // namespace veltrix::media
