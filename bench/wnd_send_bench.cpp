// Cost of handing a broadcast text to a window: on the window's own thread
// (a direct call) and from another thread into a pumping window thread
// (queued, copied, answered), as a delivery thread does.
#include <benchmark/benchmark.h>

#include <future>
#include <string>
#include <thread>

#include "platform/win/wnd.h"

namespace {

// Both benchmarks time a WM_COPYDATA send to a window whose procedure replies with the byte count
// it was handed. The first creates the window on the measuring thread; the second has an owner
// thread create it, pass its handle and thread id back through a promise, and pump messages until
// WM_QUIT.
LRESULT CountingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA)
    return static_cast<LRESULT>(reinterpret_cast<const COPYDATASTRUCT*>(l)->cbData);
  return DefWindowProcA(h, m, w, l);
}

const char* BenchClass() {
  // The static initialiser registers the class once, however many runs or threads ask for it.
  static const char* name = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = CountingProc;
    wc.lpszClassName = "Bench.Send";
    RegisterClassA(&wc);
    return "Bench.Send";
  }();
  return name;
}

HWND Create() {
  return CreateWindowA(BenchClass(), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

void BM_SendCopyDataSameThread(benchmark::State& state) {
  HWND h = Create();
  std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  COPYDATASTRUCT cds{0, static_cast<DWORD>(text.size()), text.data()};
  for (auto _ : state) {
    DWORD_PTR r = 0;
    benchmark::DoNotOptimize(
        SendMessageTimeoutA(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), 3, 2000, &r));
  }
  DestroyWindow(h);
}
// Sizes follow 206 + 470 * records: 676 bytes is one record, 47206 is a hundred.
BENCHMARK(BM_SendCopyDataSameThread)->Arg(676)->Arg(206 + 470 * 100);

void BM_SendCopyDataCrossThread(benchmark::State& state) {
  std::promise<std::pair<HWND, DWORD>> ready;
  std::thread owner([&] {
    HWND w = Create();
    ready.set_value({w, GetCurrentThreadId()});
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    DestroyWindow(w);
  });
  auto [h, tid] = ready.get_future().get();
  std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  COPYDATASTRUCT cds{0, static_cast<DWORD>(text.size()), text.data()};
  for (auto _ : state) {
    DWORD_PTR r = 0;
    // A zero return means failure or timeout; otherwise the reply must equal the length sent.
    if (!SendMessageTimeoutA(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), 3, 2000, &r) ||
        r != text.size()) {
      state.SkipWithError("send failed");
      break;
    }
  }
  // Also reached after a failed send: the loop ends, the owner destroys its own window, and join
  // can return.
  PostThreadMessageA(tid, WM_QUIT, 0, 0);
  owner.join();
}
// Wall time counts the wait for the other thread, which this thread's CPU time would miss.
BENCHMARK(BM_SendCopyDataCrossThread)->Arg(676)->Arg(206 + 470 * 100)->UseRealTime();

}  // namespace
