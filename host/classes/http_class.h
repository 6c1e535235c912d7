// The script class `http` (type 87): HTTP, HTTPS, FTP and FTPS transfers for
// scripts over libcurl. `get` fetches a URL into `result`, `get_file`
// downloads into a local file with an if-modified-since check, `test_file`
// asks whether the remote file is newer, `get_length` asks for its size,
// `post` sends form data and `put_file` uploads a file.
//
// `get`, `get_file` and `put_file` run on a worker thread when the object
// has an on_complete handler, and synchronously otherwise. A worker keeps
// its own copies of what the transfer needs, never writes the object, and
// reaches scripts only by posting on_progress and on_error (which take the
// queue lock) and by handing its body and its completion to the main
// thread (http_deliver_results, under the module's lock, while the object
// is alive). The body lands in `result` only when the script left `result`
// as the method cleared it; on_complete follows it and waits until the
// top-level code has run.
//
// Every transfer allows only http, https, ftp and ftps, follows
// redirections (where it follows them) to http and https only, keeps
// certificate checks on, and takes the object's proxy or else the one of
// the *_proxy environment variables. URLs are logged without their
// user:password part; the proxy password is never logged. An answer that
// did not arrive whole, or any answer code of 400 and above, is a failure:
// no error page becomes a file.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>

constexpr int32_t HTTP_TYPE_ID = 87;

struct http_object {
    object_header header;
    wstring *proxy;          // property `proxy`: proxy host, used when not empty
    int32_t proxy_port;      // property `proxy_port`
    wstring *result;         // property `result` (transient): the received body
    wstring *useragent;      // property `useragent`
    wstring *proxy_user;     // property `proxy_user`
    wstring *proxy_password; // property `proxy_password` (transient)
};

// Worker transfers still running (for callers that must wait for them).
int32_t http_transfers_running();
// Main thread, each frame tick: stores the bodies the workers finished and
// posts their on_complete (nothing before the top-level code has run).
void http_deliver_results();

// Registers `http` with its properties and methods.
void register_http_classes();
