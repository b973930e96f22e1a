// Filling one element type of an exchange object: the duplicate test of each
// add must not walk the whole list, so 65535 adds stay linear.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "clipboard/exchange.h"

namespace {

void BM_AddElementsOneType(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<CSqlNumber> ids;
  ids.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ids.emplace_back(i + 1);
  const CSqlNumber typeId(12);
  for (auto _ : state) {
    CClipboardExchange exchange;
    for (int i = 0; i < count; ++i) exchange.AddElement(ids[static_cast<size_t>(i)], typeId, "t");
    benchmark::DoNotOptimize(exchange.m_mapTypeIdElements.GetCount());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AddElementsOneType)->Arg(1024)->Arg(8192)->Arg(65535)->Unit(benchmark::kMillisecond);

// The same ids again: every add is a duplicate and adds nothing.
void BM_AddDuplicatesOneType(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  CClipboardExchange exchange;
  const CSqlNumber typeId(12);
  for (int i = 0; i < count; ++i) exchange.AddElement(CSqlNumber(i + 1), typeId, "t");
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) exchange.AddElement(CSqlNumber(i + 1), typeId, "t");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AddDuplicatesOneType)->Arg(65535)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One host publishing N elements of one type (cached) and another reading
// them back through a data object: the round trip a copy and paste makes.
// 6553 and 65535 are ten times apart: their times, taken in one run, show
// how the round trip grows once the records no longer fit the cache.
void BM_PublishAndRead(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<CSqlNumber> ids;
  ids.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ids.emplace_back(i + 1);
  const CSqlNumber typeId(12);
  for (auto _ : state) {
    CClipboardExchange writer;
    for (int i = 0; i < count; ++i) writer.AddElement(ids[static_cast<size_t>(i)], typeId, "t");
    COleDataSource source;
    writer.PublishCached(&source);
    COleDataObject data;
    data.Attach(&source);
    CClipboardExchange reader;
    CPtrArray elements;
    reader.DataObjQueryElements(&data, typeId, elements, nullptr);
    if (elements.GetSize() != count) state.SkipWithError("elements lost");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PublishAndRead)
    ->Arg(1024)
    ->Arg(6553)
    ->Arg(8192)
    ->Arg(65535)
    ->Unit(benchmark::kMillisecond);

}  // namespace
