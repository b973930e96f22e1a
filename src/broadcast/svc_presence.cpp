// Presence beside the service: TQbBroadcastSvcTools and
// TQbBroadcastSvcWatchTools (tqbsvc/broadcast_svc.h).
//
// The list comes straight from the client's presence (nats_presence.h).
// Comings and goings are heard on the presence's threads, but the host is
// told on its window's thread, as broadcasts are: each watching service
// has a message-only window of its own, made on the service's thread; the
// presence's listener queues the event and posts a message to that window,
// whose procedure, run by the host's GetMessageA or PeekMessageA, calls
// the host's callback. A watch outlives neither its service nor the
// callback it was set with: the context's destructor and a new callback
// mark it gone first, and a message still queued for it then finds its
// window destroyed or the watch marked gone.
#include "broadcast/svc_presence.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "broadcast/svc_access.h"
#include "broadcast/svc_context.h"
#include "platform/client/nats/nats_presence.h"
#include "platform/client/tqbclient.h"
#include "platform/win/wnd.h"

namespace {

constexpr UINT kToolsMessage = WM_APP + 0x2d;
constexpr const char* kWatchClass = "TQbToolsWatch";

TQbToolPresence ToHost(const TQbPresentTool& tool) {
  TQbToolPresence out;
  out.name = tool.name;
  out.appUuid = tool.appUuid;
  out.host = tool.host;
  out.user = tool.user;
  out.pid = tool.pid;
  out.sinceMs = tool.sinceMs;
  out.durable = tool.durable;
  out.self = tool.self;
  return out;
}

struct Watch {
  std::mutex mutex;  // events and alive
  std::deque<std::pair<TQbToolPresence, bool>> events;
  bool alive = true;
  HWND hWnd = nullptr;  // the window thread's only
  TQbToolsCallback callback = nullptr;
  void* context = nullptr;
  std::shared_ptr<TQbNatsPresence> presence;
};

std::mutex g_watchMutex;
// By context, and by window for the procedure; both guarded by g_watchMutex.
std::map<const CTQbSvcCtxt*, std::shared_ptr<Watch>>& ByContext() {
  static auto* watches = new std::map<const CTQbSvcCtxt*, std::shared_ptr<Watch>>;
  return *watches;
}
std::map<HWND, std::shared_ptr<Watch>>& ByWindow() {
  static auto* watches = new std::map<HWND, std::shared_ptr<Watch>>;
  return *watches;
}

LRESULT WatchProcedure(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != kToolsMessage) return DefWindowProcA(hWnd, msg, wParam, lParam);
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    auto it = ByWindow().find(hWnd);
    if (it == ByWindow().end()) return 0;
    watch = it->second;
  }
  for (;;) {
    std::pair<TQbToolPresence, bool> event;
    {
      std::lock_guard<std::mutex> lock(watch->mutex);
      if (!watch->alive || watch->events.empty()) return 0;
      event = std::move(watch->events.front());
      watch->events.pop_front();
    }
    // The callback may destroy the service, or set another callback: the
    // next event is looked at only while this watch still stands.
    watch->callback(watch->context, event.first, event.second ? 1 : 0);
  }
}

bool RegisterWatchClass() {
  WNDCLASSA existing{};
  if (GetClassInfoA(nullptr, kWatchClass, &existing)) return true;
  WNDCLASSA wc{};
  wc.lpfnWndProc = WatchProcedure;
  wc.lpszClassName = kWatchClass;
  return RegisterClassA(&wc) != 0 || GetClassInfoA(nullptr, kWatchClass, &existing);
}

std::shared_ptr<TQbNatsPresence> PresenceOf(CTQbBroadcastSvc& service, CTQbSvcCtxt** context) {
  *context = TQbSvcContextOf(service);
  if (*context == nullptr || !(*context)->m_usable || (*context)->m_client == nullptr) return nullptr;
  return TQbClientPresence(*(*context)->m_client);
}

}  // namespace

void TQbSvcPresenceForget(const CTQbSvcCtxt* ctxt) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    auto it = ByContext().find(ctxt);
    if (it == ByContext().end()) return;
    watch = it->second;
    ByContext().erase(it);
    ByWindow().erase(watch->hWnd);
  }
  {
    std::lock_guard<std::mutex> lock(watch->mutex);
    watch->alive = false;
    watch->events.clear();
  }
  watch->presence->SetListener(nullptr);
  DestroyWindow(watch->hWnd);
}

int TQbBroadcastSvcTools(CTQbBroadcastSvc& service, std::vector<TQbToolPresence>* tools) {
  if (tools != nullptr) tools->clear();
  CTQbSvcCtxt* context = nullptr;
  auto presence = PresenceOf(service, &context);
  if (!presence) return 0;
  if (tools != nullptr)
    for (const TQbPresentTool& tool : presence->List()) tools->push_back(ToHost(tool));
  return 1;
}

int TQbBroadcastSvcWatchTools(CTQbBroadcastSvc& service, TQbToolsCallback callback, void* context) {
  CTQbSvcCtxt* ctxt = nullptr;
  auto presence = PresenceOf(service, &ctxt);
  if (!presence) return 0;
  TQbSvcPresenceForget(ctxt);
  if (callback == nullptr) return 1;
  if (!RegisterWatchClass()) return 0;
  auto watch = std::make_shared<Watch>();
  watch->callback = callback;
  watch->context = context;
  watch->presence = presence;
  watch->hWnd = CreateWindowA(kWatchClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (watch->hWnd == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(g_watchMutex);
    ByContext()[ctxt] = watch;
    ByWindow()[watch->hWnd] = watch;
  }
  std::weak_ptr<Watch> weak = watch;
  presence->SetListener([weak](const TQbPresentTool& tool, bool came) {
    auto w = weak.lock();
    if (!w) return;
    HWND hWnd = nullptr;
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      if (!w->alive) return;
      w->events.emplace_back(ToHost(tool), came);
      hWnd = w->hWnd;
    }
    // A window destroyed meanwhile only makes the post fail.
    PostMessageA(hWnd, kToolsMessage, 0, 0);
  });
  return 1;
}
