#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace veltrix::oauth {

// The per-user configuration directory of the application: $XDG_CONFIG_HOME
// or ~/.config, joined with `identifier`. Throws std::runtime_error
// ("配置目录不可用：…") when neither is known.
std::filesystem::path ConfigDirectory(const std::string& identifier);

// Text keys to text values between runs (the page keeps its refresh token
// here). Values live in the Secret Service when one answers and in
// "auth.json" (0600) otherwise; a value found in the file is moved into the
// keyring once one answers. Calls may block on D-Bus: never on the UI thread.
class CredentialStore {
 public:
  // `directory` holds auth.json; `keyring` false: the file only.
  CredentialStore(std::filesystem::path directory, bool keyring);

  std::optional<std::string> Get(const std::string& key);
  // Both throw std::runtime_error with the text for the page.
  void Set(const std::string& key, const std::string& value);
  void Delete(const std::string& key);

  std::filesystem::path FilePath() const { return directory_ / "auth.json"; }

 private:
  using Entries = std::map<std::string, std::string>;  // sorted keys on disk
  Entries ReadFile() const;
  void WriteFile(const Entries& entries) const;
  // Moves what the file holds into the keyring; false when no keyring answers.
  bool KeyringReady();

  std::filesystem::path directory_;
  bool keyring_;
};

}  // namespace veltrix::oauth
