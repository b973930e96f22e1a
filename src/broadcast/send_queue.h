// The thread's queue of broadcasts: messages that go to the own window and to
// the client in the order they were broadcast, handed out by the outermost
// broadcast of the thread.
//
// Contract the context relies on:
//  - TQbSendQueued takes the messages of one broadcast of ctxt. When no
//    broadcast is being handed out on the calling thread, it hands them out
//    at once, and with them, in order, whatever is queued meanwhile by the
//    handlers they reach (a receive handler that broadcasts again). Inside
//    such a handler it only queues and returns: the message reaches the own
//    window once, from the outer call, after the handler of the one before it
//    has returned. However often handlers answer one another, the stack holds
//    at most the delivery that started the broadcast and one own delivery.
//  - Every message goes out whole, to the own window and the client, through
//    CTQbSvcCtxt::SendMessageText, in the order of the broadcasts on the
//    thread (for a broadcast of several messages, in their order).
//  - TQbSendQueueForget drops what ctxt has queued on the calling thread; the
//    context calls it when it goes, so nothing queued reaches a freed one.
//  - Threads: each thread has its own queue, touched by that thread only.
//
// REQUIRES: a context's broadcasts are made on one thread (its window's), and
// it is not destroyed on another thread while it broadcasts.
#pragma once

#include <vector>

#include "platform/afx/cstring.h"

class CTQbSvcCtxt;

void TQbSendQueued(CTQbSvcCtxt* ctxt, std::vector<CString>& messages, int kind, int toAll);

void TQbSendQueueForget(const CTQbSvcCtxt* ctxt);
