// The broadcast message writer and reader beside the plain way of doing the
// same work (snprintf per field to write, sscanf per field to read) and a
// memcpy of the same number of bytes, for 1, 100 and 9999 records.
//
//   build-*/bench/message_bench --benchmark_min_time=0.2
//
// The ratios that matter: Build/Printf and Read/Sscanf (lower is better), and
// Build/Memcpy, how far the writer is from merely moving the bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "broadcast/message_format.h"

namespace {

const char* const kApp = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char* const kRepos = "12345678-9abc-def0-1234-56789abcdef0";

// Realistic records: ids of a dozen digits, some NULL fields, short names.
std::vector<CTQbElementDefn> MakeRecords(int n) {
  std::vector<CTQbElementDefn> recs;
  recs.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(100000000000LL + i * 7919LL);
    CSqlNumber second(i % 3), x1(i);
    recs.emplace_back(CSqlNumber(id.c_str()), i % 2 ? &second : nullptr, nullptr,
                      CSqlNumber(40 + i % 9), "ProcessModelElement", &x1, nullptr,
                      static_cast<TQbOpType>(i % 100));
  }
  return recs;
}

std::vector<const CTQbElementDefn*> Pointers(const std::vector<CTQbElementDefn>& recs) {
  std::vector<const CTQbElementDefn*> p;
  for (const auto& r : recs) p.push_back(&r);
  return p;
}

void BM_Build(benchmark::State& state) {
  auto recs = MakeRecords(static_cast<int>(state.range(0)));
  auto ptrs = Pointers(recs);
  char* buffer = nullptr;
  for (auto _ : state) {
    int len = BuildMessage(kApp, kRepos, CSqlNumber(12), CSqlNumber(3), CSqlNumber(), 77,
                           ptrs.data(), static_cast<int>(ptrs.size()), buffer);
    benchmark::DoNotOptimize(len);
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(state.iterations() * MessageLength(state.range(0)));
  std::free(buffer);
}

// The same message, one snprintf per field, straight from the format table.
void BM_BuildPrintf(benchmark::State& state) {
  auto recs = MakeRecords(static_cast<int>(state.range(0)));
  char* buffer = nullptr;
  const CSqlNumber cid(12), cver(3), wa;
  for (auto _ : state) {
    const size_t size = static_cast<size_t>(MessageLength(static_cast<long>(recs.size()))) + 1;
    buffer = static_cast<char*>(std::realloc(buffer, size));
    char* p = buffer;
    char t[39];
    auto number = [&](char* at, const CSqlNumber& n) {
      n.to_char(t, sizeof t, nullptr);
      std::snprintf(at, 39, kMessageTexts[kTextNumber], t);
    };
    std::memcpy(p, kMessageTexts[kTextSignature], 8);
    std::snprintf(p + 8, 37, "%s", kApp);
    std::snprintf(p + 44, 37, "%s", kRepos);
    number(p + 80, cid);
    number(p + 118, cver);
    number(p + 156, wa);
    std::snprintf(p + 194, 9, kMessageTexts[kTextEcho], 77UL);
    std::snprintf(p + 202, 5, kMessageTexts[kTextCount], static_cast<unsigned>(recs.size()));
    for (size_t i = 0; i < recs.size(); ++i) {
      char* r = p + 206 + 470 * i;
      const CTQbElementDefn& e = recs[i];
      number(r + 0, *e.GetElementId());
      number(r + 38, *e.GetSecondId());
      number(r + 76, *e.GetAuxNumber());
      number(r + 114, *e.GetExtraNumber1());
      number(r + 152, *e.GetExtraNumber2());
      number(r + 190, *e.GetTypeId());
      std::snprintf(r + 228, 241, kMessageTexts[kTextTypeName], e.GetTypeName());
      std::snprintf(r + 468, 3, kMessageTexts[kTextOpType], static_cast<unsigned>(e.GetOpType()));
    }
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(state.iterations() * MessageLength(state.range(0)));
  std::free(buffer);
}

std::string Message(int n) {
  auto recs = MakeRecords(n);
  auto ptrs = Pointers(recs);
  char* buffer = nullptr;
  int len = BuildMessage(kApp, kRepos, CSqlNumber(12), CSqlNumber(3), CSqlNumber(), 77,
                         ptrs.data(), n, buffer);
  std::string text(buffer, static_cast<size_t>(len));
  std::free(buffer);
  return text;
}

void BM_Read(benchmark::State& state) {
  std::string text = Message(static_cast<int>(state.range(0)));
  COPYDATASTRUCT cds{0, static_cast<DWORD>(text.size()), text.data()};
  CTQbElementDefn e;
  for (auto _ : state) {
    MessageHeader h;
    if (CheckMessage(&cds, 1700000000, h) != kCheckOk) state.SkipWithError("refused");
    for (unsigned i = 0; i < h.count; ++i) ParseRecord(MessageRecordAt(&cds, i), e);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
}

// The same reading done the plain way: copy the message into a terminated
// string, then sscanf each field out of a copy of it.
void BM_ReadSscanf(benchmark::State& state) {
  std::string text = Message(static_cast<int>(state.range(0)));
  CTQbElementDefn e;
  for (auto _ : state) {
    std::string whole(text.data(), text.size());  // the copy the reader avoids
    const char* p = whole.c_str();
    char field[241];
    auto read = [&](const char* at, int width) {
      std::memcpy(field, at, static_cast<size_t>(width));
      field[width] = '\0';
      char out[241] = "";
      std::sscanf(field, " %240[^\n]", out);
      std::strcpy(field, out);
    };
    UUID u;
    read(p + 8, 36);
    UuidFromStringA(reinterpret_cast<RPC_CSTR>(field), &u);
    read(p + 44, 36);
    UuidFromStringA(reinterpret_cast<RPC_CSTR>(field), &u);
    CSqlNumber cid, cver, wa;
    read(p + 80, 38);
    cid = CSqlNumber(field);
    read(p + 118, 38);
    cver = CSqlNumber(field);
    read(p + 156, 38);
    wa = CSqlNumber(field);
    // Each field is scanned from its own copy: sscanf on the message itself
    // would measure glibc's strlen of the whole rest of the text instead.
    unsigned long echo = 0;
    unsigned count = 0;
    read(p + 194, 8);
    std::sscanf(field, "%8lu", &echo);
    read(p + 202, 4);
    std::sscanf(field, "%4u", &count);
    for (unsigned i = 0; i < count; ++i) {
      const char* r = p + 206 + 470 * i;
      CSqlNumber* nums[6] = {e.GetElementId(),     e.GetSecondId(),     e.GetAuxNumber(),
                             e.GetExtraNumber1(), e.GetExtraNumber2(), e.GetTypeId()};
      for (int k = 0; k < 6; ++k) {
        read(r + 38 * k, 38);
        if (field[0])
          *nums[k] = CSqlNumber(field);
        else
          nums[k]->set_null();
      }
      read(r + 228, 240);
      std::strcpy(e.GetTypeName(), field);
      unsigned op = 0;
      read(r + 468, 2);
      std::sscanf(field, "%2u", &op);
      e.SetOpType(static_cast<TQbOpType>(op));
    }
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
}

void BM_Memcpy(benchmark::State& state) {
  std::string text = Message(static_cast<int>(state.range(0)));
  std::vector<char> dest(text.size() + 1);
  for (auto _ : state) {
    std::memcpy(dest.data(), text.data(), text.size());
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
}

}  // namespace

BENCHMARK(BM_Build)->Arg(1)->Arg(100)->Arg(9999);
BENCHMARK(BM_BuildPrintf)->Arg(1)->Arg(100)->Arg(9999);
BENCHMARK(BM_Read)->Arg(1)->Arg(100)->Arg(9999);
BENCHMARK(BM_ReadSscanf)->Arg(1)->Arg(100)->Arg(9999);
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(100)->Arg(9999);
