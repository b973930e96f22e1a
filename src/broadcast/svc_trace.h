// Traces of the broadcast service: the text goes to DxdgTrace and, when the
// diagnostics object is dumping mask 4740, into a dump that names the source
// file "tqbsvc" and the line.
#pragma once

#include "platform/diag/diagnostics.h"

constexpr int kTqbsvcDumpMask = 4740;
constexpr const char* kTqbsvcSourceName = "tqbsvc";

#define TQBSVC_TRACE(...)                                                         \
  do {                                                                            \
    DxdgTrace(__VA_ARGS__);                                                       \
    CDxDiagnostic* tqbsvcDiag_ = DxdgGetDiagnostics(0);                           \
    if (tqbsvcDiag_ != nullptr && tqbsvcDiag_->IsDumping(kTqbsvcDumpMask))        \
      DxdgDumpFormatString(tqbsvcDiag_, kTqbsvcSourceName, __LINE__, __VA_ARGS__); \
  } while (0)

// A diagnostic check that failed: a failed-line record naming "tqbsvc" and
// the line, while mask 4740 is dumping.
#define TQBSVC_FAILED_LINE()                                                  \
  do {                                                                        \
    CDxDiagnostic* tqbsvcDiag_ = DxdgGetDiagnostics(0);                       \
    if (tqbsvcDiag_ != nullptr && tqbsvcDiag_->IsDumping(kTqbsvcDumpMask))    \
      CDxDiagnostic::DxdgDumpFailedLine(kTqbsvcSourceName, __LINE__);         \
  } while (0)
