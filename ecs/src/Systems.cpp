#include "kelpie/ecs/Systems.hpp"

#include <algorithm>

namespace kelpie::engine::ecs {

namespace {
template <class F>
void ForSelfAndDescendants(BaseSystem& system, F&& f) {
  f(system);
  if (auto* group = dynamic_cast<SystemGroup*>(&system))
    for (auto& child : group->ChildSystems()) ForSelfAndDescendants(*child, f);
}
}  // namespace

BaseSystem& SystemGroup::Add(std::unique_ptr<BaseSystem> system) {
  if (!system) throw halvern::ArgumentNullException("system");
  if (dynamic_cast<SystemRoot*>(system.get()) != nullptr)
    throw halvern::ArgumentException("SystemRoot must not be a child system", "system");
  if (system->parent_ != nullptr)
    throw halvern::ArgumentException("system already added to Group '" + system->parent_->Name() + "'",
                                     "system");
  BaseSystem& ref = *system;
  ref.parent_ = this;
  children_.push_back(std::move(system));
  if (SystemRoot* root = Root()) {
    ref.SetRoot(root);
    root->AttachSystem(ref);
  }
  return ref;
}

std::unique_ptr<BaseSystem> SystemGroup::Remove(BaseSystem& system) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](auto& c) { return c.get() == &system; });
  if (it == children_.end())
    throw halvern::ArgumentException("system not child of Group '" + Name() + "'", "system");
  std::unique_ptr<BaseSystem> owned = std::move(*it);
  children_.erase(it);
  if (SystemRoot* root = Root()) root->DetachSystem(*owned);
  owned->parent_ = nullptr;
  owned->SetRoot(nullptr);
  return owned;
}

BaseSystem* SystemGroup::FindSystem(std::string_view name) const {
  for (auto& child : children_) {
    if (child->Name() == name) return child.get();
    if (auto* group = dynamic_cast<SystemGroup*>(child.get()))
      if (BaseSystem* found = group->FindSystem(name)) return found;
  }
  return nullptr;
}

void SystemGroup::SetRoot(SystemRoot* root) {
  BaseSystem::SetRoot(root);
  for (auto& child : children_) child->SetRoot(root);
}

void SystemGroup::Update(const UpdateTick& tick) {
  if (!Enabled()) return;
  BaseSystem::tick_ = tick;
  OnUpdateGroup();
}

void SystemGroup::OnUpdateGroup() {
  for (auto& child : children_) {
    if (!child->Enabled()) continue;
    child->tick_ = Tick();
    child->OnUpdateGroup();
  }
  for (auto& child : children_)
    if (child->Enabled()) child->PlaybackCommandBuffers();
}

void SystemRoot::AddStore(EntityStore& store) {
  if (std::find(stores_.begin(), stores_.end(), &store) != stores_.end()) return;
  stores_.push_back(&store);
  for (auto& child : ChildSystems())
    ForSelfAndDescendants(*child, [&](BaseSystem& s) { s.AddStoreInternal(store); });
}

void SystemRoot::RemoveStore(EntityStore& store) {
  auto it = std::find(stores_.begin(), stores_.end(), &store);
  if (it == stores_.end()) return;
  stores_.erase(it);
  for (auto& child : ChildSystems())
    ForSelfAndDescendants(*child, [&](BaseSystem& s) { s.RemoveStoreInternal(store); });
}

void SystemRoot::AttachSystem(BaseSystem& system) {
  for (EntityStore* store : stores_)
    ForSelfAndDescendants(system, [&](BaseSystem& s) { s.AddStoreInternal(*store); });
}

void SystemRoot::DetachSystem(BaseSystem& system) {
  for (EntityStore* store : stores_)
    ForSelfAndDescendants(system, [&](BaseSystem& s) { s.RemoveStoreInternal(*store); });
}

QuerySystemBase::~QuerySystemBase() = default;

std::string QuerySystemBase::GetString(const SignatureIndexes& signature) const {
  return Name() + " - " + Signature::GetString(signature);
}

void QuerySystemBase::AddStoreInternal(EntityStore& store) {
  for (auto& s : stores_)
    if (s.store == &store) return;
  auto query = CreateQuery(store);
  CommandBuffer& buffer = store.GetCommandBuffer();
  buffer.SetReuseBuffer(true);
  stores_.push_back(PerStore{&store, std::move(query), &buffer});
}

void QuerySystemBase::RemoveStoreInternal(EntityStore& store) {
  auto it = std::find_if(stores_.begin(), stores_.end(), [&](auto& s) { return s.store == &store; });
  if (it == stores_.end()) return;
  store.ReturnCommandBuffer(*it->buffer);
  stores_.erase(it);
}

void QuerySystemBase::OnUpdateGroup() {
  for (auto& s : stores_) {
    current_store_ = s.store;
    buffer_ = s.buffer;
    SetQuery(s.query.get());
    struct Reset {
      QuerySystemBase* self;
      ~Reset() {
        self->SetQuery(nullptr);
        self->current_store_ = nullptr;
        self->buffer_ = nullptr;
      }
    } reset{this};
    OnUpdate();
  }
}

void QuerySystemBase::PlaybackCommandBuffers() {
  for (auto& s : stores_)
    if (s.buffer->Count() > 0) s.buffer->Playback();
}

}  // namespace kelpie::engine::ecs
