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

  m_reposUuid = header.reposUuid;
  m_echoNumber = static_cast<DWORD>(header.echoNumber);
  m_srcUuid = header.appUuid;
  m_rcvContainerId = header.containerId;
  m_rcvContainerVersion = header.containerVersion;
  m_rcvWorkareaId = header.workareaId;

  // The new records replace the previous message's. ParseRecord sets every
  // field of a record, so the records already held are read over in place
  // and only the difference in count is freed or allocated: tools exchange
  // lists of much the same length, and a hundred frees and a hundred
  // allocations per message cost more than reading it.
  const int count = static_cast<int>(header.count);
  while (m_received.GetCount() > count) delete static_cast<CTQbElementDefn*>(m_received.RemoveTail());
  unsigned i = 0;
  for (POSITION pos = m_received.GetHeadPosition(); pos != nullptr; ++i)
    ParseRecord(MessageRecordAt(cds, i), *static_cast<CTQbElementDefn*>(m_received.GetNext(pos)));
  for (; i < header.count; ++i) {
    auto* record = new CTQbElementDefn;
    ParseRecord(MessageRecordAt(cds, i), *record);
    m_received.AddTail(record);
  }
  return 1;
}
