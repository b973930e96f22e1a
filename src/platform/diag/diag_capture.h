// DiagCapture: a scoped in-memory sink for tests.
//
// Contract:
//  - Construction turns on the given masks (none: masks off, so that
//    DxdgGetDiagnostics returns null), clears earlier records and starts
//    capturing; destruction stops capturing, clears the records and puts
//    the previous masks back.
//  - Traces(), Dumps() and FailedLines() give what was captured so far.
// REQUIRES: one DiagCapture at a time per process (the sink is global).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/diag/diagnostics.h"

class DiagCapture {
 public:
  explicit DiagCapture(std::initializer_list<int> masks = {}) : m_previousMasks(DiagMasks()) {
    DiagSetMasks(std::vector<int>(masks));
    DiagClearRecords();
    DiagStartCapture();
  }
  ~DiagCapture() {
    DiagStopCapture();
    DiagClearRecords();
    DiagSetMasks(m_previousMasks);
  }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  std::vector<DiagRecord> All() const { return DiagRecords(); }

  // Texts of the DxdgTrace calls, in order.
  std::vector<std::string> Traces() const { return TextsOf(DiagRecord::kTrace); }
  // Texts of the DxdgDumpFormatString calls, in order.
  std::vector<std::string> Dumps() const { return TextsOf(DiagRecord::kDump); }
  // (file, line) of the DxdgDumpFailedLine calls, in order.
  std::vector<std::pair<std::string, int>> FailedLines() const {
    std::vector<std::pair<std::string, int>> out;
    for (const DiagRecord& r : DiagRecords())
      if (r.kind == DiagRecord::kFailedLine) out.emplace_back(r.file, r.line);
    return out;
  }

  void Clear() const { DiagClearRecords(); }

 private:
  static std::vector<std::string> TextsOf(DiagRecord::Kind kind) {
    std::vector<std::string> out;
    for (const DiagRecord& r : DiagRecords())
      if (r.kind == kind) out.push_back(r.text);
    return out;
  }

  std::vector<int> m_previousMasks;
};
