/*
 * Checks how a deployment file is laid over the built-in record, which URLs the resulting record
 * allows, and which part of it the page may see. The fixture makes a temporary directory holding a
 * ca.pem, and Write saves a JSON text there and returns the path for LoadDeployment. The allowlist
 * and page tests need no file: they take BuiltInDeployment, change a field and pass the record on.
 */
#include "veltrix/host/deployment.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "veltrix/host/commands.hpp"

namespace veltrix::host {
namespace {

class DeploymentFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("veltrix-deploy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // A lone header line is enough, since loading accepts the file without needing a complete
    // certificate.
    std::ofstream(dir_ / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call overwrites the same file, which lets one test try many texts in turn.
  std::string Write(const std::string& text) {
    const auto path = dir_ / "deployment.json";
    std::ofstream(path) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(DeploymentFile, KeysOverrideTheBuiltInRecordAndTheCaIsFoundBesideIt) {
  const auto d = LoadDeployment(
      Write(R"({"identityBase":"https://127.0.0.1:9001","clientId":"c1","caFile":"ca.pem","loopbackPort":47000,)"
            R"("httpAllowlist":["https://127.0.0.1:9001/**"]})"));
  EXPECT_EQ(d.identityBase, "https://127.0.0.1:9001");
  // The key is absent from the file, so the built-in value stays.
  EXPECT_EQ(d.supportBase, BuiltInDeployment().supportBase);
  EXPECT_EQ(d.clientId, "c1");
  EXPECT_EQ(d.loopbackPort, 47000);
  // A relative caFile is resolved against the directory of the deployment file, not the working
  // directory.
  EXPECT_EQ(d.caFile, (dir_ / "ca.pem").string());
  // The list from the file replaces the built-in patterns; the two are not merged.
  EXPECT_EQ(d.httpAllowlist, std::vector<std::string>{"https://127.0.0.1:9001/**"});
}

TEST_F(DeploymentFile, RefusesWhatCannotBeRight) {
  // Each text has one fault, paired with a part of the message that must name it. Port 70000 is
  // well-formed JSON but above the limit of 65535.
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "one JSON object"},
      {"{", "not JSON"},
      {R"({"clientId":5})", "clientId must be a string"},
      {R"({"supportBase":"http://support.example"})", "https address"},
      {R"({"loopbackPort":70000})", "port number"},
      {R"({"httpAllowlist":"https://x/**"})", "list of patterns"},
      {R"({"httpAllowlist":["not a url"]})", "bad httpAllowlist pattern"},
      {R"({"caFile":"missing.pem"})", "is not a file"},
  };
  for (const auto& [text, why] : cases) {
    // EXPECT_THROW could not check the message text, hence the explicit catch.
    try {
      LoadDeployment(Write(text));
      ADD_FAILURE() << text << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << text << ": " << e.what();
    }
  }
  // A named file that does not exist is an error; there is no silent return to the built-in
  // record.
  EXPECT_THROW(LoadDeployment((dir_ / "none.json").string()), std::runtime_error);
}

TEST(DeploymentAllowlist, LoopbackAlwaysPassesOtherHostsOnlyWhenListed) {
  Deployment d = BuiltInDeployment();
  d.httpAllowlist = {"https://support.example/**"};
  const auto list = AllowlistOf(d);
  const std::pair<const char*, bool> cases[] = {
      {"https://127.0.0.1:43211/api/backups", true},
      {"http://127.0.0.1:46572/callback?error=x", true},
      {"https://localhost:9/x", true},
      {"http://[::1]:8080/", true},
      {"https://127.1.2.3/", true},
      {"https://support.example/api", true},
      {"https://127.0.0.1.evil.example/", false},
      {"https://other.example/", false},
      {"ftp://127.0.0.1/", false},
      {"https://127.0.0.1/a/../../etc", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(list.Allows(url), allowed) << url;
  // The compiled-in list alone keeps its exact patterns.
  EXPECT_FALSE(HttpAllowlist(d.httpAllowlist).Allows("https://127.0.0.1:43211/"));
}

TEST(DeploymentCommand, AnswersThePagePartOnly) {
  Deployment d = BuiltInDeployment();
  // Gives the field a value, so its absence from the page's answer cannot be due to it being
  // empty.
  d.caFile = "/secret/ca.pem";
  const auto page = DeploymentForPage(d);
  EXPECT_EQ(page["identityBase"], d.identityBase);
  EXPECT_EQ(page["loopbackPort"], 46572);
  EXPECT_FALSE(page.contains("caFile"));
  EXPECT_FALSE(page.contains("httpAllowlist"));
}

}  // namespace
}  // namespace veltrix::host
