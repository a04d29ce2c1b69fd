/*
 * Checks both asset loaders and the MIME lookup. The embedded table is compared with the bundle
 * folder it should mirror, byte for byte, while the folder loader runs against a small tree built
 * in the temporary directory. Both are held to the same rules: routes fall back to the entry page,
 * missing files fail, and nothing outside the root is served.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "veltrix/webview/assets.hpp"

namespace veltrix::webview {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedAssets, EveryBundleFileRoundTripsUnchanged) {
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(VELTRIX_UI_DIST)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // generic_string uses forward slashes, the form in which request paths arrive.
    const auto rel = fs::relative(e.path(), VELTRIX_UI_DIST).generic_string();
    std::ifstream in(e.path(), std::ios::binary);
    const Bytes expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto asset = LoadAsset("/" + rel);
    ASSERT_TRUE(asset) << rel;
    EXPECT_EQ(asset->data, expected) << rel;
    EXPECT_EQ(asset->mimeType, MimeTypeFor(rel));
  }
  // The loop proves each file has an entry; the equal count also rules out entries left over
  // without a file.
  EXPECT_EQ(files, kAssetCount);
}

TEST(EmbeddedAssets, EntryFallbackAndMissingFiles) {
  // An empty path becomes index.html in BundlePath.
  auto entry = LoadAsset("");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->mimeType, "text/html");
  EXPECT_EQ(LoadAsset("/index.html")->data, entry->data);
  EXPECT_EQ(LoadAsset("/devices/kivo-v3")->data, entry->data);  // a client-side route
  EXPECT_EQ(LoadAsset("/index.html?x=1#top")->data, entry->data);
  EXPECT_FALSE(LoadAsset("/assets/missing.js"));
  // The embedded lookup does not resolve "..": the text matches no entry, and its dot keeps it
  // from counting as a route.
  EXPECT_FALSE(LoadAsset("/../CMakeLists.txt"));
}

TEST(FolderAssets, ServesTheFolderAndNothingOutsideIt) {
  // The process id keeps parallel runs apart; remove_all clears what an earlier run with the same
  // id left.
  const fs::path root = fs::temp_directory_path() / ("veltrix-assets-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "page" / "assets");
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything reads it.
  const auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
  write(root / "page" / "index.html", "<entry>");
  write(root / "page" / "assets" / "app.js", "js");
  // Lies beside the served page folder, so reaching it takes ".." or the symlink below.
  write(root / "secret.txt", "outside");
  fs::create_symlink(root / "secret.txt", root / "page" / "assets" / "link.txt");
  const fs::path page = root / "page";

  // A null body means that no asset may come back. The escaping requests all end in a name with a
  // dot, so the entry fallback cannot hide a refusal.
  const std::pair<const char*, const char*> cases[] = {
      {"", "<entry>"},
      {"/assets/app.js?v=2", "js"},
      {"/devices/kivo-v3", "<entry>"},  // a client-side route
      {"/assets/missing.js", nullptr},
      {"/../secret.txt", nullptr},
      {"/assets/../../secret.txt", nullptr},
      {"/assets/link.txt", nullptr},  // a symlink leading out
      {"/assets", "<entry>"},         // a folder is not a file: a route
  };
  for (const auto& [request, body] : cases) {
    const auto asset = LoadAssetFromFolder(page, request);
    if (body == nullptr) {
      EXPECT_FALSE(asset) << request;
    } else {
      ASSERT_TRUE(asset) << request;
      EXPECT_EQ(std::string(asset->data.begin(), asset->data.end()), body) << request;
    }
  }
  EXPECT_EQ(LoadAssetFromFolder(page, "/assets/app.js")->mimeType, "text/javascript");
  // A root that does not exist fails in canonical, before the entry fallback is tried.
  EXPECT_FALSE(LoadAssetFromFolder(root / "absent", "/index.html"));
  fs::remove_all(root);
}

// Covers upper-case extensions, a name without a dot, and a dot that sits only in a folder name.
TEST(EmbeddedAssets, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"a/b.js", "text/javascript"},
      {"x.MJS", "text/javascript"},
      {"veltrix_device.wasm", "application/wasm"},
      {"s.css", "text/css"},
      {"i.svg", "image/svg+xml"},
      {"p.PNG", "image/png"},
      {"f.woff2", "font/woff2"},
      {"d.json", "application/json"},
      {"noext", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(MimeTypeFor(path), type) << path;
}

}  // namespace
}  // namespace veltrix::webview
