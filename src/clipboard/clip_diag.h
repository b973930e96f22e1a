// The exchange object's diagnostics: every trace also goes to the dump when
// mask 4740 is on, checks report a failed line under the same mask, and the
// readers' function traces use mask 256. None of them changes a result.
#pragma once

#include "platform/diag/diagnostics.h"

namespace tqbclip {

inline constexpr const char* kSourceFile = "tqcclipm";
inline constexpr int kDumpMask = 4740;
inline constexpr int kFunctionMask = 256;

inline bool Dumping(int mask) {
  CDxDiagnostic* diag = DxdgGetDiagnostics(0);
  return diag != nullptr && diag->IsDumping(mask) != 0;
}

// Whether a CLIP_TRACE would be seen (traced or dumped): lets a hot path skip
// rendering the numbers it would trace.
inline bool Tracing() {
  return DiagTracing() || Dumping(kDumpMask);
}

}  // namespace tqbclip

// A trace text, mirrored into the dump with this file and line.
#define CLIP_TRACE(...)                                                             \
  do {                                                                              \
    DxdgTrace(__VA_ARGS__);                                                         \
    CDxDiagnostic* clipDiag_ = DxdgGetDiagnostics(0);                               \
    if (clipDiag_ != nullptr && clipDiag_->IsDumping(tqbclip::kDumpMask))           \
      DxdgDumpFormatString(clipDiag_, tqbclip::kSourceFile, __LINE__, __VA_ARGS__); \
  } while (0)

// A diagnostic check: reports the line when cond does not hold.
#define CLIP_CHECK(cond)                                                 \
  do {                                                                   \
    if (tqbclip::Dumping(tqbclip::kDumpMask) && !(cond))                 \
      CDxDiagnostic::DxdgDumpFailedLine(tqbclip::kSourceFile, __LINE__); \
  } while (0)

// A failed-line record made unconditionally (the condition was tested already).
#define CLIP_FAILED_LINE()                                               \
  do {                                                                   \
    if (tqbclip::Dumping(tqbclip::kDumpMask))                            \
      CDxDiagnostic::DxdgDumpFailedLine(tqbclip::kSourceFile, __LINE__); \
  } while (0)

#define CLIP_TRACE_FUNCTION()                                                        \
  do {                                                                               \
    if (tqbclip::Dumping(tqbclip::kFunctionMask))                                    \
      CDxDiagnostic::DxdgDumpTraceFunction(tqbclip::kSourceFile, __LINE__, nullptr); \
  } while (0)
