// The diagnostics library, as the system calls it.
//
// Contract the system relies on:
//  - DxdgTrace(format, ...) writes one trace text. Traces are off unless
//    enabled (environment TQB_TRACE=1 sends them to stderr) or a test sink
//    is installed.
//  - DxdgGetDiagnostics(0) returns the process's diagnostics object, or null
//    when no mask is on. IsDumping(mask) is true when that mask is on
//    (environment TQB_DIAG_MASKS="4740,256", or DiagSetMasks for tests).
//  - DxdgDumpFormatString(diag, file, line, format, ...) records a formatted
//    dump with its source file name and line; DxdgDumpFailedLine(file, line)
//    records a failed diagnostic check; DxdgDumpTraceFunction(file, line,
//    null) records a function trace. None of them changes a result.
//  - Formatting never overruns: texts are sized from their formatted length.
//  - All calls are thread-safe.
//  - Where records go: while a capture is running (DiagStartCapture) every
//    record is kept in memory and nothing is written; otherwise traces go to
//    stderr when TQB_TRACE=1, and dumps, failed lines and function traces go
//    to stderr whenever they are made (their callers only make them while a
//    mask is on). The environment is read once, on first use.
// REQUIRES: format arguments match their format; file may be null (recorded
//           as the empty text).
#pragma once

#include <string>
#include <vector>

#include "platform/export.h"

class TQB_API CDxDiagnostic {
 public:
  int IsDumping(int mask) const;
  static void DxdgDumpFailedLine(const char* file, int line);
  static void DxdgDumpTraceFunction(const char* file, int line, const char* function);
};

TQB_API void DxdgTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
TQB_API CDxDiagnostic* DxdgGetDiagnostics(int reserved);
TQB_API void DxdgDumpFormatString(CDxDiagnostic* diag, const char* file, int line,
                                  const char* format, ...) __attribute__((format(printf, 4, 5)));

// ---- For tests and hosts ----------------------------------------------------

// Whether a trace text would be seen now (sent to stderr or captured), so
// that a caller can skip building what it would trace.
TQB_API bool DiagTracing();

// What one call left behind, in call order.
struct DiagRecord {
  enum Kind { kTrace, kDump, kFailedLine, kTraceFunction };
  Kind kind;
  std::string file;  // empty for kTrace
  int line = 0;      // 0 for kTrace
  std::string text;  // formatted text for kTrace and kDump
};

// Replaces the environment's masks (empty: no mask on). DiagMasks gives the
// masks now on, so that a test can put them back.
TQB_API void DiagSetMasks(const std::vector<int>& masks);
TQB_API std::vector<int> DiagMasks();
// Starts capturing every record in memory (and stops writing to stderr);
// DiagStopCapture ends it. DiagRecords returns what was captured so far.
TQB_API void DiagStartCapture();
TQB_API void DiagStopCapture();
TQB_API std::vector<DiagRecord> DiagRecords();
TQB_API void DiagClearRecords();
