// read_file_bytes and pick_media_file through the real executable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "host_process.hpp"
#include "veltrix/common/base64.hpp"

namespace veltrix {
namespace {

TEST(MediaFileHeadless, ReadsBytesAndHasNoDialog) {
  char path[] = "/tmp/veltrix-media-exe-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Nine bytes with a NUL after the sixth; without the length the string would stop at "GIF89a".
  const std::string content("GIF89a\x00\x01\xff", 9);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);

  testing::HostProcess host({"--headless", "--demo="});
  // The reply carries the bytes as base64, since JSON text cannot hold raw bytes such as 0xff.
  EXPECT_EQ(host.Call(1, "read_file_bytes", {{"path", path}})["bytes"],
            base64::Encode(Bytes(content.begin(), content.end())));
  EXPECT_EQ(host.Call(2, "read_file_bytes", {{"path", "/nonexistent/a.mp4"}})["err"],
            "读取文件失败：No such file or directory");
  EXPECT_EQ(host.Call(3, "read_file_bytes", {{"path", "/dev/zero"}})["err"], "读取文件失败：not a regular file");
  // Called with no arguments at all; only part of the message is checked, so its surrounding
  // wording may change.
  EXPECT_NE(host.Call(4, "read_file_bytes")["err"].get<std::string>().find("missing argument `path`"),
            std::string::npos);
  // The whole reply is compared: without a display the pick succeeds with null and carries no
  // error.
  EXPECT_EQ(host.Call(5, "pick_media_file"), Json::parse(R"({"id":5,"ok":null})"));
  std::remove(path);
  // The input is closed before waiting, and the host must then end by itself with status 0.
  host.CloseInput();
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
}  // namespace veltrix
