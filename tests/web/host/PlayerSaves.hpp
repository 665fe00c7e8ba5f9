#pragma once
// The composed web host with a stand-in identity service on loopback, for
// tests of players' saves: players' tokens (each player a subject of its
// own), their save files, the upload files beside the saves, and a
// download read whole over HTTP/1.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvern/web/content/ContentEndpoints.hpp"
#include "host/ComposedWebHost.hpp"
#include "identitystandin/StandInIdentity.hpp"
#include "support/RawHttp.hpp"

namespace halvern::relay::web::test {

class PlayerSavesHost : public ComposedWebHost {
 protected:
  void StartWithStandIn(std::vector<std::pair<std::string, std::string>> settings = {}) {
    identity_ca_file_ = pki_.CaFile();
    settings.emplace_back("MasterServerUrl", identity_.Authority());
    Start(std::move(settings));
  }
  static std::string Subject(int player) {
    char text[64];
    std::snprintf(text, sizeof text, "1a7c0e52-0000-4000-8000-%012d", player);
    return text;
  }
  std::string Token(int player, std::vector<std::string> scopes = {"gameserver:connect"}) {
    halvern::test::TokenSpec spec;
    spec.subject = Subject(player);
    spec.scopes = std::move(scopes);
    return identity_.MintPlayerToken(spec);
  }
  // A whole "Authorization: Bearer ...\r\n" line of the player's token.
  std::string Bearer(int player, std::vector<std::string> scopes = {"gameserver:connect"}) {
    return "Authorization: Bearer " + Token(player, std::move(scopes)) + "\r\n";
  }
  std::filesystem::path PlayerSave(int player) const {
    return root_ / "saves" / "players" /
           SaveEndpoints::GetPlayerSaveFileName(*native::Guid::TryParse(Subject(player)));
  }
  // The upload files beside the saves now.
  std::vector<std::filesystem::path> UploadFilesNow() const {
    std::vector<std::filesystem::path> found;
    for (const auto& folder : {root_ / "saves", root_ / "saves" / "players"}) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().find(".upload-") != std::string::npos) found.push_back(it->path());
    }
    return found;
  }
  bool WaitNoUploadFiles(std::chrono::milliseconds most = std::chrono::milliseconds(2000)) const {
    for (const auto end = std::chrono::steady_clock::now() + most; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(5)))
      if (UploadFilesNow().empty()) return true;
    return UploadFilesNow().empty();
  }
  // A GET of `target` read whole over HTTP/1.1 (from `source` when given):
  // its body, or "status N" when it is not 200.
  std::string Download(const std::string& target, const std::string& credentials,
                       const std::string& source = {}) {
    RawConnection c("127.0.0.1", port_, source);
    auto r = c.Request("GET", target, credentials);
    return r && r->status == 200 ? r->body
                                 : std::string("status ") + (r ? std::to_string(r->status) : "none");
  }

  halvern::test::TestPki pki_;
  halvern::test::StandInIdentity identity_{pki_};
};

}  // namespace halvern::relay::web::test
