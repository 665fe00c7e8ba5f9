#pragma once
// The save service over a real save manager and file store in a temporary
// root, plus the tools of the round-trip tests: every savable component of an
// entity given non-default values through its own save form, and an entity's
// saved data by save name, to compare before and after.
#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string>

#include "SaveWorldFixture.hpp"
#include "halvern/save/AsyncSaveManager.hpp"
#include "halvern/save/FileSaveStore.hpp"
#include "halvern/save/SaveFormat.hpp"
#include "halvern/save/SaveLoadContext.hpp"
#include "halvern/save/SaveService.hpp"
#include "halvern/save/SaveWriteContext.hpp"
#include "halvern/save/jobs/InScopeSavableComponentJob.hpp"
#include "support/SaveTestSupport.hpp"

namespace halvern::relay::server::save::test {

class SaveServiceTest : public SaveWorldTest {
 protected:
  void SetUp() override {
    SaveWorldTest::SetUp();
    options_ = root_.Options();
    formats_ = std::make_unique<SaveFormatRegistry>(
        std::vector<std::shared_ptr<const ISaveFormat>>{std::make_shared<const JsonSaveFormat>()});
    StartManager();
  }
  void TearDown() override {
    service_.reset();
    if (manager_ && manager_->CurrentState() == AsyncSaveManager::NotStarted)
      manager_->Start();  // drain, quietly
    if (manager_) manager_->Stop();
    manager_.reset();
    SaveWorldTest::TearDown();
  }
  void StartManager() {
    manager_ = std::make_shared<AsyncSaveManager>(std::make_shared<FileSaveStore>(options_), options_);
    service_ =
        std::make_unique<SaveService>(World(), *manager_, *formats_, options_, Jobs(), World(), Partitions());
  }
  // Writes everything queued, then a fresh manager reads only the files.
  void Flush() {
    service_.reset();
    manager_->Start();
    manager_->Stop();
    StartManager();
  }
  std::filesystem::path PrimaryPath(const SaveSlot& slot) const {
    return FileSaveStore(options_).PrimaryPath(slot);
  }

  testing::TempRoot root_;
  SaveOptions options_;
  std::unique_ptr<SaveFormatRegistry> formats_;
  std::shared_ptr<AsyncSaveManager> manager_;
  std::unique_ptr<SaveService> service_;
};

// The "data" text of every job the entity has, by save name.
inline std::map<std::string, std::string> SavedData(const Entity& entity, const SavePartition& partition) {
  std::map<std::string, std::string> data;
  SaveDiagnosticCollector diagnostics;
  SaveWriteContext context(diagnostics, SaveWorldTest::Partitions(), partition);
  for (const jobs::ISavableComponentJob* job : SaveWorldTest::Jobs().Jobs()) {
    if (!job->Has(entity)) continue;
    api::saves::JsonSaveWriter writer(false);
    job->TryWrite(entity, writer, context);
    data.emplace(std::string(job->SaveName()), std::string(writer.Text()));
  }
  return data;
}

// Every number, flag and text of the value turned into something else, the
// same way for every type: integers 1, fractions 1.5, flags true, empty
// texts "x".
inline void Perturb(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
      v = 1;
      break;
    case boost::json::kind::double_:
      v = 1.5;
      break;
    case boost::json::kind::bool_:
      v = true;
      break;
    case boost::json::kind::string:
      if (v.get_string().empty()) v = "x";
      break;
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) Perturb(kv.value());
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) Perturb(e);
      break;
    default:
      break;
  }
}

// Reads a perturbed copy of each savable component's save form back into the entity.
inline void GiveNonDefaultValues(const Entity& entity) {
  for (const jobs::ISavableComponentJob* job : SaveWorldTest::Jobs().Jobs()) {
    if (job->SaveName() == jobs::InScopeSavableComponentJob::kSaveName || !job->Has(entity)) continue;
    SaveDiagnosticCollector diagnostics;
    SaveWriteContext write_context(diagnostics, SaveWorldTest::Partitions(), SavePartition::Global());
    api::saves::JsonSaveWriter writer(false);
    job->TryWrite(entity, writer, write_context);
    boost::json::value value = boost::json::parse(writer.Text());
    Perturb(value);
    const std::string text = boost::json::serialize(value);
    api::saves::JsonSaveReader reader(text);
    SaveLoadContext load_context(diagnostics, SaveWorldTest::World(), SaveWorldTest::Partitions(),
                                 SaveWorldTest::Factory(), SaveWorldTest::Jobs(), SaveWorldTest::World(),
                                 reader, SaveLoadOptions{});
    job->Read(entity, reader, load_context);
  }
}

}  // namespace halvern::relay::server::save::test
