/*
 * Checks what a CClipboardExchange holds before anything is published, and that a rendering
 * request reaches the virtual slots. The tests read its members directly after each constructor or
 * setter. Context numbers start as NULL, but the container and config setters store 0 for a
 * missing one, so NULL and 0 are different states. Failure reports appear only while a DiagCapture
 * has mask 4740 on, and the stored values do not depend on it.
 */
#include "clipboard/exchange.h"

#include <gtest/gtest.h>

#include "platform/diag/diag_capture.h"

namespace {

// Makes a reference usable inside an expression, by assigning the number to a default-constructed
// one.
CDXReference Ref(int value) {
  CDXReference ref;
  ref = value;
  return ref;
}

TEST(ExchangeObject, DefaultConstructedIsEmpty) {
  CClipboardExchange x;
  EXPECT_EQ(x.m_pConnection, nullptr);
  EXPECT_TRUE(x.m_strConnect.IsEmpty());
  EXPECT_TRUE(x.m_strSession.IsEmpty());
  EXPECT_EQ(x.m_strTool, "VORKEL-ARB/5000:TOOL");
  for (const CDXReference* n : {&x.m_refContainerId, &x.m_refContainerVersion, &x.m_refConfigId,
                                &x.m_refConfigVersion, &x.m_refWorkareaId})
    EXPECT_TRUE(n->is_null());
  EXPECT_EQ(x.m_mapTypeIdElements.GetCount() + x.m_mapTypeIdTexts.GetCount() +
                x.m_mapTypeNameElements.GetCount() + x.m_mapTypeNameTexts.GetCount(),
            0);
  EXPECT_EQ(x.m_pLoadedDataObject, nullptr);
  EXPECT_EQ(x.m_bPublished, FALSE);
}

// Which of work area, container id/version, config id/version each
// constructor copies (the others must be NULL).
TEST(ExchangeObject, ConstructorsCopyOnlyWhatTheyAreGiven) {
  // Five different values, so that an id swapped with its version, or a container with a config,
  // would be noticed.
  const CDXReference w = Ref(1), ci = Ref(2), cv = Ref(3), fi = Ref(4), fv = Ref(5);
  struct Case {
    std::unique_ptr<CClipboardExchange> x;
    bool work, container, config;
  };
  // All the numbers have the same type, so their count alone selects the constructor: three are
  // work area and container, while two are a config with no work area. Dropping the first of three
  // arguments would still compile and quietly change the meaning.
  Case cases[] = {
      {std::make_unique<CClipboardExchange>("c", w), true, false, false},
      {std::make_unique<CClipboardExchange>("c", w, ci, cv), true, true, false},
      {std::make_unique<CClipboardExchange>("c", fi, fv), false, false, true},
      {std::make_unique<CClipboardExchange>("c", w, ci, cv, fi, fv), true, true, true},
  };
  for (const Case& c : cases) {
    const CClipboardExchange& x = *c.x;
    EXPECT_EQ(x.m_strConnect, "c");
    EXPECT_EQ(x.m_strTool, "VORKEL-ARB/5000:TOOL");
    // Checks both directions at once: a value that was given must not be NULL, and one that was
    // not given must be NULL rather than 0.
    EXPECT_EQ(x.m_refWorkareaId.is_null(), !c.work);
    if (c.work) {
      EXPECT_TRUE(x.m_refWorkareaId == w);
    }
    EXPECT_EQ(x.m_refContainerId.is_null(), !c.container);
    EXPECT_EQ(x.m_refContainerVersion.is_null(), !c.container);
    if (c.container) {
      EXPECT_TRUE(x.m_refContainerId == ci && x.m_refContainerVersion == cv);
    }
    EXPECT_EQ(x.m_refConfigId.is_null(), !c.config);
    EXPECT_EQ(x.m_refConfigVersion.is_null(), !c.config);
    if (c.config) {
      EXPECT_TRUE(x.m_refConfigId == fi && x.m_refConfigVersion == fv);
    }
  }
}

TEST(ExchangeObject, ConnectTextIsCopiedWhole) {
  // The closing "end" is lost if the text is cut at any length below the full 5003 characters.
  std::string longText(5000, 'q');
  longText += "end";
  CClipboardExchange x(longText.c_str(), Ref(1));
  EXPECT_EQ(x.m_strConnect.str(), longText);
}

TEST(ExchangeObject, SetContainerAndConfigTurnMissingNumbersIntoZero) {
  DiagCapture diag({4740});
  CClipboardExchange x;
  const CDXReference v = Ref(7);

  // A single missing number becomes 0 without a report; only a call with both missing is reported.
  x.SetContainer(nullptr, &v);
  EXPECT_FALSE(x.m_refContainerId.is_null());
  EXPECT_TRUE(x.m_refContainerId == CSqlNumber(0));
  EXPECT_TRUE(x.m_refContainerVersion == v);
  EXPECT_TRUE(diag.FailedLines().empty());

  x.SetContainer(nullptr, nullptr);
  EXPECT_TRUE(x.m_refContainerId == CSqlNumber(0));
  EXPECT_TRUE(x.m_refContainerVersion == CSqlNumber(0));
  ASSERT_EQ(diag.FailedLines().size(), 1u);
  EXPECT_EQ(diag.FailedLines()[0].first, "tqcclipm");

  x.SetConfig(nullptr, nullptr);
  EXPECT_TRUE(x.m_refConfigId == CSqlNumber(0));
  EXPECT_FALSE(x.m_refConfigVersion.is_null());
  ASSERT_EQ(diag.FailedLines().size(), 2u);
  // The two reports come from different lines, which shows that each setter makes its own check.
  EXPECT_NE(diag.FailedLines()[0].second, diag.FailedLines()[1].second);

  x.SetConfig(&v, nullptr);
  EXPECT_TRUE(x.m_refConfigId == v);
  EXPECT_TRUE(x.m_refConfigVersion == CSqlNumber(0));
  // Reports add up over the life of the capture, so a count still at 2 means that the last call
  // added none.
  EXPECT_EQ(diag.FailedLines().size(), 2u);
}

TEST(ExchangeObject, BothNullSettersReportNothingWhenMaskIsOff) {
  DiagCapture diag;
  CClipboardExchange x;
  x.SetContainer(nullptr, nullptr);
  x.SetConfig(nullptr, nullptr);
  EXPECT_TRUE(diag.FailedLines().empty());
  // Turning the report off must not turn off the fallback to 0.
  EXPECT_TRUE(x.m_refConfigId == CSqlNumber(0));
}

TEST(ExchangeObject, PlainSetters) {
  CClipboardExchange x;
  x.SetConnect("conn");
  x.SetTool("mytool");
  x.SetWorkarea(Ref(42));
  EXPECT_EQ(x.m_strConnect, "conn");
  EXPECT_EQ(x.m_strTool, "mytool");
  EXPECT_TRUE(x.m_refWorkareaId == CSqlNumber(42));
}

TEST(ExchangeObject, AddElementTypeWithoutConnectionFilesByName) {
  CClipboardExchange x;
  x.AddElementType("X");
  // The CString overload must find the entry made by the call before it, so the count stays at 1.
  x.AddElementType(CString("X"));
  EXPECT_EQ(x.m_mapTypeNameElements.GetCount(), 1);
  EXPECT_EQ(x.m_mapTypeNameTexts.GetCount(), 1);
  CObject* list = nullptr;
  ASSERT_TRUE(x.m_mapTypeNameElements.Lookup("X", list));
  // Adding a type alone creates its entry with an empty list, so a type can be known without
  // having elements.
  EXPECT_EQ(static_cast<CPtrArray*>(list)->GetSize(), 0);
  EXPECT_EQ(x.m_mapTypeIdElements.GetCount(), 0);

  x.AddElementType(CSqlNumber(12));
  x.AddElementType(CSqlNumber(12));
  EXPECT_EQ(x.m_mapTypeIdElements.GetCount(), 1);
  // The key of a type id is its number as text. The variable only receives the result here and is
  // not read again.
  EXPECT_TRUE(x.m_mapTypeIdTexts.Lookup("12", list));
}

// The rendering slots are virtual in their order; a derived class that
// overrides one sees the dispatcher call it.
struct CountingExchange : CClipboardExchange {
  int toolCalls = 0;
  // Writes nothing and reports success, so the test can tell this override from the base version
  // by the file's length.
  BOOL OnRenderToolData(FORMATETC*, CFile*) override {
    ++toolCalls;
    return TRUE;
  }
};

TEST(ExchangeObject, DispatcherCallsSlotsThroughTheVirtualTable) {
  CountingExchange x;
  // Set by hand because nothing was published. The dispatcher renders without it too, but treats
  // the request as a failure to report.
  x.m_bPublished = TRUE;
  FORMATETC format{};
  format.cfFormat = x.GetToolFormat();
  CMemFile file;
  EXPECT_EQ(x.OnRenderFileData(&format, &file), TRUE);
  EXPECT_EQ(x.toolCalls, 1);
  // The base version would have written 21 bytes, a length byte and the 20 characters of the
  // default tool text. A length of 0 shows that it did not run as well.
  EXPECT_EQ(file.GetLength(), 0u);
}

}  // namespace
