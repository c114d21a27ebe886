/* A stand-in WebView2 runtime for the Windows tests: a WebView2Loader.dll of our own that the
 * program loads in place of the real one, so that what the window's web view asks of WebView2
 * can be tested on a machine where the runtime cannot run (Wine).
 *
 * It exports what the loader exports that the launcher uses
 * (CreateCoreWebView2EnvironmentWithOptions, GetAvailableCoreWebView2BrowserVersionString,
 * CreateCoreWebView2Environment, CompareBrowserVersions) and implements, from the SDK's own
 * header, the environment, the controller (up to ICoreWebView2Controller4), the web view (up to
 * ICoreWebView2_11), its settings (up to ICoreWebView2Settings6) and the event arguments of the
 * events below. It answers nothing by itself: a page exists only as far as a test drives it
 * through the functions here.
 *
 * The runtime's own rules it keeps, so that a shell that breaks them fails here too:
 *   - The environment is made on a thread in a single-threaded apartment (CO_E_NOTINITIALIZED
 *     without COM, RPC_E_CHANGED_MODE in the multi-threaded one). That thread is the view's: every
 *     completion handler and event is called on it, from its message loop, never inside the
 *     call that caused it; a call from any other thread is refused with RPC_E_WRONG_THREAD.
 *   - After the browser process ended, the objects of that environment refuse every call with
 *     HRESULT_FROM_WIN32(ERROR_INVALID_STATE); so does a closed controller's web view.
 *   - A background colour must be opaque or fully transparent (E_INVALIDARG otherwise).
 *   - PostWebMessageAsJson takes one JSON text only (E_INVALIDARG otherwise).
 *   - Navigation: NavigationStarting (may cancel: NavigationCompleted then fails with
 *     OPERATION_CANCELED), the document's WebResourceRequested when a filter matches, then
 *     SourceChanged, ContentLoading, HistoryChanged, DOMContentLoaded, NavigationCompleted. A
 *     document no handler answered fails with CANNOT_CONNECT: there is no network behind it.
 *
 * The record: one line per thing asked or done, in order, text in UTF-8, line breaks inside a
 * value written as \n and \r. Calls: "<Interface>::<Method>[ <arguments>]"; calls refused: the
 * same line after "wrong thread ", "invalid state "; methods the stand-in lacks:
 * "unimplemented <Interface>::<Method>" (they answer E_NOTIMPL); interfaces it lacks:
 * "no interface <Interface>"; what it did: "event <Name>[ <what>]", "answer <status> <uri>",
 * "unanswered <uri>", "cancelled <uri>", "script runs <id>" (at each new document, for each
 * script placed before the page's), "new window <uri> opened|handled|replaced",
 * "permission <kind> <uri> default|allow|deny", "download <uri> started|cancelled|handled",
 * "frame <uri> loaded|cancelled", "key <virtual key> handled|browser|ignored" (browser: the
 * browser acts on it), "context menu plain|editable handled|shown|none", "dialog <kind>
 * shown|accepted|dismissed" (shown: the runtime's own), "sign-in <uri> prompted|answered|cancelled"
 * (prompted: the runtime's own), "drop <path> opened|refused", "handler failed <hresult> <event>".
 *
 * Every function here may be called from any thread. Those that make the page do something only
 * queue it for the view's thread: call webview2_standin_settle, which runs the view's message
 * loop when called on that thread, before looking at the outcome.
 *
 * Driven from another process: a test that starts a program using the stand-in (which it cannot
 * call) names two files in that program's environment. Both are read when the stand-in is loaded
 * and again at each webview2_standin_reset; without them nothing here changes.
 *   - ORTEG_WEBVIEW2_STANDIN_RECORD=<file>: every record line is also appended to the file (made
 *     when missing) as it is written, with its line end, in one write: a reader elsewhere sees
 *     whole lines, in the record's order.
 *   - ORTEG_WEBVIEW2_STANDIN_DRIVE=<file>: from the view's first environment on, a timer of the
 *     view thread's loop reads the lines added to the file since the last look (a line counts once
 *     it has its line end; the file may be made later) and carries each out there, in order:
 *       message <json>   the page posts <json> from its top frame, as
 *                        webview2_standin_page_message(json, NULL)
 *       end-process <kind> <reason> <exit code>
 *                        a process of the view ends, as webview2_standin_end_process
 *     Any other line is recorded as "drive unknown <line>".
 */
#ifndef ORTEG_WEBVIEW2_STANDIN_H
#define ORTEG_WEBVIEW2_STANDIN_H

#include <stddef.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where a refused creation fails. */
enum webview2_standin_stage {
  WEBVIEW2_STANDIN_NOWHERE = 0,     /* nothing refused */
  WEBVIEW2_STANDIN_AT_CALL = 1,     /* the loader's calls return it (no runtime: 0x80070002) */
  WEBVIEW2_STANDIN_ENVIRONMENT = 2, /* the environment's completion handler is given it */
  WEBVIEW2_STANDIN_CONTROLLER = 3   /* the controller's completion handler is given it */
};

/* Forgets everything: the record, the refusal, the queued work (dropped, not run), the
 * answers; the objects the shell still holds stay valid but are no longer driven. */
void webview2_standin_reset(void);

/* Refuses every creation from now on at `stage` with `result` (until reset, or NOWHERE). */
void webview2_standin_refuse(enum webview2_standin_stage stage, HRESULT result);

/* The page goes to `uri` (a link, a script setting the location): the navigation above with
 * IsUserInitiated as given. */
void webview2_standin_navigate(const char* uri, int user_initiated);

/* The page asks for `uri` in `context` (COREWEBVIEW2_WEB_RESOURCE_CONTEXT) with `method`
 * ("GET" when NULL) and `headers` ("Name: value" lines joined by "\r\n", or NULL). Asked of the
 * shell's WebResourceRequested handlers when one of its filters matches; the answer is kept
 * (webview2_standin_answer). */
void webview2_standin_request(const char* uri, int context, const char* method,
                              const char* headers);

/* The page posts `json` (window.chrome.webview.postMessage) from the frame showing `source`
 * (the view's address when NULL). */
void webview2_standin_page_message(const char* json, const char* source);

/* A process of the view ends: ProcessFailed with `kind` (COREWEBVIEW2_PROCESS_FAILED_KIND),
 * `reason` (COREWEBVIEW2_PROCESS_FAILED_REASON) and `exit_code`. The browser process's end also
 * leaves the environment's objects unusable. */
void webview2_standin_end_process(int kind, int reason, int exit_code);

/* The page opens a window on `uri` (NewWindowRequested). */
void webview2_standin_new_window(const char* uri, int user_initiated);

/* The page asks for a permission (COREWEBVIEW2_PERMISSION_KIND) for `uri`. */
void webview2_standin_permission(const char* uri, int kind, int user_initiated);

/* The page starts a download of `uri` (DownloadStarting). */
void webview2_standin_download(const char* uri);

/* A frame of the page goes to `uri` (FrameNavigationStarting). */
void webview2_standin_frame_navigate(const char* uri);

/* A key (COREWEBVIEW2_KEY_EVENT_KIND `kind`) while the view has the focus
 * (AcceleratorKeyPressed on the controller). */
void webview2_standin_key(unsigned virtual_key, int kind);

/* The player asks for the context menu, in an input field when `editable`
 * (ContextMenuRequested). */
void webview2_standin_context_menu(int editable);

/* The page opens a script dialog (COREWEBVIEW2_SCRIPT_DIALOG_KIND): ScriptDialogOpening when the
 * shell turned the runtime's own dialogs off. */
void webview2_standin_script_dialog(int kind, const char* message);

/* A server asks the page's request to `uri` for a sign-in (BasicAuthenticationRequested). */
void webview2_standin_sign_in(const char* uri);

/* A file is dropped onto the view from outside (allowed or not by AllowExternalDrop). */
void webview2_standin_drop(const char* path);

/* The next handler the stand-in calls is called from a thread of its own instead of the view's:
 * a fault the real runtime does not make, for a shell that checks where it is called. */
void webview2_standin_next_call_from_other_thread(void);

/* Waits until every queued thing was done and every deferral completed, running the view's
 * message loop when called on its thread; 1 when all was done, 0 after `timeout_ms`. */
int webview2_standin_settle(unsigned timeout_ms);

/* Copies the record (lines, each ending in "\n") into `buffer` (`size` bytes, always ended by a
 * NUL when size > 0) and returns its whole length. */
size_t webview2_standin_record(char* buffer, size_t size);

/* The last answer given for `uri` as "<status> <reason>\r\n" + header lines + "\r\n" + body,
 * copied as webview2_standin_record does; (size_t)-1 when none was given. */
size_t webview2_standin_answer(const char* uri, char* buffer, size_t size);

#ifdef __cplusplus
}

#include <string>

namespace webview2_standin {

// The record as one text.
inline std::string record() {
  std::string text(webview2_standin_record(nullptr, 0), '\0');
  webview2_standin_record(text.data(), text.size() + 1);
  return text;
}

// The last answer for `uri`; empty when none was given.
inline std::string answer(const std::string& uri) {
  size_t length = webview2_standin_answer(uri.c_str(), nullptr, 0);
  if (length == static_cast<size_t>(-1)) return {};
  std::string text(length, '\0');
  webview2_standin_answer(uri.c_str(), text.data(), text.size() + 1);
  return text;
}

}  // namespace webview2_standin
#endif

#endif /* ORTEG_WEBVIEW2_STANDIN_H */
