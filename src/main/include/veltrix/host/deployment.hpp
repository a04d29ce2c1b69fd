#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "veltrix/common/json.hpp"
#include "veltrix/host/http_allowlist.hpp"

namespace veltrix::host {

// Where this installation's web services are: the page signs in and checks
// for updates against them, and the HTTP client and the updater may reach
// nothing else (this machine's addresses excepted).
struct Deployment {
  std::string identityBase;
  std::string supportBase;
  std::string clientId;
  std::vector<std::string> httpAllowlist;
  std::string caFile;  // PEM; empty: the system's trust store
  std::uint16_t loopbackPort = 46572;
};

// The compiled-in record.
Deployment BuiltInDeployment();
// The built-in record with the keys of a JSON file over it. Throws
// std::runtime_error naming the file and what is wrong with it.
Deployment LoadDeployment(const std::string& path);
// The allowlist the record describes (loopback always passes).
HttpAllowlist AllowlistOf(const Deployment& deployment);
// What app_deployment answers: what the page needs, no file paths.
Json DeploymentForPage(const Deployment& deployment);
// The package type this installation came from: "deb", "rpm", "appimage" or "".
std::string InstalledPackageKind();

}  // namespace veltrix::host
