// The names and ids of the exchange's clipboard formats.
//
// The seven fixed formats are registered once per process and their ids
// kept; element-list formats are registered on every call, since the name
// depends on the connection at the time (registering a name again gives the
// same id).
#include <atomic>

#include "clipboard/exchange.h"
#include "platform/win/clipformat.h"

namespace {

// The exchange object is used by one thread at a time, but two objects on
// two threads share these; atomics keep that a benign race (both register
// the same name and get the same id).
std::atomic<CLIPFORMAT> g_containerFormat{0};
std::atomic<CLIPFORMAT> g_configFormat{0};
std::atomic<CLIPFORMAT> g_workareaFormat{0};
std::atomic<CLIPFORMAT> g_elemListFormat{0};
std::atomic<CLIPFORMAT> g_connectFormat{0};
std::atomic<CLIPFORMAT> g_toolFormat{0};
std::atomic<CLIPFORMAT> g_sessionFormat{0};

CLIPFORMAT Register(const CString& name) {
  return static_cast<CLIPFORMAT>(RegisterClipboardFormatA(name));
}

CLIPFORMAT Lookup(const CString& name) {
  return static_cast<CLIPFORMAT>(TqbLookupClipboardFormat(name));
}

CLIPFORMAT Cached(std::atomic<CLIPFORMAT>& cache, const char* suffix, const CString& more = {}) {
  CLIPFORMAT id = cache.load(std::memory_order_acquire);
  if (id != 0) return id;
  CString name(CClipboardExchange::kFormatPrefix);
  name += suffix;
  name += more;
  id = Register(name);
  cache.store(id, std::memory_order_release);
  return id;
}

}  // namespace

CLIPFORMAT CClipboardExchange::GetContainerFormat() {
  return Cached(g_containerFormat, "CONTAINER");
}
CLIPFORMAT CClipboardExchange::GetConfigFormat() {
  return Cached(g_configFormat, "CONFIG");
}
CLIPFORMAT CClipboardExchange::GetWorkareaFormat() {
  return Cached(g_workareaFormat, "WORKAREA");
}
CLIPFORMAT CClipboardExchange::GetElemListFormat() {
  return Cached(g_elemListFormat, "ELEMLIST");
}
CLIPFORMAT CClipboardExchange::GetConnectFormat() {
  return Cached(g_connectFormat, "CONNECT");
}
CLIPFORMAT CClipboardExchange::GetToolFormat() {
  return Cached(g_toolFormat, "TOOL");
}
CLIPFORMAT CClipboardExchange::GetSessionFormat() {
  return Cached(g_sessionFormat, "SESSION:", m_strSession);
}

void CClipboardExchange::ResetFormatCacheForTesting() {
  for (auto* cache : {&g_containerFormat, &g_configFormat, &g_workareaFormat, &g_elemListFormat,
                      &g_connectFormat, &g_toolFormat, &g_sessionFormat})
    cache->store(0);
}

void CClipboardExchange::BuildElementTypeFormatName(const CSqlNumber& typeId, CString& formatName) {
  formatName = kFormatPrefix;
  CString typeName;
  CString secondText;
  TypeNameFromId(typeId, typeName, secondText);
  formatName += typeName;
}

CLIPFORMAT CClipboardExchange::GetElementTypeFormat(CSqlNumber typeId) {
  if (typeId == CSqlNumber(0)) return 0;
  CString name;
  BuildElementTypeFormatName(typeId, name);
  return Register(name);
}

CLIPFORMAT CClipboardExchange::GetElementTypeFormat(const char* typeName) {
  CString name(typeName);
  CString secondText;
  return GetElementTypeFormat(name, secondText);
}

CLIPFORMAT CClipboardExchange::GetElementTypeFormat(CString& typeName, CString& secondText) {
  CSqlNumber typeId = TypeIdFromName(typeName, secondText);
  if (!typeId.is_null() && typeId != CSqlNumber(0)) return GetElementTypeFormat(typeId);
  CString name(kFormatPrefix);
  name += secondText;
  name += typeName;
  return Register(name);
}

CLIPFORMAT CClipboardExchange::FindElementTypeFormat(const CSqlNumber& typeId) {
  if (typeId == CSqlNumber(0)) return 0;
  CString name;
  BuildElementTypeFormatName(typeId, name);
  return Lookup(name);
}

CLIPFORMAT CClipboardExchange::FindElementTypeFormat(const CString& typeName) {
  CString name(typeName);
  CString secondText;
  CSqlNumber typeId = TypeIdFromName(name, secondText);
  if (!typeId.is_null() && typeId != CSqlNumber(0)) return FindElementTypeFormat(typeId);
  CString full(kFormatPrefix);
  full += typeName;
  return Lookup(full);
}
