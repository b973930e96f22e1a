// Rendering and reading repository numbers: the message writer renders
// three numbers per header and five per record, the clipboard publisher and
// reader go through the FM model for every context number.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/repos/sqlnumber.h"

namespace {

const char* const kFm = "FM999999999999999999999999999999999999990";

const char* TextFor(int kind) {
  switch (kind) {
    case 0:
      return "4711";
    case 1:
      return "12345678901234567890123456789012345678";
    default:
      return "-1234567890123456789.0123456789";
  }
}

void Label(benchmark::State& state) {
  static const char* const kNames[] = {"small-int", "38-digit-int", "fraction"};
  state.SetLabel(kNames[state.range(0)]);
}

void BM_ToCharPlain(benchmark::State& state) {
  CSqlNumber n(TextFor(static_cast<int>(state.range(0))));
  char buf[39];
  for (auto _ : state) {
    n.to_char(buf, sizeof buf, nullptr);
    benchmark::DoNotOptimize(buf);
  }
  Label(state);
}
BENCHMARK(BM_ToCharPlain)->DenseRange(0, 2);

void BM_ToCharFm(benchmark::State& state) {
  CSqlNumber n(TextFor(static_cast<int>(state.range(0))));
  char buf[256];
  for (auto _ : state) {
    n.to_char(buf, sizeof buf, kFm);
    benchmark::DoNotOptimize(buf);
  }
  Label(state);
}
BENCHMARK(BM_ToCharFm)->DenseRange(0, 2);

void BM_ToCharAllocating(benchmark::State& state) {
  CSqlNumber n(TextFor(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    char* s = n.to_char(nullptr);
    benchmark::DoNotOptimize(s);
    ::operator delete(s);
  }
  Label(state);
}
BENCHMARK(BM_ToCharAllocating)->DenseRange(0, 2);

void BM_ParseConstructor(benchmark::State& state) {
  // The message reader drops leading blanks itself; the constructor sees
  // the bare text.
  const std::string text = TextFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    CSqlNumber n(text.c_str());
    benchmark::DoNotOptimize(n);
  }
  Label(state);
}
BENCHMARK(BM_ParseConstructor)->DenseRange(0, 2);

void BM_ToNumberFm(benchmark::State& state) {
  const std::string text = TextFor(static_cast<int>(state.range(0)));
  CSqlNumber n;
  for (auto _ : state) {
    n.to_number(text.c_str(), kFm);
    benchmark::DoNotOptimize(n);
  }
  Label(state);
}
BENCHMARK(BM_ToNumberFm)->DenseRange(0, 1);

}  // namespace
