// Windows, window classes and per-thread message queues, as the system and
// its host tools use them.
//
// Contract the system relies on:
//  - An HWND is an opaque number looked up in a process-wide table; it is
//    never dereferenced. A handle that was never issued, or whose window has
//    been destroyed, fails cleanly (FALSE, 0 or -1 as each call documents).
//    Handles are not reused within a process.
//  - A window belongs to the thread that created it. Its window procedure
//    runs only on that thread, and no lock of this layer is held while it
//    runs, so a procedure may call any function here (send, post, destroy).
//  - SendMessageA / SendMessageTimeoutA on the owner thread call the window
//    procedure directly. From another thread they queue the message and wait
//    while the owner thread handles it inside GetMessageA, PeekMessageA or a
//    send of its own. Messages sent to a thread are handled before posted
//    ones. A thread waiting for the answer to its own send goes on handling
//    messages sent to its windows, whatever the flags, so two threads sending
//    to each other cannot deadlock.
//  - WM_COPYDATA sent across threads carries a copy of the COPYDATASTRUCT and
//    of its cbData bytes; the receiver's lParam points at that copy, which
//    lives until the procedure returns. A sender may free its buffer as soon
//    as its call returns, also after a timeout. For every other message wParam
//    and lParam pass unchanged.
//  - A sent message whose sender stopped waiting (timeout, or the window was
//    destroyed) before the owner thread took it is dropped, never handled.
//  - SMTO_ABORTIFHUNG fails at once when the owner thread is hung: it has not
//    looked at its queue (GetMessageA, PeekMessageA, waiting in a send) for
//    5 seconds while a message waited there. A thread that sleeps in its own
//    poll() on the queue descriptor with nothing waiting is idle, not hung.
//  - Destroying a window, or the exit of its owner thread, makes every send
//    still waiting for it fail at once and drops the messages posted to it.
//  - Every thread's queue has an eventfd (GetQueueEventFd) that a host's own
//    event loop (poll, GLib, Qt) can watch; see there.
//  - Class names are compared without regard to ASCII letter case; a class
//    belongs to the instance handle it was registered with, unless its style
//    has CS_GLOBALCLASS.
//  - Thread-safe throughout.
//  REQUIRES: a const char* argument is null where allowed or zero-terminated;
//  an LPARAM of WM_COPYDATA is 0 or the address of a COPYDATASTRUCT whose
//  lpData holds cbData readable bytes.
#pragma once

#include <memory>

#include "platform/export.h"
#include "platform/types.h"

// Handles. Distinct pointer types, so that a window cannot be passed where a
// module is expected; none of them points at anything.
struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HMENU__;
using HMENU = HMENU__*;
struct HICON__;
using HICON = HICON__*;
using HCURSOR = HICON;
struct HBRUSH__;
using HBRUSH = HBRUSH__*;

using ATOM = WORD;
using DWORD_PTR = ULONG_PTR;
using PDWORD_PTR = DWORD_PTR*;
using LPDWORD = DWORD*;

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
};
using WNDCLASS = WNDCLASSA;
using LPWNDCLASSA = WNDCLASSA*;
using LPWNDCLASS = WNDCLASSA*;

struct CREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};
using CREATESTRUCT = CREATESTRUCTA;
using LPCREATESTRUCTA = CREATESTRUCTA*;
using LPCREATESTRUCT = CREATESTRUCTA*;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

// A class name may also be given as the atom RegisterClassA returned.
#define MAKEINTATOM(i) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE(i) MAKEINTRESOURCEA(i)

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;
constexpr UINT CS_DBLCLKS = 0x0008;
constexpr UINT CS_GLOBALCLASS = 0x4000;

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

constexpr UINT QS_POSTMESSAGE = 0x0008;
constexpr UINT QS_SENDMESSAGE = 0x0040;
constexpr UINT QS_ALLPOSTMESSAGE = 0x0100;

constexpr int GWLP_USERDATA = -21;

// The parent of a message-only window (accepted by CreateWindowExA).
#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<LONG_PTR>(-3)))

// A hung owner thread is one that has left a waiting message unseen this long.
constexpr DWORD TQB_HUNG_TIMEOUT_MS = 5000;

// --- window classes ---------------------------------------------------------

// Registers a class under lpszClassName for hInstance. Returns its atom, or 0
// when wc or its procedure or name is null, or a class of that name is already
// registered for that instance (whatever its content).
TQB_API ATOM RegisterClassA(const WNDCLASSA* wc);

// Fills *wc with the class that className (a name or an atom) names for
// hInstance, or with a CS_GLOBALCLASS class of that name from any instance.
// lpszClassName is set to the className argument; lpszMenuName points at a
// copy that lives as long as the process. Returns FALSE, leaving *wc as it
// was, when there is no such class.
TQB_API BOOL GetClassInfoA(HINSTANCE hInstance, LPCSTR className, WNDCLASSA* wc);

// Removes the class; FALSE when it is not registered for hInstance or a
// window of it still exists.
TQB_API BOOL UnregisterClassA(LPCSTR className, HINSTANCE hInstance);

// --- windows ----------------------------------------------------------------

// Creates a window of the class registered for hInstance (or a global class),
// owned by the calling thread, and sends it WM_CREATE with the address of a
// CREATESTRUCTA; a procedure that answers -1 refuses the window (it then
// receives WM_DESTROY and the call returns null). Parent, menu, position,
// size and styles are recorded only. Null when the class is unknown.
TQB_API HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName,
                             DWORD dwStyle, int x, int y, int nWidth, int nHeight, HWND hWndParent,
                             HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
TQB_API HWND CreateWindowA(LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int x, int y,
                           int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                           HINSTANCE hInstance, LPVOID lpParam);

// Sends WM_DESTROY to the window, then removes it from the table. Only the
// owner thread may destroy a window: FALSE from any other thread and for a
// handle that is not a live window.
TQB_API BOOL DestroyWindow(HWND hWnd);

// TRUE while hWnd is a live window (of any thread).
TQB_API BOOL IsWindow(HWND hWnd);

// The id of the window's owner thread (0 for no window); *processId, when
// given, receives the process id.
TQB_API DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD processId);

// The calling thread's id, as GetWindowThreadProcessId and PostThreadMessageA
// know it (the kernel's thread id).
TQB_API DWORD GetCurrentThreadId();

// A pointer-sized value the host keeps with a window (only GWLP_USERDATA).
// Set returns the previous value; both return 0 for a stale handle.
TQB_API LONG_PTR SetWindowLongPtrA(HWND hWnd, int index, LONG_PTR value);
TQB_API LONG_PTR GetWindowLongPtrA(HWND hWnd, int index);

// The default handling: WM_CLOSE destroys the window; everything else
// answers 0.
TQB_API LRESULT DefWindowProcA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

// --- sending ----------------------------------------------------------------

// Sends and waits without limit. Returns the procedure's answer, or 0 when
// hWnd is not a live window or it died before answering.
TQB_API LRESULT SendMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Sends and waits at most timeoutMs milliseconds. Returns non-zero when the
// procedure answered, with its answer in *result (when given); 0 for a stale
// handle, a hung owner with SMTO_ABORTIFHUNG, a timeout, or a window that was
// destroyed before answering (*result is then left as it was).
// SMTO_BLOCK is accepted; see the contract above for what a waiting thread
// handles.
TQB_API LRESULT SendMessageTimeoutA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                                    UINT timeoutMs, PDWORD_PTR result);

// SendMessageTimeoutA(hWnd, WM_COPYDATA, wParam, &cds, ...) with the bytes
// not copied across threads: the receiver's lParam points at a copy of cds
// whose lpData is the sender's own, kept alive by `keep` until the
// procedure is done with it, also after a timeout. For messages of
// megabytes, whose copy would cost as much as their handling.
// REQUIRES: cds.lpData holds cbData bytes followed by a zero byte, which do
// not change while keep lives.
TQB_API LRESULT TqbSendCopyDataKept(HWND hWnd, WPARAM wParam, const COPYDATASTRUCT& cds,
                                    std::shared_ptr<const void> keep, UINT flags, UINT timeoutMs,
                                    PDWORD_PTR result);

// --- posting and pumping ----------------------------------------------------

// Queues the message for the window's owner thread and returns at once.
// wParam and lParam pass unchanged (WM_COPYDATA cannot be posted: FALSE).
// FALSE for a stale handle.
TQB_API BOOL PostMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Queues a thread message (hwnd null) for the thread with that id; FALSE when
// the thread has no queue (it never called a function of this layer) or has
// ended, or for WM_COPYDATA.
TQB_API BOOL PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);

// Handles messages sent to the calling thread, then waits for a posted
// message for hWnd (null: any window of the thread and thread messages) whose
// number lies in [msgMin, msgMax] (both 0: any). Returns TRUE with the message
// in *msg, 0 for WM_QUIT (its exit code in wParam), -1 for a null msg or an
// hWnd that is not a live window of the calling thread.
TQB_API BOOL GetMessageA(LPMSG msg, HWND hWnd, UINT msgMin, UINT msgMax);

// As GetMessageA without waiting: handles the sent messages, then returns
// TRUE with the first matching posted message (or WM_QUIT), removed with
// PM_REMOVE and left queued with PM_NOREMOVE; FALSE when there is none.
TQB_API BOOL PeekMessageA(LPMSG msg, HWND hWnd, UINT msgMin, UINT msgMax, UINT removeMsg);

// Nothing to translate without a keyboard; FALSE.
TQB_API BOOL TranslateMessage(const MSG* msg);

// Calls the procedure of msg->hwnd with the message, on the calling thread.
// Returns its answer; 0 for a thread message or a window that is not a live
// window of the calling thread.
TQB_API LRESULT DispatchMessageA(const MSG* msg);

// Asks the calling thread's message loop to end: GetMessageA returns 0 with
// exitCode once no other posted message waits.
TQB_API void PostQuitMessage(int exitCode);

// What waits in the calling thread's queue, among the QS_* kinds asked for:
// the kinds in both the high and the low word (QS_POSTMESSAGE and
// QS_ALLPOSTMESSAGE for posted messages and a quit request, QS_SENDMESSAGE
// for sent ones). Handles nothing.
TQB_API DWORD GetQueueStatus(UINT flags);

// The calling thread's queue descriptor (creating the queue when needed).
// It is readable exactly while the queue holds a sent message, a posted
// message or a quit request; pumping the queue (PeekMessageA with PM_REMOVE
// and DispatchMessageA until PeekMessageA returns FALSE) makes it unreadable
// again. The host only polls it: it must not read, write or close it. It stays
// valid until the thread ends. -1 only when the process had no descriptor
// left when the queue was made; the queue then works, unwatchable.
TQB_API int GetQueueEventFd();
