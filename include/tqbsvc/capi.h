/*
** tqbsvc/capi.h: the broadcast service for C and for languages that call C
** (Python through ctypes or cffi, Rust, Go, ...).
**
** One tqb_service is one tool: a broadcast service (CTQbBroadcastSvc) with a
** window of its own on the thread that opened it. Every call below maps onto
** one operation of that service; where a call adds something (opening a
** repository by its connection text, refusing up front an entry the service
** would silently drop or could not send), its comment says so.
**
**   tqb_service* svc;
**   if (tqb_open("browser", NULL, &svc) != TQB_OK) { puts(tqb_errmsg(NULL)); ... }
**   tqb_set_receive_callback(svc, on_message, &state);
**   if (tqb_bind(svc, "/srv/repo.db", "7", "1", "3", 1) != TQB_OK) puts(tqb_errmsg(svc));
**   tqb_flush(svc, 5000);                 -- subscriptions are with the server
**   for (;;) tqb_wait(svc, -1);           -- or poll tqb_fd(svc), then tqb_dispatch(svc)
**   tqb_close(svc);
**
** RETURN VALUES. Every call that can fail returns one of the TQB_ result codes
** below: TQB_OK (0) on success. After a failure, tqb_errmsg(svc) gives the
** reason as English text until the next call on that service; a failed
** tqb_open leaves its reason in tqb_errmsg(NULL) for the calling thread.
**
** THREADS. A service belongs to the thread that opened it: its window lives
** there, and messages for it are handled only while that thread runs
** tqb_dispatch or tqb_wait (or a GLib or Qt adapter, tqbsvc/glib_source.h
** and tqbsvc/qt_notifier.h, does so from the thread's event loop). Every call
** on a service from another thread fails with TQB_MISUSE and does nothing.
** Several services may live on one thread or on several threads of one
** process; the services of one thread share its queue.
**
** NUMBERS. Repository numbers (ids, versions) travel as decimal texts of at
** most 38 significant digits ("12", "-3", "0.5") whose plain text takes at
** most 38 characters, the width of a number in a broadcast message (so a
** negative number has at most 37 digits). The empty text, or a null pointer
** where a number is passed, stands for NULL (the SQL null state, which is not
** 0). A text that is not such a number is refused with TQB_RANGE.
**
** RECEIVING. A message that reaches the service's window and is accepted (its
** header and records check out, and it belongs to the repository the service
** is bound to) replaces the service's received data, and the receive
** callback is called on the owner thread with the service. Inside the
** callback, and until the next accepted message, tqb_src_is_me,
** tqb_received_container, tqb_received_workarea and tqb_first_element /
** tqb_next_element read that message. A broadcast to every tool reaches the
** sender's own window first, so its callback runs inside tqb_broadcast_log /
** tqb_broadcast_select_list. A broadcast made inside a callback returns at
** once; its message reaches the callback after the current one has returned,
** from the outer call, so a callback that answers its own messages runs once
** per message, in order, and never deeper on the stack. Inside a callback every call is allowed except
** tqb_close, tqb_dispatch, tqb_wait and tqb_queue_pump, which fail with
** TQB_MISUSE there: the service is in the middle of a delivery. A callback
** may not throw or longjmp out.
** Each delivery waits at most 2 seconds for the owner thread to take it: a
** thread that does not handle its queue for longer (a long callback, a long
** computation between tqb_wait calls) loses the messages that came meanwhile.
*/
#ifndef TQBSVC_CAPI_H
#define TQBSVC_CAPI_H

/* TQBSVC_VERSION_* and tqbsvc_version(), the version of the loaded library. */
#include "tqbsvc/version.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TQB_CAPI __attribute__((visibility("default")))
#else
#define TQB_CAPI
#endif

/* Result codes. */
#define TQB_OK 0      /* success */
#define TQB_ERROR 1   /* the operation failed; tqb_errmsg says why */
#define TQB_MISUSE 2  /* a null argument, or a call from a thread that does not own the service */
#define TQB_NOMEM 3   /* out of memory */
#define TQB_RANGE 4   /* a number text that is not a number, or a value out of range */
#define TQB_TIMEOUT 5 /* nothing happened within the time given */
#define TQB_QUIT 6    /* tqb_dispatch took a quit request (PostQuitMessage) from the queue */
#define TQB_DONE 7    /* tqb_next_element: no element left */

/* Room for any number's text and its terminating zero. */
#define TQB_NUMBER_SIZE 48
/* Room for a type name (at most 240 characters) and its terminating zero. */
#define TQB_TYPE_NAME_SIZE 241
/* The operation type of every selection-list entry. */
#define TQB_OP_SELECT 4

typedef struct tqb_service tqb_service;

/*
** One element of a change log or selection list: the fields of the service's
** element record, as texts. The empty text is NULL for a number and the empty
** name for type_name. op_type lies in 0..99 (TQB_OP_SELECT in a selection
** list); its meaning is the tools' own. A longer type name is cut to 240
** characters by the service.
*/
typedef struct tqb_element {
  char element_id[TQB_NUMBER_SIZE];
  char second_id[TQB_NUMBER_SIZE];
  char aux_number[TQB_NUMBER_SIZE];
  char type_id[TQB_NUMBER_SIZE];
  char type_name[TQB_TYPE_NAME_SIZE];
  char extra_number1[TQB_NUMBER_SIZE];
  char extra_number2[TQB_NUMBER_SIZE];
  int op_type;
} tqb_element;

/* Called on the owner thread for every accepted message (see RECEIVING). */
typedef void (*tqb_receive_fn)(void* user, tqb_service* svc);

/* ---- opening and closing ------------------------------------------------ */

/*
** Opens a tool named app_name on the calling thread: a window of its own and
** a broadcast service for it. app_uuid is the tool's application UUID text
** ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"), or NULL for a fresh one; a text
** that is not a UUID gets a fresh one too (tqb_app_uuid tells which).
** On TQB_OK *out is the new service, which the caller closes with tqb_close.
** On failure *out is NULL and tqb_errmsg(NULL) says why: TQB_MISUSE for a
** null app_name or out, TQB_NOMEM, TQB_ERROR when the window cannot be made.
** The service is not bound yet: tqb_bind gives it its repository.
*/
TQB_CAPI int tqb_open(const char* app_name, const char* app_uuid, tqb_service** out);

/*
** Closes the service: its window, its broadcast client and every element
** record it held. A null svc is a no-op (TQB_OK). TQB_MISUSE, and nothing is
** closed, from a thread that does not own the service or from inside a
** receive callback. svc is invalid afterwards.
*/
TQB_CAPI int tqb_close(tqb_service* svc);

/*
** The reason of the last failed call on svc ("" when the last call
** succeeded), or with a null svc the reason of the calling thread's last
** failed tqb_open. The text belongs to the library and stays valid until the
** next call on the same service (or the thread's next tqb_open); copy it to
** keep it. Never null. May be called from the owner thread only (any thread
** for NULL).
*/
TQB_CAPI const char* tqb_errmsg(const tqb_service* svc);

/*
** The tool's application UUID text (36 characters), owned by the service and
** valid until tqb_close; "" when svc is null or not owned by this thread.
*/
TQB_CAPI const char* tqb_app_uuid(tqb_service* svc);

/* ---- binding ------------------------------------------------------------- */

/*
** Binds the service to a repository (CTQbBroadcastSvc::SetSQLConnection).
** repository is a connection text: a SQLite file path or "sqlite:PATH", or a
** PostgreSQL URI ("postgresql://..."), opened for the binding only (the
** service reads its information table and keeps nothing of it). The three numbers (texts
** as under NUMBERS, NULL allowed) are the change log's container id, container
** version and work area id; activate 1 makes the broadcast client active (the
** tool starts receiving and sending), 0 leaves its state as it is.
** The service reads the repository's UUID and its notifier (the NOTIFIER item
** of dx$info) and connects its broadcast client there; when the repository
** names no notifier, the desktop-local one is used and a message box (by
** default a line on standard error) says so.
** TQB_OK when bound; TQB_ERROR when the repository cannot be opened or the
** binding fails (no readable UUID item, say; tqb_errmsg has the service's
** reason), TQB_RANGE for a bad number text. The reason names the repository
** with every password in it shown as "***", and hides one quoted by the
** database's own message too, so it can be shown or logged as it is.
*/
TQB_CAPI int tqb_bind(tqb_service* svc, const char* repository, const char* container_id,
                      const char* container_version, const char* workarea_id, int activate);

/*
** The service's own word on its last binding (TQbLastBindError): why it
** failed, or, after a binding that succeeded without a notification server
** named in the repository, why none was taken (the tools then meet at the
** desktop-local notifier); "" after a binding that found both, and before
** the first. Owned by the service, valid until its next binding or
** tqb_close. "" for a misuse.
*/
TQB_CAPI const char* tqb_last_bind_error(tqb_service* svc);

/* ---- targets and state --------------------------------------------------- */

/* Adds / removes a target tool by its application name (AddTarget / DelTarget).
** A broadcast with to_all 0 reaches the targets only. */
TQB_CAPI int tqb_add_target(tqb_service* svc, const char* name);
TQB_CAPI int tqb_del_target(tqb_service* svc, const char* name);

/*
** Adds the targets of the saved list "BROADCAST_<name>" of the machine-wide
** product settings (LoadTargets), last to first; *count (when given) receives
** how many were added. TQB_ERROR when there is no such list or it is empty.
*/
TQB_CAPI int tqb_load_targets(tqb_service* svc, const char* name, int* count);

/*
** The broadcast client's state (SetState / GetState): 0 active (sends and
** receives), any other value inactive; 3 right after tqb_open means the
** client cannot be used. tqb_get_state returns the state, or -1 for a misuse.
** tqb_is_connected returns 1 when the state is 0, 0 otherwise (and for a
** misuse).
*/
TQB_CAPI int tqb_set_state(tqb_service* svc, int state);
TQB_CAPI int tqb_get_state(tqb_service* svc);
TQB_CAPI int tqb_is_connected(tqb_service* svc);

/* ---- the change log and the selection list ------------------------------- */

/* Sets all fields to the empty text (NULL numbers, empty name) and op_type 0. */
TQB_CAPI void tqb_element_init(tqb_element* element);

/* The change log's container id and version, and its work area id
** (SetLogContainer, SetLogWorkarea); NULL allowed. TQB_RANGE for a bad text. */
TQB_CAPI int tqb_set_log_container(tqb_service* svc, const char* id, const char* version);
TQB_CAPI int tqb_set_log_workarea(tqb_service* svc, const char* id);

/*
** Appends a copy of the element to the change log (AddLogEntry) or the
** selection list (AddSelectListEntry). TQB_RANGE for a field that is not a
** number text or an op_type outside 0..99; tqb_add_select_entry refuses an
** op_type other than TQB_OP_SELECT with TQB_RANGE (the service would drop it
** and say nothing). The caller keeps its element.
*/
TQB_CAPI int tqb_add_log_entry(tqb_service* svc, const tqb_element* element);
TQB_CAPI int tqb_add_select_entry(tqb_service* svc, const tqb_element* element);

/* Empties the change log / the selection list (ClearLog / ClearSelectList). */
TQB_CAPI int tqb_clear_log(tqb_service* svc);
TQB_CAPI int tqb_clear_select_list(tqb_service* svc);

/*
** Broadcasts the change log / the selection list as one message (more than
** 9999 entries go as several) and empties it (BroadcastLog /
** BroadcastSelectList). to_all 1: to every tool of the repository, this one
** first (its receive callback runs inside this call, or, for a call made
** inside a callback, after that callback returns); 0: to the targets only.
** The message is handed to the broadcast client; tqb_flush waits until the
** notifier has it. An inactive or unusable client sends nothing, and the
** call still returns TQB_OK, as the service reports nothing.
*/
TQB_CAPI int tqb_broadcast_log(tqb_service* svc, int to_all);
TQB_CAPI int tqb_broadcast_select_list(tqb_service* svc, int to_all);

/*
** Waits at most timeout_ms milliseconds until the notifier has confirmed the
** service's subscriptions and has every message sent so far. TQB_OK when it
** has, TQB_TIMEOUT when not (no notifier reached, or the client is unusable).
** Messages for this thread are not handled meanwhile; they wait in its queue
** (each for up to 2 seconds, see RECEIVING), so flush before receiving
** rather than in the middle of it.
*/
TQB_CAPI int tqb_flush(tqb_service* svc, int timeout_ms);

/* ---- who is bound ---------------------------------------------------------- */

/*
** A tool bound to the repository (TQbToolPresence in tqbsvc/broadcast_svc.h).
** name is name_length bytes (it may hold zero bytes), followed by a zero
** byte; the other texts are zero-terminated. since_ms: when it was bound, in
** milliseconds since the epoch. durable: it asked for durable delivery.
** self: this service itself.
*/
typedef struct tqb_tool {
  const char* name;
  size_t name_length;
  const char* app_uuid;
  const char* host;
  const char* user;
  long long pid;
  long long since_ms;
  int durable;
  int self;
} tqb_tool;

/*
** The tools bound to the service's repository, this one first (once bound),
** the others by name: *tools points at *count of them, owned by the service
** and valid until the next tqb_tools on it or tqb_close. A tool bound a
** moment ago may be missing until its first announcement arrives; one that
** died without a word drops out within about 10 seconds. TQB_ERROR (and
** *count 0) when the broadcast client cannot tell: it is unusable, or its
** transport has no notifier (TQB_TRANSPORT=inproc).
*/
TQB_CAPI int tqb_tools(tqb_service* svc, const tqb_tool** tools, size_t* count);

/*
** Called on the owner thread, inside tqb_dispatch or tqb_wait, when a tool
** comes (came 1) or goes (came 0); never for the service itself. tool and its
** texts are valid during the call only. Inside it the same calls are allowed
** as inside a receive callback.
*/
typedef void (*tqb_tool_fn)(void* user, tqb_service* svc, const tqb_tool* tool, int came);

/* Sets the tool callback (NULL: none) and the pointer it is given; TQB_ERROR
** where tqb_tools fails. */
TQB_CAPI int tqb_set_tool_callback(tqb_service* svc, tqb_tool_fn fn, void* user);

/* ---- receiving ------------------------------------------------------------ */

/* Sets the receive callback (NULL: none) and the pointer it is given. */
TQB_CAPI int tqb_set_receive_callback(tqb_service* svc, tqb_receive_fn fn, void* user);

/*
** A descriptor that poll(), select() or epoll report readable while a message
** waits for the owner thread (the thread's queue descriptor; it is shared by
** every service of the thread). Only watch it: do not read, write or close it.
** -1 for a misuse, or when the process had no descriptor left.
*/
TQB_CAPI int tqb_fd(tqb_service* svc);

/*
** Handles every message waiting for the owner thread (receive callbacks run
** inside), without waiting. TQB_OK, or TQB_QUIT when it took a quit request
** from the queue (it stops there; the rest waits for the next call);
** TQB_MISUSE from inside a receive callback.
*/
TQB_CAPI int tqb_dispatch(tqb_service* svc);

/*
** Waits at most timeout_ms milliseconds (-1: without limit) for a message for
** the owner thread, then handles what waits as tqb_dispatch does. TQB_OK when
** something was handled, TQB_TIMEOUT when nothing came, TQB_QUIT as above,
** TQB_ERROR when the descriptor cannot be polled.
*/
TQB_CAPI int tqb_wait(tqb_service* svc, int timeout_ms);

/*
** The received message (see RECEIVING). tqb_src_is_me: 1 when this tool sent
** it (GetSrcIsMe), else 0 (also before any message). tqb_received_container
** and tqb_received_workarea write the header's numbers as texts into buffers
** of TQB_NUMBER_SIZE bytes (the empty text for NULL; GetContainerId,
** GetWorkareaId).
*/
TQB_CAPI int tqb_src_is_me(tqb_service* svc);
TQB_CAPI int tqb_received_container(tqb_service* svc, char* id, char* version);
TQB_CAPI int tqb_received_workarea(tqb_service* svc, char* id);

/*
** Walks the received elements in message order (GetFirstElementPosition,
** GetNextElement):
**   void* pos = tqb_first_element(svc);
**   tqb_element e;
**   while (tqb_next_element(svc, &pos, &e) == TQB_OK) ...   -- then TQB_DONE
** tqb_first_element returns null when there are none. tqb_next_element fills
** *element from the element at *pos and moves *pos on (null after the last);
** with a null *pos it returns TQB_DONE and leaves *element as it was. A
** position is valid until the next accepted message (or tqb_close).
*/
TQB_CAPI void* tqb_first_element(tqb_service* svc);
TQB_CAPI int tqb_next_element(tqb_service* svc, void** pos, tqb_element* element);

/* ---- the thread's queue, for event loops ---------------------------------- */

/*
** The calling thread's queue descriptor and pump, for a thread's event loop
** whatever made its windows (this API or CTQbBroadcastSvc with a window of
** the host's own). tqb_queue_fd: as tqb_fd, for the calling thread.
** tqb_queue_pump: as tqb_dispatch, for the calling thread (TQB_OK,
** TQB_QUIT, or TQB_MISUSE from inside a receive callback). Both may be called from any thread; each works on the caller's
** own queue.
*/
TQB_CAPI int tqb_queue_fd(void);
TQB_CAPI int tqb_queue_pump(void);

#ifdef __cplusplus
}
#endif

#endif /* TQBSVC_CAPI_H */
