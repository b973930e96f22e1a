// The C interface of tqbsvc/capi.h over CTQbBroadcastSvc.
//
// A tqb_service is a window on the opening thread and a service for it. The window's procedure
// passes every WM_COPYDATA to the service and calls the host's callback when the service accepts
// it, so that the received data the callback reads is the service's own. Nothing here may throw
// into a C caller: every entry point catches.
#include "tqbsvc/capi.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/svc_access.h"
#include "platform/afx/exceptions.h"
#include "platform/client/tqbclient.h"
#include "platform/repos/redact.h"
#include "platform/repos/sqlconnection.h"
#include "platform/win/wnd.h"
#include "tqbsvc/broadcast_svc.h"

struct tqb_service {
  std::thread::id owner;
  HWND hWnd = nullptr;
  std::unique_ptr<CTQbBroadcastSvc> service;
  std::string appUuid;
  std::string error;
  tqb_receive_fn callback = nullptr;
  void* user = nullptr;
  // tqb_tools: the last list and its views.
  std::vector<TQbToolPresence> tools;
  std::vector<tqb_tool> toolViews;
  tqb_tool_fn toolCallback = nullptr;
  void* toolUser = nullptr;
};

namespace {

constexpr const char* kWindowClass = "TqbCApiServiceWindow";
constexpr size_t kMessageNumberWidth = 38;

// The reason of the calling thread's last failed tqb_open.
thread_local std::string t_openError;

// How many receive callbacks are running on this thread. Inside one, the
// service is in the middle of a delivery (or of the broadcast that reached
// its own window), so closing it or handling more messages there would pull
// the service or its received data away from under the caller.
thread_local int t_inCallback = 0;

bool InCallback(tqb_service* svc, const char* call) {
  if (t_inCallback == 0) return false;
  if (svc != nullptr)
    svc->error = std::string(call) + " may not be called from inside a receive callback";
  return true;
}

int Fail(tqb_service* svc, int code, std::string why) {
  svc->error = std::move(why);
  return code;
}

// A call on svc may go on: svc is given and owned by the calling thread.
// Leaves the service's error text empty for a call that then succeeds.
bool Usable(tqb_service* svc) {
  if (svc == nullptr) return false;
  if (svc->owner != std::this_thread::get_id()) return false;
  svc->error.clear();
  return true;
}

// A misuse leaves the service's error text alone: on another thread's service
// it is not ours to touch.
#define TQB_CHECK(svc)                   \
  do {                                   \
    if (!Usable(svc)) return TQB_MISUSE; \
  } while (0)

// Runs fn, turning anything thrown into a result code and a reason.
template <typename Fn>
int Guarded(tqb_service* svc, Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return Fail(svc, TQB_NOMEM, "out of memory");
  } catch (CException* e) {
    char text[256] = "";
    e->GetErrorMessage(text, sizeof text, nullptr);
    e->Delete();
    return Fail(svc, TQB_ERROR, std::string("class-library exception: ") + text);
  } catch (const std::exception& e) {
    return Fail(svc, TQB_ERROR, std::string("unexpected exception: ") + e.what());
  } catch (...) {
    return Fail(svc, TQB_ERROR, "unexpected exception");
  }
}

// A number argument: null or "" is NULL; anything else must read as a number.
bool ReadNumber(tqb_service* svc, const char* what, const char* text, CSqlNumber* out) {
  if (text == nullptr || text[0] == '\0') {
    out->set_null();
    return true;
  }
  *out = CSqlNumber(text);
  if (out->is_null()) {
    svc->error =
        std::string(what) + ": \"" + text + "\" is not a decimal number of at most 38 digits";
    return false;
  }
  // A broadcast message gives every number 38 characters; a longer text
  // (a negative 38-digit number, a long fraction) would make the whole
  // message impossible to write, and the service sends nothing then.
  char rendered[TQB_NUMBER_SIZE];
  out->to_char(rendered, sizeof rendered, nullptr);
  if (std::strlen(rendered) > kMessageNumberWidth) {
    svc->error = std::string(what) + ": \"" + text +
                 "\" takes more than the 38 characters a number has in a broadcast message";
    out->set_null();
    return false;
  }
  return true;
}

// A fixed-size text field of an element, read only up to its size.
std::string Field(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

bool ReadElement(tqb_service* svc, const tqb_element* e, CTQbElementDefn* out) {
  CSqlNumber elementId, secondId, auxNumber, typeId, extra1, extra2;
  const struct {
    const char* what;
    const char* field;
    CSqlNumber* number;
  } numbers[] = {
      {"element_id", e->element_id, &elementId},    {"second_id", e->second_id, &secondId},
      {"aux_number", e->aux_number, &auxNumber},    {"type_id", e->type_id, &typeId},
      {"extra_number1", e->extra_number1, &extra1}, {"extra_number2", e->extra_number2, &extra2},
  };
  for (const auto& n : numbers) {
    if (!ReadNumber(svc, n.what, Field(n.field, TQB_NUMBER_SIZE).c_str(), n.number)) return false;
  }
  if (e->op_type < 0 || e->op_type > 99) {
    svc->error = "op_type " + std::to_string(e->op_type) + " is outside 0..99";
    return false;
  }
  const std::string typeName = Field(e->type_name, TQB_TYPE_NAME_SIZE);
  *out = CTQbElementDefn(elementId, &secondId, &auxNumber, typeId, typeName.c_str(), &extra1,
                         &extra2, static_cast<TQbOpType>(e->op_type));
  return true;
}

void WriteNumber(const CSqlNumber& n, char* out) {
  n.to_char(out, TQB_NUMBER_SIZE, nullptr);
}

void WriteElement(CTQbElementDefn& r, tqb_element* out) {
  WriteNumber(*r.GetElementId(), out->element_id);
  WriteNumber(*r.GetSecondId(), out->second_id);
  WriteNumber(*r.GetAuxNumber(), out->aux_number);
  WriteNumber(*r.GetTypeId(), out->type_id);
  std::snprintf(out->type_name, sizeof out->type_name, "%s", r.GetTypeName());
  WriteNumber(*r.GetExtraNumber1(), out->extra_number1);
  WriteNumber(*r.GetExtraNumber2(), out->extra_number2);
  out->op_type = static_cast<int>(r.GetOpType());
}

LRESULT ServiceWindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA) {
    auto* svc = reinterpret_cast<tqb_service*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    if (svc == nullptr || svc->service == nullptr) return 0;
    // Only messages of the bound repository: one of another repository (a
    // tool can forward any message) would become the service's repository
    // for every later check.
    if (svc->service->OnWmCopyData(static_cast<unsigned int>(wParam), static_cast<long>(lParam), 0,
                                   1) &&
        svc->callback != nullptr) {
      ++t_inCallback;
      try {
        svc->callback(svc->user, svc);
      } catch (...) {
        // A C++ host's callback that throws must not unwind through the
        // window layer; what it threw is lost, as it would be in C.
      }
      --t_inCallback;
    }
    return 1;
  }
  return DefWindowProcA(hWnd, msg, wParam, lParam);
}

bool RegisterWindowClass() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = ServiceWindowProc;
    wc.lpszClassName = kWindowClass;
    WNDCLASSA existing{};
    registered = RegisterClassA(&wc) != 0 || GetClassInfoA(nullptr, kWindowClass, &existing);
  });
  return registered;
}

int PumpQueue() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) return TQB_QUIT;
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return TQB_OK;
}

}  // namespace

extern "C" {

int tqb_open(const char* app_name, const char* app_uuid, tqb_service** out) {
  t_openError.clear();
  if (out == nullptr || app_name == nullptr) {
    t_openError = "tqb_open: app_name and out must not be null";
    if (out != nullptr) *out = nullptr;
    return TQB_MISUSE;
  }
  *out = nullptr;
  try {
    if (!RegisterWindowClass()) {
      t_openError = "tqb_open: cannot register the service's window class";
      return TQB_ERROR;
    }
    auto svc = std::make_unique<tqb_service>();
    svc->owner = std::this_thread::get_id();
    svc->hWnd = CreateWindowExA(0, kWindowClass, app_name, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
    if (svc->hWnd == nullptr) {
      t_openError = "tqb_open: cannot create the service's window";
      return TQB_ERROR;
    }
    try {
      svc->service = app_uuid != nullptr
                         ? std::make_unique<CTQbBroadcastSvc>(app_name, svc->hWnd, app_uuid)
                         : std::make_unique<CTQbBroadcastSvc>(app_name, svc->hWnd);
    } catch (...) {
      DestroyWindow(svc->hWnd);
      throw;
    }
    CString uuid;
    svc->service->GetAppUUID(uuid);
    svc->appUuid = static_cast<const char*>(uuid);
    SetWindowLongPtrA(svc->hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(svc.get()));
    *out = svc.release();
    return TQB_OK;
  } catch (const std::bad_alloc&) {
    t_openError = "tqb_open: out of memory";
    return TQB_NOMEM;
  } catch (CException* e) {
    e->Delete();
    t_openError = "tqb_open: class-library exception";
    return TQB_ERROR;
  } catch (...) {
    t_openError = "tqb_open: unexpected exception";
    return TQB_ERROR;
  }
}

int tqb_close(tqb_service* svc) {
  if (svc == nullptr) return TQB_OK;
  TQB_CHECK(svc);
  if (InCallback(svc, "tqb_close")) return TQB_MISUSE;
  // The window goes first, so that a delivery waiting for it gives up at once
  // and no callback can run on a half-closed service.
  SetWindowLongPtrA(svc->hWnd, GWLP_USERDATA, 0);
  DestroyWindow(svc->hWnd);
  try {
    svc->service.reset();
  } catch (CException* e) {
    e->Delete();
  } catch (...) {
  }
  delete svc;
  return TQB_OK;
}

const char* tqb_errmsg(const tqb_service* svc) {
  if (svc == nullptr) return t_openError.c_str();
  if (svc->owner != std::this_thread::get_id())
    return "tqb_errmsg: the service belongs to another thread";
  return svc->error.c_str();
}

const char* tqb_app_uuid(tqb_service* svc) {
  if (svc == nullptr || svc->owner != std::this_thread::get_id()) return "";
  return svc->appUuid.c_str();
}

int tqb_bind(tqb_service* svc, const char* repository, const char* container_id,
             const char* container_version, const char* workarea_id, int activate) {
  TQB_CHECK(svc);
  if (repository == nullptr) return Fail(svc, TQB_MISUSE, "tqb_bind: repository must not be null");
  return Guarded(svc, [&] {
    CSqlNumber id, version, workarea;
    if (!ReadNumber(svc, "container_id", container_id, &id) ||
        !ReadNumber(svc, "container_version", container_version, &version) ||
        !ReadNumber(svc, "workarea_id", workarea_id, &workarea))
      return TQB_RANGE;
    // The binding reads the repository's information table and keeps
    // nothing of the connection, so it lives for this call only.
    // A host shows or logs these texts as they are, so the repository's
    // password is hidden in them as tqb hides it.
    auto connection = std::make_unique<CSqlConnection>();
    const std::string shown = ReposRedactConnection(repository);
    if (connection->connect(repository) != 0 || !connection->is_connected()) {
      std::string why = connection->last_error();
      return Fail(svc, TQB_ERROR,
                  "cannot open the repository " + shown +
                      (why.empty() ? "" : ": " + ReposRedactMessage(why, repository)));
    }
    if (!svc->service->SetSQLConnection(connection.get(), id, version, workarea, activate)) {
      return Fail(svc, TQB_ERROR,
                  "cannot bind to " + shown + ": " +
                      ReposRedactMessage(TQbLastBindError(*svc->service), repository));
    }
    return TQB_OK;
  });
}

const char* tqb_last_bind_error(tqb_service* svc) {
  if (!Usable(svc)) return "";
  return TQbLastBindError(*svc->service);
}

int tqb_add_target(tqb_service* svc, const char* name) {
  TQB_CHECK(svc);
  if (name == nullptr) return Fail(svc, TQB_MISUSE, "tqb_add_target: name must not be null");
  return Guarded(svc, [&] {
    svc->service->AddTarget(name);
    return TQB_OK;
  });
}

int tqb_del_target(tqb_service* svc, const char* name) {
  TQB_CHECK(svc);
  if (name == nullptr) return Fail(svc, TQB_MISUSE, "tqb_del_target: name must not be null");
  return Guarded(svc, [&] {
    svc->service->DelTarget(name);
    return TQB_OK;
  });
}

int tqb_load_targets(tqb_service* svc, const char* name, int* count) {
  if (count != nullptr) *count = 0;
  TQB_CHECK(svc);
  if (name == nullptr) return Fail(svc, TQB_MISUSE, "tqb_load_targets: name must not be null");
  return Guarded(svc, [&] {
    const int n = svc->service->LoadTargets(name);
    if (count != nullptr) *count = n;
    if (n == 0)
      return Fail(svc, TQB_ERROR,
                  std::string("no saved target list BROADCAST_") + name +
                      " in the machine-wide settings (ARB5_72), or it is empty");
    return TQB_OK;
  });
}

int tqb_set_state(tqb_service* svc, int state) {
  TQB_CHECK(svc);
  return Guarded(svc, [&] {
    svc->service->SetState(state);
    return TQB_OK;
  });
}

int tqb_get_state(tqb_service* svc) {
  if (!Usable(svc)) return -1;
  return svc->service->GetState();
}

int tqb_is_connected(tqb_service* svc) {
  if (!Usable(svc)) return 0;
  return svc->service->IsConnected() ? 1 : 0;
}

void tqb_element_init(tqb_element* element) {
  if (element == nullptr) return;
  std::memset(element, 0, sizeof *element);
}

int tqb_set_log_container(tqb_service* svc, const char* id, const char* version) {
  TQB_CHECK(svc);
  return Guarded(svc, [&] {
    CSqlNumber i, v;
    if (!ReadNumber(svc, "id", id, &i) || !ReadNumber(svc, "version", version, &v))
      return TQB_RANGE;
    svc->service->SetLogContainer(i, v);
    return TQB_OK;
  });
}

int tqb_set_log_workarea(tqb_service* svc, const char* id) {
  TQB_CHECK(svc);
  return Guarded(svc, [&] {
    CSqlNumber i;
    if (!ReadNumber(svc, "id", id, &i)) return TQB_RANGE;
    svc->service->SetLogWorkarea(i);
    return TQB_OK;
  });
}

int tqb_add_log_entry(tqb_service* svc, const tqb_element* element) {
  TQB_CHECK(svc);
  if (element == nullptr)
    return Fail(svc, TQB_MISUSE, "tqb_add_log_entry: element must not be null");
  return Guarded(svc, [&] {
    CTQbElementDefn record;
    if (!ReadElement(svc, element, &record)) return TQB_RANGE;
    svc->service->AddLogEntry(record);
    return TQB_OK;
  });
}

int tqb_add_select_entry(tqb_service* svc, const tqb_element* element) {
  TQB_CHECK(svc);
  if (element == nullptr)
    return Fail(svc, TQB_MISUSE, "tqb_add_select_entry: element must not be null");
  return Guarded(svc, [&] {
    CTQbElementDefn record;
    if (!ReadElement(svc, element, &record)) return TQB_RANGE;
    if (element->op_type != TQB_OP_SELECT)
      return Fail(svc, TQB_RANGE,
                  "a selection-list entry takes op_type 4 (TQB_OP_SELECT), not " +
                      std::to_string(element->op_type));
    svc->service->AddSelectListEntry(record);
    return TQB_OK;
  });
}

int tqb_clear_log(tqb_service* svc) {
  TQB_CHECK(svc);
  return Guarded(svc, [&] {
    svc->service->ClearLog();
    return TQB_OK;
  });
}

int tqb_clear_select_list(tqb_service* svc) {
  TQB_CHECK(svc);
  return Guarded(svc, [&] {
    svc->service->ClearSelectList();
    return TQB_OK;
  });
}

int tqb_broadcast_log(tqb_service* svc, int to_all) {
  TQB_CHECK(svc);
  return Guarded(svc, [&] {
    svc->service->BroadcastLog(nullptr, to_all ? 1 : 0, 0);
    return TQB_OK;
  });
}

int tqb_broadcast_select_list(tqb_service* svc, int to_all) {
  TQB_CHECK(svc);
  return Guarded(svc, [&] {
    svc->service->BroadcastSelectList(nullptr, to_all ? 1 : 0, 0);
    return TQB_OK;
  });
}

int tqb_flush(tqb_service* svc, int timeout_ms) {
  TQB_CHECK(svc);
  return Guarded(svc, [&] {
    CTQbClient* client = TQbSvcClientOf(*svc->service);
    if (client == nullptr || TQbClientFlush(*client, timeout_ms < 0 ? 0 : timeout_ms) != 1)
      return Fail(svc, TQB_TIMEOUT,
                  "the notifier did not confirm the subscriptions and messages within " +
                      std::to_string(timeout_ms) +
                      " ms (not reachable, or the client is unusable)");
    return TQB_OK;
  });
}

namespace {

tqb_tool ToolView(const TQbToolPresence& tool) {
  tqb_tool view{};
  view.name = tool.name.c_str();
  view.name_length = tool.name.size();
  view.app_uuid = tool.appUuid.c_str();
  view.host = tool.host.c_str();
  view.user = tool.user.c_str();
  view.pid = tool.pid;
  view.since_ms = tool.sinceMs;
  view.durable = tool.durable ? 1 : 0;
  view.self = tool.self ? 1 : 0;
  return view;
}

void OnTool(void* context, const TQbToolPresence& tool, int came) {
  auto* svc = static_cast<tqb_service*>(context);
  if (svc->toolCallback == nullptr) return;
  const tqb_tool view = ToolView(tool);
  ++t_inCallback;
  try {
    svc->toolCallback(svc->toolUser, svc, &view, came);
  } catch (...) {
    // As for a receive callback: nothing unwinds through the window layer.
  }
  --t_inCallback;
}

}  // namespace

int tqb_tools(tqb_service* svc, const tqb_tool** tools, size_t* count) {
  TQB_CHECK(svc);
  if (tools == nullptr || count == nullptr) return TQB_MISUSE;
  *tools = nullptr;
  *count = 0;
  return Guarded(svc, [&] {
    std::vector<TQbToolPresence> list;
    if (TQbBroadcastSvcTools(*svc->service, &list) != 1)
      return Fail(svc, TQB_ERROR, "this service's broadcast client cannot tell which tools are bound");
    svc->tools = std::move(list);
    svc->toolViews.clear();
    for (const TQbToolPresence& tool : svc->tools) svc->toolViews.push_back(ToolView(tool));
    *tools = svc->toolViews.data();
    *count = svc->toolViews.size();
    return TQB_OK;
  });
}

int tqb_set_tool_callback(tqb_service* svc, tqb_tool_fn fn, void* user) {
  TQB_CHECK(svc);
  return Guarded(svc, [&] {
    if (TQbBroadcastSvcWatchTools(*svc->service, fn != nullptr ? &OnTool : nullptr, svc) != 1)
      return Fail(svc, TQB_ERROR, "this service's broadcast client cannot tell which tools come and go");
    svc->toolCallback = fn;
    svc->toolUser = user;
    return TQB_OK;
  });
}

int tqb_set_receive_callback(tqb_service* svc, tqb_receive_fn fn, void* user) {
  TQB_CHECK(svc);
  svc->callback = fn;
  svc->user = user;
  return TQB_OK;
}

int tqb_fd(tqb_service* svc) {
  if (!Usable(svc)) return -1;
  return GetQueueEventFd();
}

int tqb_dispatch(tqb_service* svc) {
  TQB_CHECK(svc);
  if (InCallback(svc, "tqb_dispatch")) return TQB_MISUSE;
  return Guarded(svc, [&] { return PumpQueue(); });
}

int tqb_wait(tqb_service* svc, int timeout_ms) {
  TQB_CHECK(svc);
  if (InCallback(svc, "tqb_wait")) return TQB_MISUSE;
  const int fd = GetQueueEventFd();
  if (fd < 0) return Fail(svc, TQB_ERROR, "the thread's queue has no descriptor to wait on");
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(svc, TQB_ERROR, std::string("poll: ") + std::strerror(errno));
  if (n == 0) return TQB_TIMEOUT;
  return Guarded(svc, [&] { return PumpQueue(); });
}

int tqb_src_is_me(tqb_service* svc) {
  if (!Usable(svc)) return 0;
  return svc->service->GetSrcIsMe() ? 1 : 0;
}

int tqb_received_container(tqb_service* svc, char* id, char* version) {
  TQB_CHECK(svc);
  if (id == nullptr || version == nullptr)
    return Fail(svc, TQB_MISUSE, "tqb_received_container: id and version must not be null");
  CSqlNumber i, v;
  svc->service->GetContainerId(i, v);
  WriteNumber(i, id);
  WriteNumber(v, version);
  return TQB_OK;
}

int tqb_received_workarea(tqb_service* svc, char* id) {
  TQB_CHECK(svc);
  if (id == nullptr) return Fail(svc, TQB_MISUSE, "tqb_received_workarea: id must not be null");
  CSqlNumber i;
  svc->service->GetWorkareaId(i);
  WriteNumber(i, id);
  return TQB_OK;
}

void* tqb_first_element(tqb_service* svc) {
  if (!Usable(svc)) return nullptr;
  return svc->service->GetFirstElementPosition();
}

int tqb_next_element(tqb_service* svc, void** pos, tqb_element* element) {
  TQB_CHECK(svc);
  if (pos == nullptr || element == nullptr)
    return Fail(svc, TQB_MISUSE, "tqb_next_element: pos and element must not be null");
  if (*pos == nullptr) return TQB_DONE;
  return Guarded(svc, [&] {
    POSITION p = static_cast<POSITION>(*pos);
    CTQbElementDefn record;
    svc->service->GetNextElement(p, record);
    *pos = p;
    WriteElement(record, element);
    return TQB_OK;
  });
}

int tqb_queue_fd(void) {
  return GetQueueEventFd();
}

int tqb_queue_pump(void) {
  if (InCallback(nullptr, "tqb_queue_pump")) return TQB_MISUSE;
  try {
    return PumpQueue();
  } catch (CException* e) {
    e->Delete();
    return TQB_ERROR;
  } catch (...) {
    return TQB_ERROR;
  }
}

}  // extern "C"
