#pragma once
// Small helpers of the game component tests: wire bytes, readers over bytes
// and the JSON save forms of one record or component.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/replication/Saves.hpp"
#include "halvern/transport/NetDataReader.hpp"
#include "halvern/transport/NetDataWriter.hpp"

namespace halvern::relay::common::vantor::test {

using Bytes = std::vector<std::uint8_t>;

struct NoWriteContext : api::saves::ISaveWriteContext {};
struct NoLoadContext : api::saves::ISaveLoadContext {};

template <class C>
Bytes Full(const C& c) {
  transport::NetDataWriter w;
  c.Serialize(w);
  return w.CopyData();
}
template <class C>
Bytes Delta(const C& c) {
  transport::NetDataWriter w;
  c.WriteDelta(w);
  return w.CopyData();
}
// Runs read(reader) over the bytes and expects it to consume them all.
template <class F>
void ReadAll(const Bytes& bytes, F&& read) {
  transport::NetDataReader r{std::span<const std::uint8_t>(bytes)};
  read(r);
  if (!r.EndOfData()) ADD_FAILURE() << "bytes left: " << r.AvailableBytes();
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

}  // namespace halvern::relay::common::vantor::test
