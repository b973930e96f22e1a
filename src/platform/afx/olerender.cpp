// COleRenderOwner: rendering a delayed format on its publisher's thread.
//
// A request from another thread travels as a message sent to a hidden
// message-only window of the owner thread, the way a window system asks a
// clipboard owner to render. The message carries only a request number: the
// request itself (format and a file of its own) lives in a table here, so a
// render that outlasts its asker's wait writes into memory that is still
// there and is thrown away afterwards, and a message the window layer drops
// unhandled leaves nothing behind.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/afx/exceptions.h"
#include "platform/afx/oledata.h"
#include "platform/win/wnd.h"

namespace {

constexpr UINT kRenderRequest = WM_USER + 0x305;
constexpr const char* kWindowClass = "TqbRenderOwnerWindow";
constexpr UINT kBlockFlags = GMEM_MOVEABLE | GMEM_DDESHARE;

std::atomic<UINT> g_renderTimeoutMs{5000};

// The owner whose Retire runs on this thread, which renders its formats
// directly whatever thread it was bound to.
thread_local const COleRenderOwner* t_retiring = nullptr;

struct RenderRequest {
  std::shared_ptr<COleRenderOwner> owner;
  FORMATETC fmt;
  std::unique_ptr<CSharedFile> file;
  // Guarded by Requests::mutex.
  bool taken = false;
  bool done = false;
  BOOL result = FALSE;
};

struct Requests {
  std::mutex mutex;
  unsigned long long next = 0;
  std::unordered_map<unsigned long long, std::shared_ptr<RenderRequest>> pending;
};

Requests& requests() {
  static Requests* r = new Requests();  // never destroyed: windows may outlive static destructors
  return *r;
}

LRESULT RenderWindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != kRenderRequest) return DefWindowProcA(hWnd, msg, wParam, lParam);
  const auto id = static_cast<unsigned long long>(lParam);
  std::shared_ptr<RenderRequest> request;
  {
    Requests& r = requests();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.pending.find(id);
    if (it == r.pending.end()) return 0;  // its asker gave up
    request = it->second;
    request->taken = true;
  }
  const BOOL result = request->owner->Render(&request->fmt, request->file.get());
  Requests& r = requests();
  std::lock_guard<std::mutex> lock(r.mutex);
  request->result = result;
  request->done = true;
  return 1;
}

bool RegisterWindowClass() {
  static const bool registered = [] {
    WNDCLASSA wc{};
    wc.style = CS_GLOBALCLASS;
    wc.lpfnWndProc = RenderWindowProc;
    wc.lpszClassName = kWindowClass;
    return RegisterClassA(&wc) != 0;
  }();
  return registered;
}

// Copies what src holds into dst (both positioned anywhere).
void CopyFile(CFile& src, CFile& dst) {
  const DWORD length = src.GetLength();
  src.SeekToBegin();
  std::vector<BYTE> buffer(length);
  UINT got = length > 0 ? src.Read(buffer.data(), length) : 0;
  if (got > 0) dst.Write(buffer.data(), got);
}

}  // namespace

COleRenderOwner::COleRenderOwner(RenderHandler handler)
    : m_handler(std::move(handler)), m_threadId(GetCurrentThreadId()) {}

std::shared_ptr<COleRenderOwner> COleRenderOwner::Create(RenderHandler handler) {
  std::shared_ptr<COleRenderOwner> owner(new COleRenderOwner(std::move(handler)));
  owner->m_self = owner;
  if (RegisterWindowClass()) {
    owner->m_hWnd = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    nullptr, nullptr);
  }
  return owner;
}

COleRenderOwner::~COleRenderOwner() {
  if (m_hWnd == nullptr) return;
  // Only the owner thread may destroy its window; from elsewhere it is asked
  // to (and the window goes with its thread in any case).
  if (GetCurrentThreadId() == m_threadId)
    DestroyWindow(m_hWnd);
  else
    PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
}

void COleRenderOwner::SetRenderTimeout(UINT milliseconds) {
  g_renderTimeoutMs = milliseconds;
}

UINT COleRenderOwner::GetRenderTimeout() {
  return g_renderTimeoutMs;
}

BOOL COleRenderOwner::IsRetired() const {
  std::lock_guard<std::recursive_mutex> lock(m_renderMutex);
  return m_bRetired ? TRUE : FALSE;
}

BOOL COleRenderOwner::RenderHere(LPFORMATETC format, CFile* file) {
  std::lock_guard<std::recursive_mutex> lock(m_renderMutex);
  if (m_bRetired || !m_handler) return FALSE;
  return m_handler(format, file);
}

BOOL COleRenderOwner::Render(LPFORMATETC format, CFile* file) {
  if (format == nullptr || file == nullptr) return FALSE;
  if (GetCurrentThreadId() == m_threadId || t_retiring == this) return RenderHere(format, file);
  if (m_hWnd == nullptr || IsRetired()) return FALSE;

  std::shared_ptr<COleRenderOwner> self = m_self.lock();
  if (!self) return FALSE;
  auto request = std::make_shared<RenderRequest>();
  request->owner = std::move(self);
  request->fmt = *format;
  request->file = std::make_unique<CSharedFile>(kBlockFlags, 4096);
  unsigned long long id;
  Requests& r = requests();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    id = ++r.next;
    r.pending.emplace(id, request);
  }
  DWORD_PTR answered = 0;
  SendMessageTimeoutA(m_hWnd, kRenderRequest, 0, static_cast<LPARAM>(id), SMTO_ABORTIFHUNG,
                      g_renderTimeoutMs, &answered);
  bool done;
  BOOL result;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.pending.erase(id);
    done = request->done;
    result = request->result;
  }
  if (!done || !result) return FALSE;
  CopyFile(*request->file, *file);
  return TRUE;
}

void COleRenderOwner::AddSource(COleDataSource* source) {
  std::lock_guard<std::mutex> lock(m_sourcesMutex);
  for (COleDataSource* known : m_sources)
    if (known == source) return;
  try {
    m_sources.push_back(source);
  } catch (const std::bad_alloc&) {
    AfxThrowMemoryException();
  }
}

void COleRenderOwner::ForgetSource(COleDataSource* source) {
  std::lock_guard<std::mutex> lock(m_sourcesMutex);
  for (auto it = m_sources.begin(); it != m_sources.end(); ++it) {
    if (*it == source) {
      m_sources.erase(it);
      return;
    }
  }
}

void COleRenderOwner::Retire() {
  std::lock_guard<std::recursive_mutex> renderLock(m_renderMutex);
  if (m_bRetired) return;
  {
    const COleRenderOwner* outer = t_retiring;
    t_retiring = this;
    struct Restore {
      const COleRenderOwner* outer;
      ~Restore() { t_retiring = outer; }
    } restore{outer};
    // Held throughout, so no source can finish its destruction while its
    // formats are being cached on it.
    std::lock_guard<std::mutex> sourcesLock(m_sourcesMutex);
    for (COleDataSource* source : m_sources) source->RenderAllDelayed(this);
    m_sources.clear();
  }
  m_bRetired = true;
  m_handler = nullptr;
}
