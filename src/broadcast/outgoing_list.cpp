// The two outgoing lists and broadcasting them.
#include <algorithm>
#include <memory>
#include <vector>

#include "broadcast/message_format.h"
#include "broadcast/send_queue.h"
#include "broadcast/svc_context.h"
#include "broadcast/svc_trace.h"

void CTQbSvcCtxt::AddListEntry(COutgoingList& list, CTQbElementDefn& entry) {
  if (!m_usable) return;
  // The message has two digits for the operation type and 38 characters for
  // each number; an entry that does not fit them would make the whole list
  // unsendable, so it alone is left out, with a failed-line record, as the
  // selection list leaves out entries that are not selections.
  if (!MessageRecordFits(entry)) {
    TQBSVC_FAILED_LINE();
    return;
  }
  list.m_entries.AddTail(new CTQbElementDefn(entry));
}

void CTQbSvcCtxt::ClearList(COutgoingList& list) {
  if (!m_usable) return;
  list.DeleteEntries();
}

void CTQbSvcCtxt::BroadcastList(COutgoingList& list, int textLength, const char* text, int kind,
                                int toAll) {
  if (text == nullptr && (!m_usable || list.m_entries.IsEmpty())) return;

  // The messages to send, in order. A list longer than one message can count
  // goes out as several complete messages, each sent as a broadcast of its
  // own; a failure to build any of them sends none.
  std::vector<CString> messages;
  // The entries leave the list before anything is sent (the own window's
  // handler runs inside a broadcast to all and may fill the list again), but
  // are deleted only once the messages are out: freeing a long list is no
  // business of the receivers' latency.
  std::vector<std::unique_ptr<CTQbElementDefn>> sent;
  if (text != nullptr) {
    list.m_pText = text;
    list.m_nTextLength = textLength;
    ClearList(list);
  } else {
    sent.reserve(static_cast<size_t>(list.m_entries.GetCount()));
    for (POSITION pos = list.m_entries.GetHeadPosition(); pos != nullptr;)
      sent.emplace_back(static_cast<CTQbElementDefn*>(list.m_entries.GetNext(pos)));
    list.m_entries.RemoveAll();
    std::vector<const CTQbElementDefn*> records;
    records.reserve(sent.size());
    for (const auto& record : sent) records.push_back(record.get());

    list.m_pText = nullptr;
    list.m_nTextLength = 0;
    for (size_t first = 0; first < records.size(); first += kMaxMessageRecords) {
      const int count =
          static_cast<int>(std::min<size_t>(kMaxMessageRecords, records.size() - first));
      const int length = BuildMessage(m_appUuidText, m_reposUuidText, m_logContainerId,
                                      m_logContainerVersion, m_logWorkareaId, m_echoNumber,
                                      records.data() + first, count, list.m_pBuffer);
      if (length < 0) {
        // Every entry fits, so a header number that does not (a container
        // or work area of 39 characters), or memory, stopped it.
        TQBSVC_FAILED_LINE();
        list.m_pText = nullptr;
        list.m_nTextLength = 0;
        messages.clear();
        break;
      }
      list.m_pText = list.m_pBuffer;
      list.m_nTextLength = length;
      messages.emplace_back(list.m_pBuffer, length);
    }
  }

  if (list.m_pText == nullptr) return;

  if (text != nullptr) messages.emplace_back(list.m_pText, list.m_nTextLength);
  // Inside a handler of this thread's broadcast the messages only join the
  // queue, and the outer broadcast delivers them (see send_queue.h).
  TQbSendQueued(this, messages, kind, toAll);
  // The records go head to tail, as ClearList deletes them.
  for (auto& record : sent) record.reset();
}

void CTQbSvcCtxt::SendMessageText(CString& message, int kind, int toAll) {
  if (toAll) {
    {
      std::lock_guard<std::mutex> lock(m_echoGuard);
      m_lastOwnBroadcast.Empty();
    }
    // Our own window first, so that it sees the message before any other
    // tool and exactly once: the copy the client hands back is dropped.
    OnReceive(message);
    {
      std::lock_guard<std::mutex> lock(m_echoGuard);
      m_lastOwnBroadcast = message;
    }
    // Its last use: the client may take it rather than copy it.
    TQbClientGivenText given(message);
    m_client->NotifyAll(message, kind);
  } else {
    {
      std::lock_guard<std::mutex> lock(m_echoGuard);
      m_lastOwnBroadcast.Empty();
    }
    TQbClientGivenText given(message);
    m_client->Notify(message, kind);
  }
}
