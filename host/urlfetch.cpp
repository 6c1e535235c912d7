// URL streams over libcurl: one shared multi handle drives the open streams;
// the time queries run their own easy transfers synchronously.
#include "host/urlfetch.h"

#include "engine/library/datetime.h"
#include "engine/log.h"
#include "engine/wstring.h"
#include "platform/file_replace.h"

#include <curl/curl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct url_stream {
    CURL *transfer;
    uint8_t *data;    // received bytes not yet read (owned)
    int32_t capacity; // size of the data block
    int32_t buffered; // received bytes not yet read
    int32_t running;  // transfers still running on the multi handle, as last reported
    bool done;        // the transfer has ended
    bool failed;      // ... or failed: what it delivered is no content
};

static CURLM *url_multi;
static bool url_global_ready;

// Longest wait for socket activity before asking again.
static const int URL_WAIT_MS = 60000;
static const long URL_MAX_REDIRECTS = 10;

static bool url_global_init()
{
    if (!url_global_ready) url_global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return url_global_ready;
}

static bool url_has_prefix(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// ---- logging and proxy ----

std::string url_for_log(const char *url)
{
    if (!url) return std::string();
    std::string text = url;
    size_t scheme = text.find("://");
    size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    size_t at = text.rfind('@', end - 1);
    if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
    return text;
}

static const char *url_env(const char *const *names)
{
    for (; *names; names++) {
        const char *value = getenv(*names);
        if (value && *value) return value;
    }
    return nullptr;
}

// The proxy configured for the URL's scheme. Only the lower-case http_proxy
// counts for http, as upper-case HTTP_PROXY may be set by a web server's
// request headers.
static const char *url_proxy_for(const char *url)
{
    static const char *const http[] = {"http_proxy", nullptr};
    static const char *const https[] = {"https_proxy", "HTTPS_PROXY", nullptr};
    static const char *const ftp[] = {"ftp_proxy", "FTP_PROXY", nullptr};
    static const char *const all[] = {"all_proxy", "ALL_PROXY", nullptr};
    const char *proxy = nullptr;
    if (url_has_prefix(url, "https://"))
        proxy = url_env(https);
    else if (url_has_prefix(url, "http://"))
        proxy = url_env(http);
    else if (url_has_prefix(url, "ftp://") || url_has_prefix(url, "ftps://"))
        proxy = url_env(ftp);
    return proxy ? proxy : url_env(all);
}

int apply_system_proxy(void *transfer, const char *url)
{
    CURL *easy = static_cast<CURL *>(transfer);
    const char *proxy = url ? url_proxy_for(url) : nullptr;
    if (!proxy) return 0;
    log_printf("Proxy = %s\n", url_for_log(proxy).c_str());
    // libcurl takes the user and password from the proxy's own URL.
    if (curl_easy_setopt(easy, CURLOPT_PROXYAUTH, long(CURLAUTH_ANY)) != CURLE_OK ||
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy) != CURLE_OK)
        return CURLE_OUT_OF_MEMORY;
    return 0;
}

// ---- transfers ----

// The settings every transfer gets; false when the handle refuses one.
static bool url_setup(CURL *easy, const char *url)
{
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, url) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_MAXREDIRS, URL_MAX_REDIRECTS) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FILETIME, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    return ok && apply_system_proxy(easy, url) == 0;
}

// A transfer whose scheme is http or https delivers content only with 2xx.
static bool url_answer_ok(CURL *easy)
{
    char *scheme = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme) return true;
    if (strcasecmp(scheme, "http") != 0 && strcasecmp(scheme, "https") != 0) return true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code >= 200 && code <= 299;
}

static size_t url_write(char *bytes, size_t size, size_t count, void *user)
{
    auto *s = static_cast<url_stream *>(user);
    size_t n = size * count;
    if (n == 0) return 0;
    // An error page is no content; a block that cannot hold the bytes fails
    // the stream rather than dropping part of the body.
    if (!url_answer_ok(s->transfer) || n > size_t(INT32_MAX - 2 - s->buffered)) {
        s->failed = true;
        return 0;
    }
    int32_t need = s->buffered + int32_t(n);
    if (need > s->capacity) {
        auto *grown = static_cast<uint8_t *>(realloc(s->data, size_t(need)));
        if (!grown) {
            s->failed = true;
            return 0;
        }
        s->data = grown;
        s->capacity = need;
    }
    memcpy(s->data + s->buffered, bytes, n);
    s->buffered = need;
    return n;
}

// Drives the multi handle once and records the transfers that ended.
static void url_drive(url_stream *asking)
{
    int running = 0;
    curl_multi_perform(url_multi, &running);
    if (asking) asking->running = running;
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(url_multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        url_stream *s = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&s));
        if (!s) continue;
        s->done = true;
        if (msg->data.result != CURLE_OK || !url_answer_ok(s->transfer)) s->failed = true;
    }
}

static void url_stream_free(url_stream *s)
{
    if (s->transfer) {
        curl_multi_remove_handle(url_multi, s->transfer);
        curl_easy_cleanup(s->transfer);
    }
    free(s->data);
    free(s);
}

url_stream *url_fopen(const char *url)
{
    if (!url || !url_global_init()) return nullptr;
    if (!url_multi && !(url_multi = curl_multi_init())) return nullptr;
    auto *s = static_cast<url_stream *>(calloc(1, sizeof(url_stream)));
    if (!s) return nullptr;
    s->transfer = curl_easy_init();
    if (!s->transfer || !url_setup(s->transfer, url) ||
        curl_easy_setopt(s->transfer, CURLOPT_WRITEFUNCTION, url_write) != CURLE_OK ||
        curl_easy_setopt(s->transfer, CURLOPT_WRITEDATA, s) != CURLE_OK ||
        curl_easy_setopt(s->transfer, CURLOPT_PRIVATE, s) != CURLE_OK ||
        curl_multi_add_handle(url_multi, s->transfer) != CURLM_OK) {
        if (s->transfer) curl_easy_cleanup(s->transfer);
        s->transfer = nullptr;
        url_stream_free(s);
        return nullptr;
    }
    url_drive(s);
    if (s->done && s->failed) {
        url_stream_free(s);
        return nullptr;
    }
    return s;
}

// Waits until want bytes are buffered or the transfer ends.
static void url_fill_buffer(url_stream *s, int64_t want)
{
    while (!s->done && s->buffered < want) {
        int active = 0;
        curl_multi_poll(url_multi, nullptr, 0, URL_WAIT_MS, &active);
        url_drive(s);
    }
}

size_t url_fread(void *destination, size_t size, size_t count, url_stream *s)
{
    if (!s || !destination || size == 0 || count == 0) return 0;
    size_t want = count > size_t(INT32_MAX) / size ? size_t(INT32_MAX) : size * count;
    url_fill_buffer(s, int64_t(want));
    size_t n = want < size_t(s->buffered) ? want : size_t(s->buffered);
    n -= n % size; // whole elements only; the rest stays buffered
    if (n == 0) return 0;
    memcpy(destination, s->data, n);
    s->buffered -= int32_t(n);
    if (s->buffered > 0) {
        memmove(s->data, s->data + n, size_t(s->buffered));
    } else {
        free(s->data);
        s->data = nullptr;
        s->capacity = 0;
    }
    return n / size;
}

bool url_feof(const url_stream *s)
{
    return !s || (s->buffered == 0 && s->done);
}

static void url_take_file_time(CURL *easy, int64_t *datetime)
{
    curl_off_t seconds = -1;
    if (datetime && curl_easy_getinfo(easy, CURLINFO_FILETIME_T, &seconds) == CURLE_OK && seconds >= 0)
        *datetime = time64_to_datetime(int64_t(seconds));
}

int url_fclose(url_stream *s, int64_t *file_time)
{
    if (!s) return -1;
    if (s->transfer) url_take_file_time(s->transfer, file_time);
    bool failed = s->failed;
    url_stream_free(s);
    return failed ? -1 : 0;
}

// ---- body-less requests ----

// Performs a body-less request; *made is false when no transfer could be made.
static CURL *url_head(const char *url, int64_t condition, bool *made, bool *ok)
{
    *made = false;
    *ok = false;
    if (!url || !url_global_init()) return nullptr;
    CURL *easy = curl_easy_init();
    if (!easy) return nullptr;
    if (!url_setup(easy, url) || curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) != CURLE_OK) {
        curl_easy_cleanup(easy);
        return nullptr;
    }
    if (condition >= 0) {
        int64_t seconds = datetime_to_time_t(condition);
        if (seconds >= 0) {
            curl_easy_setopt(easy, CURLOPT_TIMECONDITION, long(CURL_TIMECOND_IFMODSINCE));
            curl_easy_setopt(easy, CURLOPT_TIMEVALUE_LARGE, curl_off_t(seconds));
        }
    }
    *made = true;
    *ok = curl_easy_perform(easy) == CURLE_OK;
    return easy;
}

bool url_remote_time(const char *url, int64_t *datetime)
{
    bool made, ok;
    CURL *easy = url_head(url, -1, &made, &ok);
    if (!made) return true;
    ok = ok && url_answer_ok(easy);
    if (ok) url_take_file_time(easy, datetime);
    curl_easy_cleanup(easy);
    return ok;
}

bool url_check_modified(const char *url, int64_t *datetime)
{
    bool made, ok;
    CURL *easy = url_head(url, datetime ? *datetime : -1, &made, &ok);
    if (!made) return true;
    long unmet = 0;
    curl_easy_getinfo(easy, CURLINFO_CONDITION_UNMET, &unmet);
    // A 304 sets the unmet condition; other codes outside 2xx fail the check.
    bool newer = ok && !unmet && url_answer_ok(easy);
    if (newer) url_take_file_time(easy, datetime);
    curl_easy_cleanup(easy);
    return newer;
}

bool url_check_modified_w(const char16_t *url, int64_t *datetime)
{
    if (!url) return false;
    return url_check_modified(to_utf8(url).c_str(), datetime);
}

// ---- downloading into a file ----

int url_download_file(const char *url, const char *path)
{
    if (!url || !path || !*path) return -1;
    url_stream *s = url_fopen(url);
    if (!s) return -1;
    file_replace out;
    if (!file_replace_begin(&out, path, 0644, true)) {
        url_fclose(s, nullptr);
        return -1;
    }
    uint8_t block[8192];
    while (!url_feof(s)) {
        size_t n = url_fread(block, 1, sizeof block, s);
        if (!file_replace_write(&out, block, n)) break;
    }
    int64_t remote = -1;
    bool ok = url_fclose(s, &remote) == 0;
    if (ok && remote >= 0) {
        int64_t seconds = datetime_to_time_t(remote);
        if (seconds >= 0) {
            struct timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
            futimens(out.fd, times);
        }
    }
    return file_replace_end(&out, ok);
}
