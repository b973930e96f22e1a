/*
 * Runs CFile against real files in a temporary directory, and against a pipe. Path-based tests
 * write or create a file, reopen it and check contents, positions and the cause of each failure,
 * reported either through an error object or by a throw. The pipe test checks who owns a
 * descriptor passed in by the caller.
 */
#include "platform/afx/cfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array. It returns a
    // pointer into templ, which path_ copies before the array goes away.
    char templ[] = "/tmp/afx_cfile_XXXXXX";
    path_ = mkdtemp(templ);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace

TEST(CFile, WritesReadsAndSeeksARealFile) {
  // Declared before the CFile objects, so the directory is removed only after they are destroyed.
  TempDir dir;
  std::string path = dir.File("data.bin");
  {
    CFile f(path.c_str(), CFile::modeCreate | CFile::modeWrite);
    f.Write("hello world", 11);
    EXPECT_EQ(f.GetLength(), 11u);
    f.SetLength(5);
    f.Close();
  }
  CFile f;
  ASSERT_TRUE(f.Open(path.c_str(), CFile::modeRead));
  EXPECT_EQ(f.GetFileName(), "data.bin");
  char buf[16] = {};
  EXPECT_EQ(f.Read(buf, sizeof buf), 5u);  // fewer at the end
  EXPECT_EQ(std::string(buf), "hello");
  EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
  // Length 5 minus 2 is position 3, where "lo" begins.
  EXPECT_EQ(f.Seek(-2, CFile::end), 3);
  EXPECT_EQ(f.Read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "lo");
  f.SeekToBegin();
  EXPECT_EQ(f.GetPosition(), 0u);
  EXPECT_EQ(f.SeekToEnd(), 5u);
}

TEST(CFile, FailuresCarryTheirCause) {
  TempDir dir;
  std::string missing = dir.File("missing");
  CFileException error;
  CFile f;
  // Open reports failure by its return value and fills error, while the constructor below throws
  // for the same missing file.
  EXPECT_FALSE(f.Open(missing.c_str(), CFile::modeRead, &error));
  EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
  EXPECT_EQ(error.m_strFileName, missing.c_str());

  int cause = -1;
  TRY {
    CFile thrown(missing.c_str(), CFile::modeRead);
  }
  CATCH(CFileException, e) {
    cause = e->m_cause;
  }
  END_CATCH
  EXPECT_EQ(cause, CFileException::fileNotFound);

  std::string path = dir.File("ro");
  // Leaves an empty file behind, so that the read-only open below succeeds.
  CFile(path.c_str(), CFile::modeCreate | CFile::modeWrite).Close();
  CFile ro(path.c_str(), CFile::modeRead);
  cause = -1;
  TRY {
    ro.Seek(-1, CFile::begin);
  }
  CATCH(CFileException, e) {
    cause = e->m_cause;
  }
  END_CATCH
  EXPECT_EQ(cause, CFileException::badSeek);
  bool writeFailed = false;
  TRY {
    ro.Write("x", 1);
  }
  CATCH(CFileException, e) {
    writeFailed = true;
  }
  END_CATCH
  EXPECT_TRUE(writeFailed);
}

TEST(CFile, DescriptorOfTheCallerIsNotClosed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    // f is destroyed without Close; the later write to fds[1] works only if the destructor leaves
    // the descriptor open.
    CFile f(fds[1]);
    f.Write("ab", 2);
  }
  char buf[2];
  EXPECT_EQ(read(fds[0], buf, 2), 2);
  EXPECT_EQ(write(fds[1], "c", 1), 1);  // still open
  close(fds[0]);
  close(fds[1]);
}
