/*
 * Routes each diagnostic record through Emit, which under one mutex either appends it to memory
 * while a capture runs or writes it to stderr. Masks, flags and records share one process-wide
 * state, set up from the environment on first use. Two atomics mirror parts of that state so that
 * the cheap queries need no lock. Emit itself checks no mask, so a caller asks DxdgGetDiagnostics
 * and IsDumping before it dumps.
 */
#include "platform/diag/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// One process-wide state. Masks are few (two in practice), so a small vector
// under the mutex is cheaper than anything cleverer; the atomic flag lets the
// common "nothing is on" path skip the lock entirely.
struct DiagState {
  std::mutex mutex;
  std::vector<int> masks;
  // Mirrors !masks.empty() for readers that do not hold the mutex, so code that changes masks must
  // update it too.
  std::atomic<bool> anyMask{false};
  bool traceToStderr = false;
  bool capturing = false;
  std::atomic<bool> tracing{false};  // traceToStderr || capturing
  std::vector<DiagRecord> records;
};

// Picks decimal numbers out of the text: in "4740,256" strtol reads 4740 and stops at the comma,
// the comma is skipped, then 256 is read. Null text gives no masks.
std::vector<int> ParseMasks(const char* text) {
  std::vector<int> masks;
  if (text == nullptr) return masks;
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    long value = std::strtol(p, &end, 10);
    if (end == p) {
      ++p;  // skip a separator or a stray character
      continue;
    }
    // The range test keeps the cast to int exact; "-5" parses as one number and is dropped.
    if (value >= 0 && value <= 0x7fffffff) masks.push_back(static_cast<int>(value));
    p = end;
  }
  return masks;
}

// The language runs a static local's initialiser once even if several threads arrive together, so
// the fields can be filled here without the mutex.
DiagState& State() {
  static DiagState* state = [] {
    auto* s = new DiagState;  // never destroyed: traces may come from static destructors
    const char* trace = std::getenv("TQB_TRACE");
    s->traceToStderr = trace != nullptr && std::strcmp(trace, "1") == 0;
    s->masks = ParseMasks(std::getenv("TQB_DIAG_MASKS"));
    s->anyMask = !s->masks.empty();
    s->tracing = s->traceToStderr;
    return s;
  }();
  return *state;
}

std::string FormatV(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  va_list copy;
  // A va_list can be walked only once: the copy serves the measuring pass and leaves args fresh
  // for the writing pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string text(static_cast<size_t>(n), '\0');
  // vsnprintf writes n characters plus a zero; std::string keeps room for
  // the zero at data()[n].
  std::vsnprintf(text.data(), static_cast<size_t>(n) + 1, format, args);
  return text;
}

// Takes the mutex itself, and the mutex is not recursive, so callers must not hold it.
void Emit(DiagRecord record) {
  DiagState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.capturing) {
    s.records.push_back(std::move(record));
    return;
  }
  switch (record.kind) {
    case DiagRecord::kTrace:
      if (s.traceToStderr) std::fputs(record.text.c_str(), stderr);
      break;
    case DiagRecord::kDump:
      // Adds a newline only where the text lacks one, so "a" and "a\n" print alike.
      std::fprintf(stderr, "%s(%d): %s%s", record.file.c_str(), record.line, record.text.c_str(),
                   (!record.text.empty() && record.text.back() == '\n') ? "" : "\n");
      break;
    case DiagRecord::kFailedLine:
      std::fprintf(stderr, "%s(%d): check failed\n", record.file.c_str(), record.line);
      break;
    case DiagRecord::kTraceFunction:
      std::fprintf(stderr, "%s(%d): enter %s\n", record.file.c_str(), record.line,
                   record.text.c_str());
      break;
  }
}

// The process's one diagnostics object; it has no state of its own, the
// masks live in DiagState.
CDxDiagnostic g_diagnostics;

}  // namespace

// Masks are compared as whole numbers, not bit by bit: with only 4740 on, asking for 4 gives 0.
int CDxDiagnostic::IsDumping(int mask) const {
  DiagState& s = State();
  if (!s.anyMask.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::find(s.masks.begin(), s.masks.end(), mask) != s.masks.end() ? 1 : 0;
}

void CDxDiagnostic::DxdgDumpFailedLine(const char* file, int line) {
  Emit(DiagRecord{DiagRecord::kFailedLine, file ? file : "", line, std::string()});
}

void CDxDiagnostic::DxdgDumpTraceFunction(const char* file, int line, const char* function) {
  Emit(DiagRecord{DiagRecord::kTraceFunction, file ? file : "", line, function ? function : ""});
}

void DxdgTrace(const char* format, ...) {
  DiagState& s = State();
  {
    // Skip the formatting when nobody would see the text.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.capturing && !s.traceToStderr) return;
  }
  // The lock is already released here, as Emit takes it again. Emit also rereads the flags, so a
  // capture that starts or stops during formatting decides where the text goes.
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  Emit(DiagRecord{DiagRecord::kTrace, std::string(), 0, std::move(text)});
}

bool DiagTracing() {
  return State().tracing.load(std::memory_order_acquire);
}

CDxDiagnostic* DxdgGetDiagnostics(int /*reserved*/) {
  return State().anyMask.load(std::memory_order_acquire) ? &g_diagnostics : nullptr;
}

void DxdgDumpFormatString(CDxDiagnostic* /*diag*/, const char* file, int line, const char* format,
                          ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  Emit(DiagRecord{DiagRecord::kDump, file ? file : "", line, std::move(text)});
}

void DiagSetMasks(const std::vector<int>& masks) {
  DiagState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.masks = masks;
  s.anyMask.store(!masks.empty(), std::memory_order_release);
}

std::vector<int> DiagMasks() {
  DiagState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.masks;
}

void DiagStartCapture() {
  DiagState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.capturing = true;
  s.tracing = true;
}

// Leaves the records in place until DiagClearRecords, and lets tracing fall back to what the
// environment chose.
void DiagStopCapture() {
  DiagState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.capturing = false;
  s.tracing = s.traceToStderr;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<DiagRecord> DiagRecords() {
  DiagState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.records;
}

void DiagClearRecords() {
  DiagState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.clear();
}
