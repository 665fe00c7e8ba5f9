// Two composed servers on one save root: the second is refused at start,
// naming the folder and this process, and the first's root is left as it
// was; once the first has stopped, the root takes a server again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "TempSaveRoot.hpp"
#include "composedserver/ComposedServer.hpp"
#include "halvern/native/Errors.hpp"
#include "halvern/save/SaveRootLock.hpp"

namespace {

using halvern::relay::testing::ComposedServer;
using halvern::relay::testing::ComposedServerOptions;

ComposedServerOptions On(const halvern::testsupport::TempSaveRoot& root) {
  ComposedServerOptions options;
  options.settings = {root.Setting()};
  return options;
}

TEST(SaveRootLock, ASecondServerOnTheSameSaveRootIsRefusedAtStart) {
  halvern::testsupport::TempSaveRoot root;
  std::optional<ComposedServer> first(std::in_place, On(root));
  const auto lock = root.Path() / std::string(halvern::relay::server::save::SaveRootLock::kFileName);
  ASSERT_TRUE(std::filesystem::exists(lock));
  try {
    ComposedServer second(On(root));
    ADD_FAILURE() << "a second server started on " << root.String();
  } catch (const halvern::InvalidOperationException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Another server (process " + std::to_string(::getpid()) + ") saves into '" +
                  std::filesystem::absolute(root.Path()).lexically_normal().string() +
                  "' (\"Save:RootPath\"); stop it first, or give this server a save folder of its own");
  }
  // The first still runs on its root.
  EXPECT_TRUE(first->WaitRunning());
  first.reset();
  ComposedServer third(On(root));
  EXPECT_TRUE(third.WaitRunning());
}

}  // namespace
