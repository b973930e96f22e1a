/*
 * Pins down who owns a caught exception and which handler gets it under the TRY and CATCH macros,
 * then checks the AfxThrow helpers and the error texts. Exceptions are thrown as heap pointers,
 * and the handler block that ends the exception frees it. CountedException records its
 * destructions in g_destroyed, a counter shared between tests, so a test that reads it first sets
 * it to zero.
 */
#include "platform/afx/exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

namespace {

// Counts its own destructions so the tests can see who frees a caught object.
int g_destroyed = 0;
class CountedException : public CArchiveException {
 public:
  CountedException() : CArchiveException(CArchiveException::badIndex) {}
  ~CountedException() override { ++g_destroyed; }
};

}  // namespace

TEST(TryCatch, CatchBlockFreesTheException) {
  g_destroyed = 0;
  int seen = -1;
  TRY {
    THROW(new CountedException());
  }
  CATCH(CArchiveException, e) {
    seen = e->m_cause;
    // The object must stay alive for the whole block; it is freed only when the block is left.
    EXPECT_EQ(g_destroyed, 0);
  }
  END_CATCH
  EXPECT_EQ(seen, CArchiveException::badIndex);
  EXPECT_EQ(g_destroyed, 1);
}

TEST(TryCatch, ExplicitDeleteInsideTheBlockFreesOnce) {
  g_destroyed = 0;
  TRY {
    THROW(new CountedException());
  }
  CATCH(CException, e) {
    // The end of the block must notice this and not free the object again.
    e->Delete();
  }
  END_CATCH
  EXPECT_EQ(g_destroyed, 1);
}

TEST(TryCatch, MatchesByRunTimeClassInOrder) {
  // Thrown through a base pointer: the class library matches the object's
  // class, not the pointer's static type.
  CException* thrown = new CArchiveException(CArchiveException::endOfFile);
  std::string handler;
  // Handlers are tried from top to bottom and the first match wins. CException would match too, so
  // it has to stand after the more specific classes.
  TRY {
    THROW(thrown);
  }
  CATCH(CFileException, e) {
    handler = "file";
  }
  AND_CATCH(CArchiveException, e) {
    handler = "archive";
  }
  AND_CATCH(CException, e) {
    handler = "any";
  }
  END_CATCH
  EXPECT_EQ(handler, "archive");
}

TEST(TryCatch, UnmatchedAndRethrownExceptionsReachTheOuterHandlerOnce) {
  g_destroyed = 0;
  CException* inner = nullptr;
  CException* outer = nullptr;
  // The inner block has no handler for this class, so its END_CATCH must pass the exception on
  // without freeing it.
  TRY{TRY{THROW(new CountedException());
}
CATCH(CMemoryException, e) {
  ADD_FAILURE() << "wrong handler";
}
END_CATCH
}
CATCH_ALL(e) {
  // This pointer outlives the object, which is freed at END_CATCH_ALL, so later code may look only
  // at its value.
  inner = e;
}
END_CATCH_ALL
EXPECT_NE(inner, nullptr);
EXPECT_EQ(g_destroyed, 1);

TRY{TRY{THROW(new CountedException());
}
CATCH(CArchiveException, e) {
  inner = e;
  // Sends the same object outwards, so the inner block gives up ownership and the outer handler
  // sees the same address.
  THROW_LAST();
}
END_CATCH
}
CATCH(CException, e) {
  outer = e;
  // The one counted so far comes from the first half of the test, as the counter is not reset in
  // between. The second is added when this block ends.
  EXPECT_EQ(g_destroyed, 1);  // not freed by the inner block
}
END_CATCH
EXPECT_EQ(inner, outer);
EXPECT_EQ(g_destroyed, 2);
}

TEST(TryCatch, BadAllocBecomesMemoryException) {
  bool caught = false;
  TRY {
    throw std::bad_alloc();
  }
  // What was thrown is a standard C++ exception, not a CException; the macros convert it so that
  // this handler can match.
  CATCH(CMemoryException, e) {
    caught = e->IsKindOf(RUNTIME_CLASS(CException)) == TRUE;
  }
  END_CATCH
  EXPECT_TRUE(caught);
}

TEST(AfxThrow, EachRaisesItsClassWithItsCause) {
  struct Case {
    void (*thrower)();
    const CRuntimeClass* cls;
    int cause;
  };
  // A cause of -1 stands for a class whose cause is not read below; it equals the starting value
  // of cause in the loop.
  const Case cases[] = {
      {[] { AfxThrowMemoryException(); }, RUNTIME_CLASS(CMemoryException), -1},
      {[] { AfxThrowResourceException(); }, RUNTIME_CLASS(CResourceException), -1},
      {[] { AfxThrowArchiveException(CArchiveException::endOfFile); },
       RUNTIME_CLASS(CArchiveException), CArchiveException::endOfFile},
      {[] { AfxThrowFileException(CFileException::badSeek, 22); }, RUNTIME_CLASS(CFileException),
       CFileException::badSeek},
  };
  for (const Case& c : cases) {
    const CRuntimeClass* got = nullptr;
    int cause = -1;
    TRY {
      c.thrower();
    }
    CATCH(CException, e) {
      // The exact class is compared, as IsKindOf would also accept a base class. got points to the
      // class descriptor, not into the exception, so it can be used after the block.
      got = e->GetRuntimeClass();
      // The handler only knows the base type, so the class is checked before each downcast.
      if (e->IsKindOf(RUNTIME_CLASS(CArchiveException)))
        cause = static_cast<CArchiveException*>(e)->m_cause;
      if (e->IsKindOf(RUNTIME_CLASS(CFileException)))
        cause = static_cast<CFileException*>(e)->m_cause;
    }
    END_CATCH
    EXPECT_EQ(got, c.cls);
    EXPECT_EQ(cause, c.cause);
  }
}

TEST(CException, ErrorMessageIsBounded) {
  CArchiveException e(CArchiveException::endOfFile);
  char small[8];
  std::memset(small, 'x', sizeof small);
  UINT help = 99;
  // The size includes the terminator: 5 gives 4 characters and a zero at index 4, and index 5
  // keeps its 'x'. help starts at 99 to show that the call sets it to 0.
  ASSERT_TRUE(e.GetErrorMessage(small, 5, &help));
  EXPECT_EQ(std::strlen(small), 4u);
  EXPECT_EQ(small[5], 'x');
  EXPECT_EQ(help, 0u);
  // Without room for even the terminator the call reports failure.
  EXPECT_FALSE(e.GetErrorMessage(nullptr, 10));
  EXPECT_FALSE(e.GetErrorMessage(small, 0));

  char full[256];
  CFileException f(CFileException::fileNotFound, 2, "/no/such");
  ASSERT_TRUE(f.GetErrorMessage(full, sizeof full));
  // The file name given to the exception has to appear in its message.
  EXPECT_NE(std::string(full).find("/no/such"), std::string::npos);
}
