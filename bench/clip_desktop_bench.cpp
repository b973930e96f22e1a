// A paste of N elements of one type across two processes through the
// desktop clipboard (the X11 CLIPBOARD of an Xvfb of its own), beside the
// same paste from a data source in one process, in the same run.
//
// Design: the publisher is a forked child that fills an exchange object,
// publishes it (cached, or delayed with --delayed) with SetClipboard and
// pumps its message queue until killed; the parent pastes: AttachClipboard,
// then DataObjQueryElements for the type, which reads ELEMLIST and the
// element list through conversions (INCR for the large list). The
// in-process peer is the parent's own exchange object published on a data
// source and read through a data object attached to it: the path every
// paste took before there was a desktop clipboard. Each figure is the
// median of the runs; the ratio is cross-process over in-process, and the
// load average is printed with it, since the machine is shared.
//
//   clip_desktop_bench [--runs N] [--delayed]
#define TQB_BENCH_OWN_MAIN 1

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/xvfb.h"
#include "clipboard/exchange.h"
#include "platform/afx/oledata.h"
#include "platform/win/wnd.h"

namespace {

using Clock = std::chrono::steady_clock;

void Fill(CClipboardExchange& x, int count) {
  const CSqlNumber typeId(12);
  for (int i = 0; i < count; ++i) {
    CString text(("element number " + std::to_string(i)).c_str());
    x.AddElement(CSqlNumber(100000 + i), typeId, text);
  }
}

// Reads every element of type 12 from data; the number read.
int Paste(COleDataObject& data) {
  CClipboardExchange reader;
  CPtrArray elements;
  CStringArray texts;
  reader.DataObjQueryElements(&data, CSqlNumber(12), elements, &texts);
  return static_cast<int>(elements.GetSize());
}

[[noreturn]] void Publisher(int count, bool delayed, int readyFd) {
  CClipboardExchange x;
  Fill(x, count);
  auto* source = new COleDataSource();
  if (delayed)
    x.PublishDelayed(source);
  else
    x.PublishCached(source);
  source->SetClipboard();
  const char ready = 1;
  (void)!::write(readyFd, &ready, 1);
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    pollfd p = {GetQueueEventFd(), POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  bool delayed = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--delayed") == 0) delayed = true;
  }
  tqbtest::Xvfb x;
  if (!x.Start()) {
    std::fprintf(stderr, "clip_desktop_bench: %s\n", x.Error().c_str());
    return 1;
  }
  std::printf("paste of N elements of one type, %s, median of %d runs (ms); load average %s\n",
              delayed ? "delayed" : "cached", runs, LoadAverage().c_str());
  std::printf("%8s %14s %14s %8s\n", "N", "in-process", "two processes", "ratio");
  for (int count : {1024, 65535}) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    // The child is forked before this process starts a thread of its own.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      ::setenv("DISPLAY", x.Display().c_str(), 1);
      Publisher(count, delayed, fds[1]);
    }
    ::close(fds[1]);
    char ready = 0;
    if (::read(fds[0], &ready, 1) != 1) {
      std::fprintf(stderr, "clip_desktop_bench: the publisher did not start\n");
      return 1;
    }
    ::close(fds[0]);
    ::setenv("DISPLAY", x.Display().c_str(), 1);

    std::vector<double> cross, local;
    int got = 0;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      COleDataObject data;
      if (!data.AttachClipboard()) break;
      got = Paste(data);
      cross.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    {
      CClipboardExchange writer;
      Fill(writer, count);
      COleDataSource source;
      if (delayed)
        writer.PublishDelayed(&source);
      else
        writer.PublishCached(&source);
      for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        COleDataObject data;
        data.Attach(&source, FALSE);
        const int n = Paste(data);
        local.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (n != count) got = -1;
      }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (got != count) {
      std::fprintf(stderr, "clip_desktop_bench: read %d of %d elements\n", got, count);
      return 1;
    }
    const double c = MedianMs(cross), l = MedianMs(local);
    std::printf("%8d %14.2f %14.2f %8.2f\n", count, l, c, l > 0 ? c / l : 0);
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
