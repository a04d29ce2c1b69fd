#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veltrix::updater {

struct UpdaterLimits {
  // Packages go to {tempRoot}/VeltrixUpdate-{uid}; empty: TMPDIR, else /tmp.
  std::filesystem::path tempRoot;
  std::chrono::seconds connectTimeout{20};
  // Slower than this many bytes per second for lowSpeedTime ends the download.
  long lowSpeedBytes = 512;
  std::chrono::seconds lowSpeedTime{60};
  std::uint64_t maxBytes = 2ULL << 30;
  // The deployment's allowlist: the address and every redirect target must pass
  // (a refused redirect writes nothing). Unset: the rules above only.
  std::function<bool(const std::string&)> allowed;
  // PEM CAs to trust instead of the system's; empty: the system's.
  std::string caFile;
  // Set from another thread to end the download ("下载中断: cancelled").
  std::shared_ptr<std::atomic<bool>> cancelled;
};

using Progress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// Downloads the package at `url` (https; http only to this machine), checks
// its SHA-256 against `sha256`, opens it with the desktop's opener and
// returns its path. The package is streamed to a private file and renamed
// into place only once its digest matches; no failure leaves a partial file.
// Throws std::runtime_error with the text for the page.
std::string InstallUpdate(const std::string& url, const std::string& sha256, const Progress& progress,
                          const UpdaterLimits& limits = {});

// The package's file name: the last segment of the URL's path (query
// removed), "Veltrix-update" when that is empty, "." or ".." or holds
// control characters.
std::string PackageFileName(std::string_view url);
// "404 Not Found": the code and its standard reason phrase.
std::string StatusText(long status);

}  // namespace veltrix::updater
