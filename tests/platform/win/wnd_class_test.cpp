/*
 * Checks how window classes are registered, looked up, used for windows and removed. A class is
 * found by its name and instance, so the tests fill a WNDCLASSA with MakeClass and vary one or the
 * other. Registered classes outlive a test, so each test works under its own instance numbers and
 * unregisters what it registered. A window has to be destroyed before its class can go.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win/wnd.h"

namespace {

LRESULT ProcA(HWND h, UINT m, WPARAM w, LPARAM l) {
  return DefWindowProcA(h, m, w, l);
}
// Differs from ProcA by its address, which shows whose class a lookup found.
LRESULT ProcB(HWND h, UINT m, WPARAM w, LPARAM l) {
  return DefWindowProcA(h, m, w, l);
}

// Turns a number into an instance handle. The handles are compared by value, and no module stands
// behind them.
HINSTANCE Instance(ULONG_PTR n) {
  return reinterpret_cast<HINSTANCE>(n);
}

// The sizes and handles get different nonzero values, so a lost or swapped one shows in the
// comparison.
WNDCLASSA MakeClass(const char* name, HINSTANCE inst, WNDPROC proc = ProcA) {
  WNDCLASSA wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = proc;
  wc.cbClsExtra = 4;
  wc.cbWndExtra = 8;
  wc.hInstance = inst;
  wc.hIcon = reinterpret_cast<HICON>(0x11);
  wc.hCursor = reinterpret_cast<HCURSOR>(0x22);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(0x33);
  wc.lpszMenuName = nullptr;
  wc.lpszClassName = name;
  return wc;
}

TEST(WindowClass, GetClassInfoGivesBackEveryField) {
  char menu[] = "MainMenu";
  WNDCLASSA wc = MakeClass("Cls.Fields", Instance(0x1000));
  wc.lpszMenuName = menu;
  ATOM atom = RegisterClassA(&wc);
  ASSERT_NE(atom, 0);
  std::strcpy(menu, "Changed!");  // the class keeps its own copy

  for (const char* asked : {"Cls.Fields", "cls.FIELDS"}) {
    WNDCLASSA got{};
    ASSERT_TRUE(GetClassInfoA(Instance(0x1000), asked, &got)) << asked;
    EXPECT_EQ(got.style, wc.style);
    EXPECT_EQ(got.lpfnWndProc, &ProcA);
    EXPECT_EQ(got.cbClsExtra, 4);
    EXPECT_EQ(got.cbWndExtra, 8);
    EXPECT_EQ(got.hInstance, Instance(0x1000));
    EXPECT_EQ(got.hIcon, wc.hIcon);
    EXPECT_EQ(got.hCursor, wc.hCursor);
    EXPECT_EQ(got.hbrBackground, wc.hbrBackground);
    EXPECT_STREQ(got.lpszMenuName, "MainMenu");
    // This compares pointers and not text: the caller gets back the very name pointer it passed
    // in, even when its letter case differs from the registered name.
    EXPECT_EQ(got.lpszClassName, asked);
  }
  WNDCLASSA byAtom{};
  EXPECT_TRUE(GetClassInfoA(Instance(0x1000), MAKEINTATOM(atom), &byAtom));
  EXPECT_EQ(byAtom.lpfnWndProc, &ProcA);
  EXPECT_TRUE(UnregisterClassA("Cls.Fields", Instance(0x1000)));
}

TEST(WindowClass, ClassesBelongToTheirInstance) {
  WNDCLASSA a = MakeClass("Cls.Inst", Instance(0x2000), ProcA);
  WNDCLASSA b = MakeClass("Cls.Inst", Instance(0x3000), ProcB);
  ASSERT_NE(RegisterClassA(&a), 0);
  EXPECT_EQ(RegisterClassA(&a), 0) << "same name, same instance";
  WNDCLASSA aUpper = MakeClass("CLS.INST", Instance(0x2000), ProcB);
  EXPECT_EQ(RegisterClassA(&aUpper), 0) << "names ignore letter case";
  ASSERT_NE(RegisterClassA(&b), 0) << "same name, other instance";

  WNDCLASSA got{};
  ASSERT_TRUE(GetClassInfoA(Instance(0x3000), "Cls.Inst", &got));
  EXPECT_EQ(got.lpfnWndProc, &ProcB);
  ASSERT_TRUE(GetClassInfoA(Instance(0x2000), "Cls.Inst", &got));
  EXPECT_EQ(got.lpfnWndProc, &ProcA);

  WNDCLASSA untouched = MakeClass("marker", nullptr);
  // Neither registered class is global, so instance 0x4000 sees none of them. Creating a window
  // from that instance fails below for the same reason.
  EXPECT_FALSE(GetClassInfoA(Instance(0x4000), "Cls.Inst", &untouched));
  EXPECT_STREQ(untouched.lpszClassName, "marker") << "a failed lookup leaves the structure alone";
  EXPECT_EQ(
      CreateWindowA("Cls.Inst", "", 0, 0, 0, 0, 0, nullptr, nullptr, Instance(0x4000), nullptr),
      nullptr);
  EXPECT_TRUE(UnregisterClassA("Cls.Inst", Instance(0x2000)));
  EXPECT_TRUE(UnregisterClassA("Cls.Inst", Instance(0x3000)));
}

TEST(WindowClass, GlobalClassIsFoundFromAnyInstance) {
  WNDCLASSA g = MakeClass("Cls.Global", Instance(0x5000));
  g.style |= CS_GLOBALCLASS;
  ASSERT_NE(RegisterClassA(&g), 0);
  WNDCLASSA got{};
  EXPECT_TRUE(GetClassInfoA(Instance(0x6000), "Cls.Global", &got));
  EXPECT_EQ(got.hInstance, Instance(0x5000));
  // It does not own the name for other instances.
  WNDCLASSA own = MakeClass("Cls.Global", Instance(0x6000), ProcB);
  // An instance's own class comes before a global one of the same name: the lookup from 0x6000 now
  // yields ProcB and no longer the class of 0x5000.
  EXPECT_NE(RegisterClassA(&own), 0);
  ASSERT_TRUE(GetClassInfoA(Instance(0x6000), "Cls.Global", &got));
  EXPECT_EQ(got.lpfnWndProc, &ProcB);
  // The two registrations are separate, so each is removed through its own instance.
  EXPECT_TRUE(UnregisterClassA("Cls.Global", Instance(0x6000)));
  EXPECT_TRUE(UnregisterClassA("Cls.Global", Instance(0x5000)));
}

TEST(WindowClass, RefusesIncompleteRegistrations) {
  WNDCLASSA noProc = MakeClass("Cls.NoProc", nullptr);
  noProc.lpfnWndProc = nullptr;
  WNDCLASSA noName = MakeClass(nullptr, nullptr);
  WNDCLASSA emptyName = MakeClass("", nullptr);
  // An atom is a number in place of the name pointer. Lookups accept one, but a registration needs
  // the text of a name.
  WNDCLASSA atomName = MakeClass(MAKEINTATOM(0xC001), nullptr);
  EXPECT_EQ(RegisterClassA(nullptr), 0);
  for (const WNDCLASSA* wc : {&noProc, &noName, &emptyName, &atomName})
    EXPECT_EQ(RegisterClassA(wc), 0);
  WNDCLASSA got{};
  // A refused registration must leave no class behind.
  EXPECT_FALSE(GetClassInfoA(nullptr, "Cls.NoProc", &got));
  EXPECT_FALSE(GetClassInfoA(nullptr, nullptr, &got));
  EXPECT_FALSE(GetClassInfoA(nullptr, MAKEINTATOM(0xFFFF), &got));
}

TEST(WindowClass, UnregisterWaitsForTheLastWindow) {
  WNDCLASSA wc = MakeClass("Cls.Unreg", Instance(0x7000));
  ATOM atom = RegisterClassA(&wc);
  ASSERT_NE(atom, 0);
  HWND h =
      CreateWindowA("Cls.Unreg", "w", 0, 0, 0, 10, 10, nullptr, nullptr, Instance(0x7000), nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(UnregisterClassA("Cls.Unreg", Instance(0x8000))) << "wrong instance";
  // This has to be checked while the window lives, since the same call succeeds once DestroyWindow
  // has run.
  EXPECT_FALSE(UnregisterClassA("Cls.Unreg", Instance(0x7000))) << "a window still exists";
  ASSERT_TRUE(DestroyWindow(h));
  EXPECT_TRUE(UnregisterClassA("cls.unreg", Instance(0x7000)));
  WNDCLASSA got{};
  EXPECT_FALSE(GetClassInfoA(Instance(0x7000), "Cls.Unreg", &got));
  // The atom goes with the class, so neither the name nor the atom finds it any more.
  EXPECT_FALSE(GetClassInfoA(Instance(0x7000), MAKEINTATOM(atom), &got));
  EXPECT_FALSE(UnregisterClassA("Cls.Unreg", Instance(0x7000)));
  EXPECT_NE(RegisterClassA(&wc), 0) << "the name is free again";
  EXPECT_TRUE(UnregisterClassA("Cls.Unreg", Instance(0x7000)));
}

}  // namespace
