// Remote files read like local ones: a buffered stream over libcurl's multi
// interface, a body-less request for a remote file's time, and an
// if-modified-since check that refreshes a local cache copy.
//
// Every transfer allows only http, https, ftp and ftps, follows redirections
// to http and https only, keeps certificate checks on, asks for the file time
// and takes its proxy from the *_proxy environment variables. An http answer
// is content only with a 2xx code; anything else fails the transfer. Main
// thread only: one shared multi handle drives every open stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct url_stream;

// A stream, or null when the URL is refused or the transfer already failed
// while it was first driven. An empty remote file gives a stream at its end.
url_stream *url_fopen(const char *url);
// Reads up to size x count bytes, waiting for data: the number of whole
// elements read (0 at the end, and after a failure once the buffer is empty).
size_t url_fread(void *destination, size_t size, size_t count, url_stream *stream);
// True when nothing is buffered and the transfer has ended.
bool url_feof(const url_stream *stream);
// Stores the remote file time as a datetime value when the server reported
// one (file_time may be null), ends the transfer and frees the stream: 0, or
// -1 when the transfer failed (what was read must not be taken as content).
int url_fclose(url_stream *stream, int64_t *file_time);

// True with the remote file time (when the server gives one) when a
// body-less request succeeds; false when it fails or answers with a code
// outside 2xx. True without a time when no transfer can be made.
bool url_remote_time(const char *url, int64_t *datetime);
// True when the remote file is newer than *datetime (a negative time asks
// without a condition), and *datetime then becomes the remote file time;
// false when it is not newer (304), missing, or the request fails. True when
// no transfer can be made.
bool url_check_modified(const char *url, int64_t *datetime);
bool url_check_modified_w(const char16_t *url, int64_t *datetime);

// Puts the proxy for the URL's scheme (http_proxy; https_proxy/HTTPS_PROXY;
// ftp_proxy/FTP_PROXY; then all_proxy/ALL_PROXY) on a libcurl easy handle
// and logs "Proxy = %s\n" without its user:password part; no_proxy is
// honoured by libcurl. 0, or 27 when the handle refuses the settings.
int apply_system_proxy(void *transfer, const char *url);

// The URL with any user:password@ part of its authority removed: the only
// form of a URL that may be logged.
std::string url_for_log(const char *url);

// Downloads the URL into a file: received into a temporary file beside it,
// which replaces the file only when the whole body arrived, with the remote
// file time (when given) set as its access and modification time. 0, or -1
// with nothing left behind and the previous file untouched.
int url_download_file(const char *url, const char *path);
