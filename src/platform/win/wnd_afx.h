// The class library's window pieces the system uses: CWnd as a carrier of a
// window handle, AfxRegisterClass and AfxMessageBox.
//
// Contract the system relies on:
//  - CWnd holds the window's handle in m_hWnd; GetSafeHwnd() gives it. The
//    system only passes CWnd* through and never calls through a null one.
//  - AfxRegisterClass registers the class and returns TRUE; it also returns
//    TRUE when a class of that name is already registered for that instance
//    with exactly the same content (style, procedure, extra sizes, icon,
//    cursor, brush, menu name), so a host may run the same registration
//    twice. It returns FALSE when the registration fails, among others when a
//    different class already holds the name.
//  - AfxMessageBox hands the text, the style and the help context to the
//    handler the host installed and returns its answer (IDOK, IDCANCEL, ...).
//    With no handler installed it writes the text and a line end to standard
//    error and returns at once with the answer of the style's default button
//    (IDOK for MB_OK), as a user pressing Enter would.
//  - The handler may be replaced at any time from any thread; a box already
//    being shown finishes with the handler it started with.
//  REQUIRES: text is null (taken as empty) or zero-terminated.
#pragma once

#include <functional>

#include "platform/export.h"
#include "platform/types.h"
#include "platform/win/wnd.h"

class TQB_API CWnd {
 public:
  CWnd() = default;
  explicit CWnd(HWND hWnd) : m_hWnd(hWnd) {}
  virtual ~CWnd() = default;

  HWND GetSafeHwnd() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }  // NOLINT: as in the class library

  // Takes a handle into an empty CWnd (FALSE when it holds one, or hWnd is
  // null); Detach gives it back and empties the CWnd.
  BOOL Attach(HWND hWnd);
  HWND Detach();

  HWND m_hWnd = nullptr;
};

TQB_API BOOL AfxRegisterClass(WNDCLASS* wc);

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002;
constexpr UINT MB_YESNOCANCEL = 0x00000003;
constexpr UINT MB_YESNO = 0x00000004;
constexpr UINT MB_RETRYCANCEL = 0x00000005;
constexpr UINT MB_ICONHAND = 0x00000010;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x00000020;
constexpr UINT MB_ICONEXCLAMATION = 0x00000030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x00000040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_DEFBUTTON1 = 0x00000000;
constexpr UINT MB_DEFBUTTON2 = 0x00000100;
constexpr UINT MB_DEFBUTTON3 = 0x00000200;
constexpr UINT MB_TYPEMASK = 0x0000000F;
constexpr UINT MB_ICONMASK = 0x000000F0;
constexpr UINT MB_DEFMASK = 0x00000F00;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows a message box: text, style (MB_*), help context id; returns the
// button chosen (ID*).
using AfxMessageBoxHandler = std::function<int(const char* text, UINT type, UINT helpId)>;

// Installs the handler (an empty one restores the default) and returns the
// one it replaces (empty for the default).
TQB_API AfxMessageBoxHandler AfxSetMessageBoxHandler(AfxMessageBoxHandler handler);

TQB_API int AfxMessageBox(const char* text, UINT type = MB_OK, UINT helpId = 0);
