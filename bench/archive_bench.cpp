// Payload writing and reading through CArchive and CSharedFile, the path of
// every clipboard format: an element list of n records of six short strings
// and a counted text list, cached as a detached block and read back through
// a data object.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/afx/carchive.h"
#include "platform/afx/cfile.h"
#include "platform/afx/collections.h"
#include "platform/afx/oledata.h"

namespace {

// Returns a block the caller owns: Detach takes it from the file, so the file's destructor does
// not free it. The caller must free it or hand it on.
HGLOBAL WriteElementList(int n, CStringArray& texts) {
  CSharedFile file(GMEM_MOVEABLE | GMEM_DDESHARE, 4096);
  {
    // The inner scope destroys the archive before Detach, which flushes what its buffer still
    // holds into the file.
    CArchive ar(&file, CArchive::store, 4096);
    // The count is a WORD, so n must not exceed 65535, the largest size registered below.
    ar << static_cast<WORD>(n);
    CString id("123456789012");
    CString empty;
    CString type("TABLE");
    for (int i = 0; i < n; ++i) ar << id << empty << CString("42") << type << empty << empty;
    texts.Serialize(ar);
  }
  return file.Detach();
}

void BM_WriteElementList(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  CStringArray texts;
  for (int i = 0; i < n; ++i) texts.Add("element text");
  SIZE_T bytes = 0;
  for (auto _ : state) {
    HGLOBAL h = WriteElementList(n, texts);
    bytes = GlobalSize(h);
    GlobalFree(h);
  }
  state.SetItemsProcessed(state.iterations() * n);
  // Every pass writes the same payload, so the last block's size stands for all of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteElementList)->Arg(10)->Arg(1000)->Arg(65535);

void BM_ReadElementListFromDataObject(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  CStringArray texts;
  for (int i = 0; i < n; ++i) texts.Add("element text");
  COleDataSource source;
  // Built once outside the loop, so only reading is timed; the source takes over the block.
  source.CacheGlobalData(0xC200, WriteElementList(n, texts));
  COleDataObject data;
  data.Attach(&source, FALSE);
  for (auto _ : state) {
    // Declared before the archive, so it outlives it.
    std::unique_ptr<CFile> file(data.GetFileData(0xC200));
    CArchive ar(file.get(), CArchive::load, 4096);
    WORD count;
    ar >> count;
    CString s;
    // The strings must be consumed before the text list that follows them. The product is an int:
    // 65535 * 6 = 393210.
    for (int i = 0; i < count * 6; ++i) ar >> s;
    CStringArray back;
    back.Serialize(ar);
    benchmark::DoNotOptimize(back.GetSize());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReadElementListFromDataObject)->Arg(10)->Arg(1000)->Arg(65535);

void BM_SharedFileSmallWrites(benchmark::State& state) {
  SIZE_T total = static_cast<SIZE_T>(state.range(0));
  for (auto _ : state) {
    CSharedFile file;
    // Totals are multiples of 16, so the bytes reported are exact: 4096 takes 256 writes.
    for (SIZE_T i = 0; i < total; i += 16) file.Write("0123456789abcdef", 16);
    HGLOBAL h = file.Detach();
    GlobalFree(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_SharedFileSmallWrites)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace
