/*
 * Serves page files by request path, either from a Brotli-compressed table of embedded entries or
 * from a folder on disk. Both loaders normalise the path with BundlePath, look it up, and fall
 * back to index.html when IsClientRoute accepts the path; any other miss gives nullopt. The MIME
 * type follows the path finally served, so a fallback is typed as HTML. No state is kept between
 * calls.
 */
#include "veltrix/webview/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace veltrix::webview {

std::string_view MimeTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"wasm", "application/wasm"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"avif", "image/avif"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"xml", "application/xml"},
      {"webmanifest", "application/manifest+json"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: in dir.v2/file the dot is at 3 and the
  // slash at 6, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  // tolower needs a value in the unsigned char range, hence the parameter type; x.MJS then matches
  // mjs.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

namespace {

const AssetEntry* Find(std::string_view path) {
  for (std::size_t i = 0; i < kAssetCount; ++i) {
    if (path == kAssetEntries[i].path) return &kAssetEntries[i];
  }
  return nullptr;
}

// The request path relative to the bundle root: leading slashes, query and fragment dropped.
std::string_view BundlePath(std::string_view requestPath) {
  while (!requestPath.empty() && requestPath.front() == '/') requestPath.remove_prefix(1);
  // Cuts at whichever of ? and # comes first, so index.html?x=1#top becomes index.html.
  if (const auto q = requestPath.find_first_of("?#"); q != std::string_view::npos)
    requestPath = requestPath.substr(0, q);
  return requestPath.empty() ? "index.html" : requestPath;
}

// Extension-less paths are the page's own routes, which reload to the entry.
bool IsClientRoute(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

}  // namespace

std::optional<Asset> LoadAsset(std::string_view requestPath) {
  requestPath = BundlePath(requestPath);
  const AssetEntry* entry = Find(requestPath);
  if (entry == nullptr) {
    // A missing name with a dot, such as assets/missing.js, has to fail here, or a script request
    // would be answered with HTML.
    if (!IsClientRoute(requestPath)) return std::nullopt;
    requestPath = "index.html";
    entry = Find(requestPath);
    if (entry == nullptr) return std::nullopt;
  }
  Asset asset;
  asset.mimeType = MimeTypeFor(requestPath);
  // An empty file has nothing to decompress, so only its type is filled in.
  if (entry->size == 0) return asset;
  asset.data.resize(entry->size);
  // Brotli takes outSize as the buffer's capacity and overwrites it with the number of bytes
  // written. A shorter result has to fail too, or the unwritten tail would be served as content.
  std::size_t outSize = entry->size;
  if (BrotliDecoderDecompress(entry->compressedSize, AssetBlob() + entry->offset, &outSize, asset.data.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      outSize != entry->size)
    throw std::runtime_error(std::string("corrupt embedded asset: ") + entry->path);
  return asset;
}

std::optional<Asset> LoadAssetFromFolder(const std::filesystem::path& root, std::string_view requestPath) {
  namespace fs = std::filesystem;
  std::string_view path = BundlePath(requestPath);
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Resolved through symlinks and "..", the file must still lie inside the folder.
  const auto inside = [&](std::string_view rel) -> std::optional<fs::path> {
    // relative_path drops any root, because joining an absolute path would replace base.
    // weakly_canonical accepts a path that does not exist; is_regular_file rejects it below.
    const fs::path file = fs::weakly_canonical(base / fs::path(rel).relative_path(), ec);
    if (ec) return std::nullopt;
    // Compares whole path components, so a sibling folder page2 does not match page the way a
    // string prefix would.
    const auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (b != base.end() || !fs::is_regular_file(file, ec)) return std::nullopt;
    return file;
  };
  // System calls end a name at the first NUL, so a path holding one is not looked up on disk.
  auto file = path.find('\0') == std::string_view::npos ? inside(path) : std::nullopt;
  if (!file) {
    if (!IsClientRoute(path)) return std::nullopt;
    path = "index.html";
    file = inside(path);
    if (!file) return std::nullopt;
  }
  std::ifstream in(*file, std::ios::binary);
  Asset asset;
  asset.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + file->string());
  asset.mimeType = MimeTypeFor(path);
  return asset;
}

}  // namespace veltrix::webview
