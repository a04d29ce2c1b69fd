/*
 * Stores, finds and removes secrets through libsecret, with a JSON file as the fallback. Get, Set
 * and Delete each start with KeyringReady, which empties the file into the keyring, and they turn
 * to the file when that step or the keyring call after it reports failure. File changes read the
 * whole map, alter it and replace the file through WriteFile. The keyring helpers report failure
 * by their result, while file writes throw.
 */
#include "veltrix/oauth/credential_store.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "veltrix/common/json.hpp"

namespace veltrix::oauth {

namespace fs = std::filesystem;

namespace {

const SecretSchema* Schema() {
  // Built once on first use and kept for the life of the process, so the pointer stays valid. The
  // zeroed entries after the first attribute end the list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "studio.halvik.veltrix.AuthStore";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Each returns false when the Secret Service did not answer.
bool KeyringStore(const std::string& key, const std::string& value) {
  GError* error = nullptr;
  const auto label = "Veltrix " + key;
  // The attributes are name and value pairs closed by the last nullptr. Storing a key again
  // replaces its earlier item, which lets a broken-off move be repeated.
  const gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &error, "key", key.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  return ok != FALSE;
}

bool KeyringLookup(const std::string& key, std::optional<std::string>& value) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(Schema(), nullptr, &error, "key", key.c_str(), nullptr);
  // An error means no answer. Null without an error means the key is not stored, which counts as
  // an answer: true with an empty value.
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  value.reset();
  if (secret != nullptr) {
    value = secret;
    secret_password_free(secret);
  }
  return true;
}

bool KeyringClear(const std::string& key) {
  GError* error = nullptr;
  // The call's own result is ignored because it is also false when nothing matched; clearing an
  // absent key counts as success.
  secret_password_clear_sync(Schema(), nullptr, &error, "key", key.c_str(), nullptr);
  if (error != nullptr) {
    g_error_free(error);
    return false;
  }
  return true;
}

std::runtime_error WriteError(const std::string& why) { return std::runtime_error("写入 auth store 失败：" + why); }

}  // namespace

fs::path ConfigDirectory(const std::string& identifier) {
  // A relative XDG_CONFIG_HOME is passed over, as the XDG rules ask, and HOME is tried next.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / identifier;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return fs::path(home) / ".config" / identifier;
  throw std::runtime_error("配置目录不可用：neither XDG_CONFIG_HOME nor HOME is set");
}

CredentialStore::CredentialStore(fs::path directory, bool keyring)
    : directory_(std::move(directory)), keyring_(keyring) {}

CredentialStore::Entries CredentialStore::ReadFile() const {
  Entries entries;
  std::ifstream in(FilePath(), std::ios::binary);
  if (!in) return entries;
  std::stringstream text;
  text << in.rdbuf();
  try {
    const auto json = Json::parse(text.str());
    if (!json.is_object()) return {};
    for (const auto& [k, v] : json.items()) {
      // One value that is not text discards the whole file: {"a":"x","b":5} reads as empty,
      // without "a".
      if (!v.is_string()) return {};
      entries[k] = v.get<std::string>();
    }
  } catch (const std::exception&) {
    return {};  // corrupt: an empty store, overwritten by the next write
  }
  return entries;
}

void CredentialStore::WriteFile(const Entries& entries) const {
  std::error_code ec;
  fs::create_directories(directory_, ec);
  if (ec) throw std::runtime_error("创建配置目录失败：" + ec.message());
  Json json = Json::object();
  for (const auto& [k, v] : entries) json[k] = v;
  const auto text = json.dump();
  // A temporary file of our own, then rename: a crash leaves the old file or the new one.
  std::random_device random;
  // The temporary file sits in the same directory because rename cannot cross file systems.
  const auto temporary = directory_ / (".auth.json." + std::to_string(random()) + ".tmp");
  // O_EXCL refuses a name that already exists. The mode applies from creation and stays with the
  // file through the rename, so the secrets are not readable by others in between.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw WriteError(std::strerror(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may change errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      throw WriteError(std::strerror(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw WriteError(std::strerror(error));
  }
  if (::rename(temporary.c_str(), FilePath().c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw WriteError(std::strerror(error));
  }
}

bool CredentialStore::KeyringReady() {
  if (!keyring_) return false;
  auto entries = ReadFile();
  if (entries.empty()) {
    std::optional<std::string> probe;
    // With nothing to move, a lookup whose value is thrown away shows whether the service answers.
    return KeyringLookup("", probe);
  }
  for (auto it = entries.begin(); it != entries.end();) {
    // Stopping here leaves the file untouched, even for entries already stored. If "a" is stored
    // and "b" fails, both stay in the file and both are sent again next time.
    if (!KeyringStore(it->first, it->second)) return false;
    it = entries.erase(it);
  }
  WriteFile(entries);  // the file no longer holds the secrets
  return true;
}

std::optional<std::string> CredentialStore::Get(const std::string& key) {
  try {
    if (KeyringReady()) {
      std::optional<std::string> value;
      // An answer of "not stored" is final too: KeyringReady has just emptied the file, so there
      // is nothing to find there.
      if (KeyringLookup(key, value)) return value;
    }
  } catch (const std::exception&) {
    // The move failed half-way: the file still has what the keyring lacks.
  }
  const auto entries = ReadFile();
  const auto it = entries.find(key);
  return it == entries.end() ? std::nullopt : std::optional(it->second);
}

void CredentialStore::Set(const std::string& key, const std::string& value) {
  // If the store fails after a good KeyringReady, the value goes to the file, and the next
  // successful move carries it over the older keyring item.
  if (KeyringReady() && KeyringStore(key, value)) return;
  auto entries = ReadFile();
  entries[key] = value;
  WriteFile(entries);
}

void CredentialStore::Delete(const std::string& key) {
  if (KeyringReady() && KeyringClear(key)) return;
  auto entries = ReadFile();
  // Erasing an absent key does nothing, but the file is still written, and created if it was
  // missing.
  entries.erase(key);
  WriteFile(entries);
}

}  // namespace veltrix::oauth
