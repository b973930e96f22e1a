// Incoming messages: checking a delivered WM_COPYDATA message and keeping
// what it carries.
#include <ctime>

#include "broadcast/message_format.h"
#include "broadcast/svc_context.h"

int CTQbSvcCtxt::OnWmCopyData(unsigned int /*wParam*/, long lParam, int validateOnly,
                              int requireSameRepository) {
  const std::time_t now = std::time(nullptr);
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);

  MessageHeader header;
  // A null structure is refused by the header-length check.
  if (CheckMessage(cds, now, header) != kCheckOk) return 0;
  if (validateOnly == 1) return 1;
  if (requireSameRepository == 1 && !CheckSameRepository(header, m_reposUuid)) return 0;

  ClearReceived();
  m_reposUuid = header.reposUuid;
  m_echoNumber = static_cast<DWORD>(header.echoNumber);
  m_srcUuid = header.appUuid;
  m_rcvContainerId = header.containerId;
  m_rcvContainerVersion = header.containerVersion;
  m_rcvWorkareaId = header.workareaId;

  // ParseRecord sets every field, so each record is read straight into its
  // heap copy rather than into a local that is then copied.
  for (unsigned i = 0; i < header.count; ++i) {
    auto* record = new CTQbElementDefn;
    ParseRecord(MessageRecordAt(cds, i), *record);
    m_received.AddTail(record);
  }
  return 1;
}
