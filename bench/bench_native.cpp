// VarUInt and byte-buffer puts and gets, and the hashes of cell ids. Each
// benchmark reports allocs_per_iter: heap allocations per iteration once
// warmed up (must be 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "halvern/api/FullCellId.hpp"
#include "halvern/api/NetSerializationExtensions.hpp"
#include "halvern/api/VarInt.hpp"

#include "AllocationCounter.hpp"

namespace {

using halvern::transport::NetDataReader;
using halvern::transport::NetDataWriter;

// Items handled per iteration. The mixed-type benchmarks do kBatch / 4 rounds of four calls, so
// their item counts match those of the VarUInt ones.
constexpr int kBatch = 256;

// Gives the same values on every call, so the put and get benchmarks work on identical data.
std::vector<std::uint32_t> Values() {
  std::vector<std::uint32_t> v;
  // The product wraps modulo 2^32 to scatter the bits, and the shift of 0 to 31 then varies the
  // magnitude, so that short and long encodings are mixed. For i = 1 the result is 1,327,217,880;
  // for i = 31 the shift leaves 0.
  for (int i = 0; i < kBatch; ++i) v.push_back(static_cast<std::uint32_t>(i * 2654435761u) >> (i % 32));
  return v;
}

// Counts allocations made by the timed loop only.
struct AllocationCounter {
  // The count is taken when the object is constructed, so it must be declared after all set-up and
  // directly before the timed loop.
  std::uint64_t start = halvern::bench::AllocationCount();
  void Report(benchmark::State& state) {
    // kAvgIterations divides the difference by the iteration count when the result is reported.
    state.counters["allocs_per_iter"] = benchmark::Counter(
        static_cast<double>(halvern::bench::AllocationCount() - start), benchmark::Counter::kAvgIterations);
  }
};

void BM_PutVarUInt(benchmark::State& state) {
  auto values = Values();
  // Five bytes is the longest VarUInt of 32 bits, so 1,280 bytes hold any batch and the writer
  // need not grow while timed.
  NetDataWriter writer(true, kBatch * 5);
  AllocationCounter allocations;
  for (auto _ : state) {
    // Without the reset each iteration would append to the last one's bytes and the buffer would
    // keep growing.
    writer.Reset();
    for (std::uint32_t v : values) halvern::api::PutVarUInt(writer, v);
    // Keeps the compiler from dropping the writes as unused.
    benchmark::DoNotOptimize(writer.Data());
  }
  allocations.Report(state);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PutVarUInt);

void BM_GetVarUInt(benchmark::State& state) {
  NetDataWriter writer;
  for (std::uint32_t v : Values()) halvern::api::PutVarUInt(writer, v);
  NetDataReader reader(writer);
  AllocationCounter allocations;
  for (auto _ : state) {
    // One reader serves all iterations; without the rewind the second would start at the end of
    // the data.
    reader.SetPosition(0);
    std::uint32_t sum = 0;
    for (int i = 0; i < kBatch; ++i) sum += halvern::api::GetVarUInt(reader);
    benchmark::DoNotOptimize(sum);
  }
  allocations.Report(state);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_GetVarUInt);

void BM_NetDataWriterPuts(benchmark::State& state) {
  NetDataWriter writer(true, 0);
  // The warm-up call and the timed loop share this lambda, so the buffer grown once fits every
  // later pass: 64 rounds of 1 + 2 + 4 + 4 bytes.
  auto fill = [&] {
    writer.Reset();
    for (int i = 0; i < kBatch / 4; ++i) {
      writer.Put(static_cast<std::uint8_t>(i));
      writer.Put(static_cast<std::uint16_t>(i));
      writer.Put(static_cast<std::int32_t>(i));
      writer.Put(static_cast<float>(i));
    }
  };
  fill();  // the writer grows here, then keeps its buffer
  AllocationCounter allocations;
  for (auto _ : state) {
    fill();
    benchmark::DoNotOptimize(writer.Data());
  }
  allocations.Report(state);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NetDataWriterPuts);

void BM_NetDataReaderGets(benchmark::State& state) {
  NetDataWriter writer;
  for (int i = 0; i < kBatch / 4; ++i) {
    writer.Put(static_cast<std::uint8_t>(i));
    writer.Put(static_cast<std::uint16_t>(i));
    writer.Put(static_cast<std::int32_t>(i));
    writer.Put(static_cast<float>(i));
  }
  NetDataReader reader(writer);
  AllocationCounter allocations;
  for (auto _ : state) {
    reader.SetPosition(0);
    float sum = 0;
    for (int i = 0; i < kBatch / 4; ++i) {
      // The gets must follow the order and widths of the puts above, or later values would be read
      // from the wrong offsets.
      sum += reader.GetByte();
      sum += reader.GetUShort();
      sum += static_cast<float>(reader.GetInt());
      sum += reader.GetFloat();
    }
    benchmark::DoNotOptimize(sum);
  }
  allocations.Report(state);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NetDataReaderGets);

void BM_NativeString256RoundTrip(benchmark::State& state) {
  const halvern::native::NativeString256 name("Balmora, Guild of Mages", true);
  NetDataWriter writer(true, 512);
  AllocationCounter allocations;
  for (auto _ : state) {
    writer.Reset();
    halvern::api::Serialize(name, writer);
    // Made anew each time so that it covers the bytes just written; its construction is therefore
    // part of the measured time and allocations.
    NetDataReader reader(writer);
    auto back = halvern::api::DeserializeNativeString256(reader);
    benchmark::DoNotOptimize(back);
  }
  allocations.Report(state);
}
BENCHMARK(BM_NativeString256RoundTrip);

// One hash an iteration (so time per iteration is ns per hash) over ids of
// typical names: the tables' keyed hash (arg 1) beside the unkeyed 32-bit
// GetHashCode (arg 0), its floor.
std::string CellName(int i) {
  return "Cell " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 31), 'x');  // 6-38 bytes
}
// The benchmark argument selects the hash. Both variants share the loop, the id lookup and the
// branch, so their difference in time comes from the hash itself.
template <class Id>
void HashEach(benchmark::State& state, const std::vector<Id>& ids) {
  const bool keyed = state.range(0) != 0;
  AllocationCounter allocations;
  std::size_t sum = 0, i = 0;
  for (auto _ : state) {
    // Cycles through the ids, so successive iterations hash names of different lengths instead of
    // repeating one input.
    const Id& id = ids[i++ % ids.size()];
    // The cast to 32 unsigned bits keeps a negative hash code from being sign-extended when it is
    // added to the wider sum.
    sum += keyed ? std::hash<Id>{}(id) : static_cast<std::uint32_t>(id.GetHashCode());
    benchmark::DoNotOptimize(sum);
  }
  allocations.Report(state);
}

void BM_CellIdHash(benchmark::State& state) {
  std::vector<halvern::api::CellId> ids;
  // The names are built here, before HashEach starts counting, so their string allocations are not
  // charged to the hashes.
  for (int i = 0; i < kBatch; ++i) ids.emplace_back(CellName(i), false);
  HashEach(state, ids);
}
BENCHMARK(BM_CellIdHash)->ArgName("keyed")->Arg(0)->Arg(1);

// Areas of 8-20 bytes with the cells above.
void BM_FullCellIdHash(benchmark::State& state) {
  std::vector<halvern::api::FullCellId> ids;
  for (int i = 0; i < kBatch; ++i) {
    // The prefix is 5 bytes and the tail 3 to 15: i = 0 gives 8 bytes, i = 12 gives 20. Areas
    // repeat every 26 ids, while the cell's number keeps each full id distinct.
    const std::string area = "Area " + std::string(static_cast<std::size_t>(3 + i % 13), 'a' + i % 26);
    ids.emplace_back(halvern::api::AreaId(area, false), halvern::api::CellId(CellName(i), false));
  }
  HashEach(state, ids);
}
BENCHMARK(BM_FullCellIdHash)->ArgName("keyed")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
