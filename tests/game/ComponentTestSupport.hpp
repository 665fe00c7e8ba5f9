#pragma once
// Helpers of the component tests: wire bytes, save text and the tracked-read
// store, so that each test states only its bytes and its expectations.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/game/GameComponents.hpp"
#include "halvern/replication/IChangeTrackingStore.hpp"
#include "halvern/replication/Saves.hpp"

namespace halvern::test {

using Bytes = std::vector<std::uint8_t>;

struct NoWriteContext : api::saves::ISaveWriteContext {};
struct NoLoadContext : api::saves::ISaveLoadContext {};

template <class F>
Bytes Write(F&& f) {
  transport::NetDataWriter w;
  f(w);
  return w.CopyData();
}
template <class C>
Bytes Full(const C& c) {
  return Write([&](auto& w) { c.Serialize(w); });
}
template <class C>
Bytes Delta(const C& c) {
  return Write([&](auto& w) { c.WriteDelta(w); });
}
// Reads the whole of bytes with member m; the reader must end at the end.
template <class C, class M, class... Args>
bool ReadAll(C& c, M m, const Bytes& bytes, Args... args) {
  transport::NetDataReader r{std::span<const std::uint8_t>(bytes)};
  (c.*m)(r, args...);
  return r.EndOfData();
}
template <class C>
std::string SaveText(const C& c) {
  api::saves::JsonSaveWriter w(false);
  NoWriteContext ctx;
  c.WriteSave(w, ctx);
  return std::string(w.Text());
}
template <class C>
void LoadText(C& c, std::string_view text) {
  api::saves::JsonSaveReader r(text);
  NoLoadContext ctx;
  c.ReadSave(r, ctx);
}
inline relay::common::vantor::NetworkFormId Nfid(std::uint32_t form, std::uint32_t seq = 0,
                                                 std::uint16_t player = 0) {
  return {relay::common::vantor::FormId{form}, api::multiplayer::NetworkId(seq, api::PlayerId(player))};
}

// One change record of type R for every entity id.
template <class R>
struct OneRecordStore final : api::multiplayer::IChangeTrackingStore {
  using IChangeTrackingStore::GetChangeComponent;
  R record{};
  void* GetChangeComponent(const TypeDescriptor&, std::int32_t) override { return &record; }
};

}  // namespace halvern::test
