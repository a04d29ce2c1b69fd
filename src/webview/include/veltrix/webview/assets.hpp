#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrix/common/bytes.hpp"

namespace veltrix::webview {

// One file of the UI bundle inside the compiled-in blob (brotli-compressed).
struct AssetEntry {
  const char* path;  // relative to the bundle root, '/'-separated
  std::size_t offset;
  std::size_t compressedSize;
  std::size_t size;
};

// Generated at build time from the UI bundle.
extern const AssetEntry kAssetEntries[];
extern const std::size_t kAssetCount;
const unsigned char* AssetBlob();
std::size_t AssetBlobSize();

std::string_view MimeTypeFor(std::string_view path);

struct Asset {
  Bytes data;
  std::string mimeType;
};

// Looks a request path up ("/index.html", "assets/app.js", "" for the entry)
// and decompresses it. Paths without an extension fall back to index.html
// so that client-side routes reload. nullopt when absent.
std::optional<Asset> LoadAsset(std::string_view requestPath);

// The same lookup in a folder on disk (a freshly built bundle, while working
// on the page): nothing outside the folder is served, symlinks included.
std::optional<Asset> LoadAssetFromFolder(const std::filesystem::path& root, std::string_view requestPath);

}  // namespace veltrix::webview
