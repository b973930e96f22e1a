/*
 * Checks AfxRegisterClass and AfxMessageBox. The class tests fill a WNDCLASS with MakeClass,
 * register it and read it back with GetClassInfoA; they do not unregister, so each uses names of
 * its own. The message box tests run with a handler installed or with the default. That handler is
 * state shared by the whole process, so the fixture removes it after each test.
 */
#include "platform/win/wnd_afx.h"

#include <gtest/gtest.h>

#include <string>

namespace {

LRESULT ProcA(HWND h, UINT m, WPARAM w, LPARAM l) {
  return DefWindowProcA(h, m, w, l);
}
// Behaves like ProcA; a second address is needed to make two classes differ in their procedure.
LRESULT ProcB(HWND h, UINT m, WPARAM w, LPARAM l) {
  return DefWindowProcA(h, m, w, l);
}

// The instance and the cursor are plain numbers cast to handles, good for comparing by value.
WNDCLASS MakeClass(const char* name, WNDPROC proc = ProcA) {
  WNDCLASS wc{};
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = proc;
  wc.hInstance = reinterpret_cast<HINSTANCE>(0x4242);
  wc.hCursor = reinterpret_cast<HCURSOR>(0x7);
  wc.lpszMenuName = "Menu";
  wc.lpszClassName = name;
  return wc;
}

TEST(AfxRegisterClass, RegistersAndAcceptsTheSameClassAgain) {
  WNDCLASS wc = MakeClass("Afx.Same");
  EXPECT_TRUE(AfxRegisterClass(&wc));
  WNDCLASS got{};
  ASSERT_TRUE(GetClassInfoA(wc.hInstance, "Afx.Same", &got));
  EXPECT_EQ(got.lpfnWndProc, &ProcA);

  std::string menu = "Menu";  // equal text at another address
  WNDCLASS again = MakeClass("Afx.Same");
  again.lpszMenuName = menu.c_str();
  EXPECT_TRUE(AfxRegisterClass(&again)) << "identical class";

  // Each of these three differs from the registered class in one field, which is enough for a
  // refusal under the same name.
  WNDCLASS otherProc = MakeClass("Afx.Same", ProcB);
  WNDCLASS otherMenu = MakeClass("Afx.Same");
  // An integer resource sits in the pointer itself, so the comparison with "Menu" must not read it
  // as text.
  otherMenu.lpszMenuName = MAKEINTRESOURCE(5);
  WNDCLASS otherStyle = MakeClass("Afx.Same");
  otherStyle.style = 0;
  for (WNDCLASS* different : {&otherProc, &otherMenu, &otherStyle})
    EXPECT_FALSE(AfxRegisterClass(different));
  EXPECT_FALSE(AfxRegisterClass(nullptr));
}

// The window-creation step of a host: copy the class the window was to get,
// register the copy under a new name and create the window with it.
TEST(AfxRegisterClass, CopyOfAClassUnderANewName) {
  WNDCLASS base = MakeClass("Afx.Base");
  ASSERT_TRUE(AfxRegisterClass(&base));
  CREATESTRUCT cs{};
  cs.lpszClass = "Afx.Base";
  cs.hInstance = base.hInstance;
  WNDCLASS wc{};
  ASSERT_TRUE(GetClassInfoA(cs.hInstance, cs.lpszClass, &wc));
  wc.lpszClassName = "Afx.Copy";
  ASSERT_TRUE(AfxRegisterClass(&wc));

  WNDCLASS copy{};
  ASSERT_TRUE(GetClassInfoA(cs.hInstance, "Afx.Copy", &copy));
  EXPECT_EQ(copy.lpfnWndProc, &ProcA);
  EXPECT_EQ(copy.style, base.style);
  EXPECT_EQ(copy.hCursor, base.hCursor);
  EXPECT_STREQ(copy.lpszMenuName, "Menu");
  HWND h = CreateWindowA("Afx.Copy", "", 0, 0, 0, 0, 0, nullptr, nullptr, cs.hInstance, nullptr);
  ASSERT_NE(h, nullptr);
  CWnd wnd(h);
  EXPECT_EQ(wnd.GetSafeHwnd(), h);
  // Detach gives the handle back and empties wnd, so the window is destroyed here by hand.
  EXPECT_TRUE(DestroyWindow(wnd.Detach()));
  EXPECT_EQ(wnd.GetSafeHwnd(), nullptr);
}

class MessageBoxTest : public ::testing::Test {
 protected:
  // A handler left installed would outlive the test's locals that it captures by reference.
  void TearDown() override { AfxSetMessageBoxHandler(nullptr); }
};

TEST_F(MessageBoxTest, InstalledHandlerShowsTheBox) {
  std::string text;
  UINT type = 0, help = 0;
  EXPECT_FALSE(AfxSetMessageBoxHandler([&](const char* t, UINT ty, UINT h) {
    text = t;
    type = ty;
    help = h;
    return IDCANCEL;
  })) << "the default is no handler";
  EXPECT_EQ(AfxMessageBox("Hello", MB_ICONINFORMATION, 12), IDCANCEL);
  EXPECT_EQ(text, "Hello");
  EXPECT_EQ(type, 64u);
  EXPECT_EQ(help, 12u);
  EXPECT_EQ(AfxMessageBox(nullptr), IDCANCEL);
  // A null text reaches the handler as an empty string, so the handler can assign it to a
  // std::string.
  EXPECT_EQ(text, "");

  AfxMessageBoxHandler previous = AfxSetMessageBoxHandler(nullptr);
  EXPECT_TRUE(previous) << "the replaced handler comes back";
  EXPECT_EQ(previous("x", 0, 0), IDCANCEL);
}

TEST_F(MessageBoxTest, DefaultWritesToStandardErrorAndPressesTheDefaultButton) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(AfxMessageBox("No server here", MB_ICONINFORMATION), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "No server here\n");

  // The answer is the button that the MB_DEFBUTTON flag selects, or the first one without a flag:
  // MB_YESNO with MB_DEFBUTTON2 gives IDNO. 0x0F is none of the button sets listed above it and
  // gives IDOK.
  const struct {
    UINT type;
    int answer;
  } cases[] = {
      {MB_OK, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, IDCANCEL},
      {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_RETRYCANCEL, IDRETRY},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE},
      {0x0F, IDOK},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(AfxMessageBox("q", c.type), c.answer) << std::hex << c.type;
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
