/*
 * Runs a broadcast service on a window thread of its own and gives a command-line tool what it
 * needs around that: signals, message text, repositories and option parsing. Start launches the
 * thread, whose loop creates the window and the service; Run sends it work and Stop ends it. Start
 * also installs a transport factory, so that each client made later passes through wrappers that
 * note the delivery kind and the server chosen. Those notes and the server override are
 * process-wide, shared by all windows. Failures come back as text, where an empty error string
 * means success.
 */
#include "host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include "broadcast/svc_access.h"
#include "json_text.h"
#include "platform/client/transport.h"
#include "platform/nls/message_catalogue.h"
#include "platform/repos/redact.h"
#include "platform/repos/schema.h"
#include "platform/rpc/uuid.h"
#include "platform/win/wnd_afx.h"

namespace {

// Messages from WM_APP upward belong to the application, so this one cannot clash with a system
// message such as WM_COPYDATA.
constexpr UINT kRunTaskMessage = WM_APP + 0x51;
constexpr const char* kWindowClass = "TqbToolWindow";

// Atomic because the delivering thread writes it while the window thread reads it; -1 means that
// no delivery is in progress.
std::atomic<int> g_deliveryKind{-1};

// Guards g_server, g_selected and g_localPort, which client threads and the tool's own threads may
// touch at the same time.
std::mutex g_serverMutex;
std::string g_server;  // what every client is told instead of the binding's choice; "" for none

std::string g_selected;   // the server text the last client was told to use
int g_localPort = 0;      // the desktop-local notifier's port that client was made with

// Returns a copy, so the lock is released before the caller goes on to call into a transport.
std::string ServerOverride() {
  std::lock_guard<std::mutex> lock(g_serverMutex);
  return g_server;
}

void NoteSelected(const std::string& server, int localPort) {
  std::lock_guard<std::mutex> lock(g_serverMutex);
  g_selected = server;
  // A client made without a local port leaves the last known port in place.
  if (localPort != 0) g_localPort = localPort;
}

// Stands between a transport and the service context: notes the kind of each
// delivery where the window's thread can read it, for as long as the context
// is handing the text to the window.
class KindNotingCustomer : public CTQbClientCustomer {
 public:
  // Does not own customer, which must outlive this object.
  explicit KindNotingCustomer(CTQbClientCustomer* customer) : m_customer(customer) {}
  virtual ~KindNotingCustomer() = default;

  void OnReceive(CString& text) override {
    // Deliveries of one client never overlap (a nested one on this thread
    // restores the outer kind on the way out).
    const int outer = g_deliveryKind.exchange(TQbClientCurrentKind());
    // The kind has to be set before this call, because the window's handler runs while it is in
    // progress. With nothing under way, a delivery of kind 0 saves -1 and stores 0; a nested one
    // of kind 1 saves 0 and puts it back, and the outer one finally restores -1.
    m_customer->OnReceive(text);
    g_deliveryKind.store(outer);
  }

 private:
  CTQbClientCustomer* m_customer;
};

// Forwards each call unchanged to the real transport except SelectServer, where the override can
// take the place of the server asked for.
class KindNotingTransport : public TQbTransport {
 public:
  KindNotingTransport(std::unique_ptr<KindNotingCustomer> customer,
                      std::unique_ptr<TQbTransport> inner, int localPort)
      : m_customer(std::move(customer)), m_inner(std::move(inner)), m_localPort(localPort) {}
  // m_inner goes first: after its shutdown nothing calls m_customer.
  ~KindNotingTransport() override = default;

  void Attach(const std::string& a, const std::string& b) override { m_inner->Attach(a, b); }
  void AddTarget(const std::string& name) override { m_inner->AddTarget(name); }
  void DelTarget(const std::string& name) override { m_inner->DelTarget(name); }
  void SetRepos(const std::string& repos) override { m_inner->SetRepos(repos); }
  void SelectServer(const std::string& server) override {
    // Looked up at each call rather than at construction, so an override set later also applies to
    // an existing client the next time it selects a server.
    const std::string given = ServerOverride();
    NoteSelected(given.empty() ? server : given, m_localPort);
    m_inner->SelectServer(given.empty() ? server : given);
  }
  void SetCredentials(const TQbNotifierCredentials& c) override { m_inner->SetCredentials(c); }
  void SetState(int state) override { m_inner->SetState(state); }
  void Notify(const CString& text, int kind) override { m_inner->Notify(text, kind); }
  void NotifyAll(const CString& text, int kind) override { m_inner->NotifyAll(text, kind); }
  int Flush(int timeoutMs) override { return m_inner->Flush(timeoutMs); }
  void HandOver(int timeoutMs) override { m_inner->HandOver(timeoutMs); }
  std::string FlushProblem() override { return m_inner->FlushProblem(); }
  void Shutdown() override { m_inner->Shutdown(); }
  std::shared_ptr<TQbNatsPresence> Presence() override { return m_inner->Presence(); }

 private:
  // Declared before m_inner on purpose: members are destroyed in reverse order, and m_inner holds
  // a raw pointer to this object.
  std::unique_ptr<KindNotingCustomer> m_customer;
  std::unique_ptr<TQbTransport> m_inner;
  int m_localPort;
};

std::unique_ptr<TQbTransport> MakeKindNotingTransport(CTQbClientCustomer* customer, int port) {
  auto noting = std::make_unique<KindNotingCustomer>(customer);
  const char* env = std::getenv("TQB_TRANSPORT");
  // An unset variable and an empty one are treated alike, and both choose NATS.
  const std::string name = env != nullptr ? env : "";
  std::unique_ptr<TQbTransport> inner;
  if (name.empty() || name == "nats")
    inner = TQbMakeNatsTransport(noting.get(), port);
  else if (name == "inproc")
    inner = TQbMakeInprocTransport(noting.get(), port);
  else if (name == "record")
    inner = TQbMakeRecordTransport(noting.get(), port);
  if (!inner) return nullptr;  // an unknown name: the client is unusable, as without us
  // Moving the unique_ptr does not move the object, so the pointer already given to inner stays
  // valid.
  return std::make_unique<KindNotingTransport>(std::move(noting), std::move(inner), port);
}

void RegisterWindowClass(WNDPROC procedure) {
  // A window class is registered once per process, however many tool windows are started; they all
  // share the same procedure.
  static std::once_flag once;
  std::call_once(once, [procedure] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = kWindowClass;
    RegisterClassA(&wc);
  });
}

}  // namespace

void TqbBlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the signal mask of the thread that creates them, which is why this has to run
  // before the first one starts.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int TqbWaitForStopSignal(int ms) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
  timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  for (;;) {
    // Takes a pending signal without running a handler, which requires that the signals are
    // already blocked by TqbBlockStopSignals.
    int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig > 0) return sig;
    if (errno != EINTR) return 0;  // EAGAIN: the time is up
  }
}

void TqbInstallStderrMessageBox(const std::string& prefix) {
  // The handler keeps its own copy of prefix, since it outlives this call.
  AfxSetMessageBoxHandler([prefix](const char* text, UINT, UINT) {
    // That the repository names no server is beside the point when --server
    // names one: the tool reaches that server, not only this computer.
    CString noServer;
    // The box is recognised by comparing its whole text with the catalogue's text for 3003, as the
    // handler receives no message number.
    if (!ServerOverride().empty() && text != nullptr && TQnLocateMessage(3003, noServer) != 0 &&
        std::strcmp(text, noServer) == 0)
      return IDOK;
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), text != nullptr ? text : "");
    return IDOK;
  });
}

std::string TqbSelectedServer(int* localPort) {
  std::lock_guard<std::mutex> lock(g_serverMutex);
  if (localPort != nullptr) *localPort = g_localPort;
  return g_selected;
}

void TqbOverrideServer(const std::string& server) {
  std::lock_guard<std::mutex> lock(g_serverMutex);
  g_server = server;
}

int TqbDeliveryKind() {
  return g_deliveryKind.load();
}

TqbToolWindow::TqbToolWindow(CopyDataHandler handler) : m_handler(std::move(handler)) {}

TqbToolWindow::~TqbToolWindow() {
  Stop();
}

bool TqbToolWindow::Start(const std::string& appName, std::string* error) {
  // Set before the thread exists, so that the service created there already gets its clients from
  // this factory.
  TQbClientSetTransportFactory(MakeKindNotingTransport);
  // The thread owns the promise: set_value may still be running there when
  // the wait below returns.
  std::promise<void> started;
  std::future<void> ready = started.get_future();
  bool ok = false;
  m_thread = std::thread([this, appName, error, &ok, started = std::move(started)]() mutable {
    Loop(appName, error, &ok, [&started] { started.set_value(); });
  });
  // Loop writes error, ok, m_hWnd and m_service before it fulfils the promise, so after this wait
  // they can be read here without a lock.
  ready.wait();
  if (!ok) {
    // Loop has already given up and is returning. A thread object that is still joinable when
    // destroyed would end the process.
    m_thread.join();
    return false;
  }
  // Set on success only, so that Stop, and with it the destructor, does nothing after a failed
  // Start.
  m_running = true;
  return true;
}

// Body of the window thread. It must call started exactly once on either path, or Start would wait
// for ever, and must not touch error or ok afterwards, because they belong to Start's caller and
// to Start's own frame.
void TqbToolWindow::Loop(const std::string& appName, std::string* error, bool* ok,
                         std::function<void()> started) {
  RegisterWindowClass(&TqbToolWindow::Procedure);
  HWND hWnd = CreateWindowExA(0, kWindowClass, appName.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                              nullptr, nullptr);
  if (hWnd == nullptr) {
    if (error != nullptr) *error = "cannot create the tool's window";
    started();
    return;
  }
  // Lets the static Procedure find this object. Messages sent during CreateWindowExA arrive before
  // this and get the default handling.
  SetWindowLongPtrA(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  m_hWnd = hWnd;
  // Created on this thread because the service is tied to it. Until the constructor returns
  // m_service is null, and Procedure passes WM_COPYDATA on to the default handling.
  m_service = new CTQbBroadcastSvc(appName.c_str(), hWnd);
  *ok = true;
  started();

  MSG msg;
  // GetMessageA gives 0 for WM_QUIT and -1 for an error; both end the loop.
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  // The window goes first, so that a delivery still waiting for it fails at
  // once instead of holding up the client's destruction.
  SetWindowLongPtrA(hWnd, GWLP_USERDATA, 0);
  // The object pointer was cleared just before, so nothing that arrives during destruction can
  // reach the handler.
  DestroyWindow(hWnd);
  delete m_service;
  m_service = nullptr;
}

LRESULT TqbToolWindow::Procedure(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<TqbToolWindow*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
  // Tested before self is looked at, as the task carries all it needs: lParam points to the
  // caller's function object, which stays alive because the sender is waiting.
  if (msg == kRunTaskMessage) {
    (*reinterpret_cast<const std::function<void()>*>(lParam))();
    return 1;
  }
  if (msg == WM_COPYDATA && self != nullptr && self->m_service != nullptr) {
    if (self->m_handler)
      self->m_handler(*self->m_service, reinterpret_cast<const COPYDATASTRUCT*>(lParam));
    return 1;
  }
  return DefWindowProcA(hWnd, msg, wParam, lParam);
}

void TqbToolWindow::Run(const std::function<void()>& fn) {
  // SendMessageA returns only after Procedure has handled the message, so fn may capture the
  // caller's locals by reference and leave results in them.
  SendMessageA(m_hWnd, kRunTaskMessage, 0, reinterpret_cast<LPARAM>(&fn));
}

void TqbToolWindow::Stop() {
  if (!m_running) return;
  // Cleared first, so that a second Stop or the destructor after an explicit Stop returns at once.
  m_running = false;
  // PostQuitMessage addresses the queue of the thread that calls it, so it has to run on the
  // window thread.
  Run([] { PostQuitMessage(0); });
  m_thread.join();
}

std::string TqbOpenRepository(CSqlConnection& connection, const std::string& repo) {
  // Both the return code and the connection state must agree before the repository counts as open.
  if (connection.connect(repo.c_str()) != 0 || !connection.is_connected()) {
    std::string why = connection.last_error();
    return "cannot open the repository " + ReposRedactConnection(repo) +
           (why.empty() ? "" : ": " + ReposRedactMessage(why, repo));
  }
  return "";
}

std::string TqbBindTool(TqbToolWindow& window, std::unique_ptr<CSqlConnection>& connection,
                        const std::string& repo, const CSqlNumber& containerId,
                        const CSqlNumber& containerVersion, const CSqlNumber& workareaId) {
  std::string error;
  // Opening and binding happen in one piece of work, so no delivery is handled between them. The
  // connection object stays with the caller even when this fails.
  window.Run([&] {
    connection = std::make_unique<CSqlConnection>();
    error = TqbOpenRepository(*connection, repo);
    if (error.empty() && !window.Service().SetSQLConnection(connection.get(), containerId,
                                                            containerVersion, workareaId, 1))
      error = TqbBindFailure(window.Service(), repo);
  });
  // Binding can succeed although the client is unusable, for instance when TQB_TRANSPORT holds an
  // unknown name and the factory returned null, so the state is checked separately.
  if (error.empty() && window.Service().GetState() == 3)
    error = "the broadcast client cannot be used (see TQB_TRANSPORT)";
  return error;
}

std::string TqbBindFailure(CTQbBroadcastSvc& service, const std::string& repo) {
  const std::string shown = ReposRedactConnection(repo);
  CTQbSvcCtxt* context = TQbSvcContextOf(service);
  // A missing context is treated like an empty UUID text, and both lead to the service's own bind
  // error.
  const char* text = context != nullptr ? static_cast<const char*>(context->m_reposUuidText) : "";
  if (text[0] == '\0') return "cannot bind to " + shown + ": " + TQbLastBindError(service);
  // Quoted as JSON quotes it, so that control characters show as escapes.
  return "cannot bind to " + shown +
         ": its UUID item is not a UUID: " + TqbJson(TqbLatin1ToUtf8(text)).dump();
}

std::string TqbNewUuidText() {
  UUID u;
  UuidCreate(&u);
  RPC_CSTR s = nullptr;
  if (UuidToStringA(&u, &s) != RPC_S_OK || s == nullptr) return "";
  // Copied before the RPC string is freed; a failed conversion gives an empty text instead.
  std::string text(reinterpret_cast<char*>(s));
  RpcStringFreeA(&s);
  return text;
}

std::string TqbCreateRepository(const std::string& path, const std::string& uuidText,
                                const std::string* notifier) {
  // O_EXCL: a file that appears between a check and the creation is never
  // taken over either.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // This return comes before any clean-up, so a file that was already there is never unlinked.
    if (errno == EEXIST) return path + " already exists; not overwritten";
    return "cannot create " + path + ": " + std::strerror(errno);
  }
  ::close(fd);
  std::string why;
  {
    // The inner block closes the connection before the file may be removed. SQLite accepts the
    // empty file just made as a new database.
    CSqlConnection connection;
    if (connection.connect(path.c_str()) != 0) {
      why = std::string("cannot open ") + path + ": " + connection.last_error();
    } else if (ReposCreateSchema(connection, &why) != 0 ||
               ReposSetInfo(connection, "UUID", uuidText.c_str(), &why) != 0 ||
               (notifier != nullptr &&
                ReposSetInfo(connection, "NOTIFIER", notifier->c_str(), &why) != 0)) {
      why = "cannot write the repository tables of " + path + ": " + why;
    }
  }
  // A non-empty why is the failure flag, and by now the file is known to be the one created above.
  if (!why.empty()) ::unlink(path.c_str());
  return why;
}

namespace {

bool IsHostNameChar(char c) {
  // The cast matters because isalnum is undefined for negative values, which bytes above 127 would
  // give where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

}  // namespace

std::string TqbServerTextFromUrl(const std::string& url, std::string* why) {
  const std::string shown = "\"" + ReposRedactConnection(url) + "\"";
  std::string rest = url;
  if (const size_t scheme = rest.find("://"); scheme != std::string::npos) {
    if (rest.substr(0, scheme) != "nats") {
      *why = shown + ": only nats:// URLs (or HOST[:PORT]) name a notification server here";
      return "";
    }
    rest = rest.substr(scheme + 3);
  }
  if (rest.find('@') != std::string::npos) {
    *why = shown + ": a user or password cannot be given in the URL";
    return "";
  }
  // Drops a single closing slash; any further path fails the host or port check below.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host = rest, port = "4222";
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    // A bracket closing at position 1 means an empty address, as in \"[]\".
    if (close == std::string::npos || close == 1) {
      *why = shown + ": an IPv6 address needs its closing ']'";
      return "";
    }
    // The brackets stay part of the host in the result.
    host = rest.substr(0, close + 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *why = shown + ": expected :PORT after the IPv6 address";
        return "";
      }
      port = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        *why = shown + ": not an IPv6 address between the brackets";
        return "";
      }
  } else {
    // The last colon separates the port. A bare IPv6 address such as \"::1\" therefore splits into
    // \":\" and \"1\", and is refused because a colon is no host name character.
    if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (host.empty() || std::find_if_not(host.begin(), host.end(), IsHostNameChar) != host.end()) {
      *why = shown + ": expected nats://HOST[:PORT], the host a name or an address";
      return "";
    }
  }
  // At most five digits, so strtol cannot overflow; \"99999\" still gets through here and fails
  // the range check. An explicit but empty port, as in \"box:\", is refused too.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      port.find_first_not_of("0123456789") == std::string::npos;
  const long number = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
  if (number < 1 || number > 65535) {
    *why = shown + ": the port must be a number from 1 to 65535";
    return "";
  }
  // Printed from the number, so leading zeros disappear: \"04222\" becomes 4222.
  return host + "," + std::to_string(number);
}

namespace {

// Accepts an optional minus, digits, and optionally a point with digits after it. \"-12.5\" passes
// with 3 digits counted, while \"5.\" and \".5\" fail; sign and point do not count towards the 38,
// but leading zeros do.
bool IsNumberText(const std::string& s) {
  size_t i = 0, digits = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i == start) return false;
  if (i < s.size() && s[i] == '.') {
    size_t frac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i == frac) return false;
  }
  return i == s.size() && digits <= 38;
}

}  // namespace

bool TqbParseElement(const std::string& spec, int defaultOp, CTQbElementDefn* out,
                     std::string* why) {
  const size_t first = spec.find(':');
  // Searching from first + 1 would be meaningless without a first colon, hence the test.
  const size_t second = first == std::string::npos ? std::string::npos : spec.find(':', first + 1);
  if (first == std::string::npos ||
      (second != std::string::npos && spec.find(':', second + 1) != std::string::npos)) {
    *why = "\"" + spec + "\": expected ELEMENT:TYPE or ELEMENT:TYPE:OP";
    return false;
  }
  const std::string element = spec.substr(0, first);
  // For \"12:7:4\" the colons are at 2 and 4, so the type is the 4 - 2 - 1 = 1 character from
  // position 3, \"7\".
  const std::string type =
      spec.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (!IsNumberText(element) || !IsNumberText(type)) {
    *why = "\"" + spec + "\": element and type must be decimal numbers of at most 38 digits";
    return false;
  }
  int op = defaultOp;
  if (second != std::string::npos) {
    const std::string opText = spec.substr(second + 1);
    // The two-digit limit keeps the value within 0 to 99 and lets atoi work on digits alone; a
    // trailing colon with nothing after it is an error, not the default.
    if (opText.empty() || opText.size() > 2 ||
        opText.find_first_not_of("0123456789") != std::string::npos) {
      *why = "\"" + spec + "\": the operation type must be a number from 0 to 99";
      return false;
    }
    op = std::atoi(opText.c_str());
  }
  CSqlNumber elementId(element.c_str()), typeId(type.c_str()), none;
  *out = CTQbElementDefn(elementId, &none, &none, typeId, "", &none, &none,
                         static_cast<TQbOpType>(op));
  return true;
}

// Stops at the first bad spec; elements read before it have already been appended to out, so a
// caller should not use the list after false.
bool TqbParseElements(const std::vector<std::string>& specs, int defaultOp,
                      std::vector<CTQbElementDefn>* out, std::string* why) {
  for (const std::string& spec : specs) {
    CTQbElementDefn e;
    if (!TqbParseElement(spec, defaultOp, &e, why)) return false;
    // With the selection default, \"12:7\" and \"12:7:4\" pass and \"12:7:1\" is refused here,
    // where the user can still be told.
    if (defaultOp == TQbOpSelect && e.GetOpType() != TQbOpSelect) {
      *why = "\"" + spec + "\": a selection list takes operation type 4 only";
      return false;
    }
    out->push_back(e);
  }
  return true;
}
