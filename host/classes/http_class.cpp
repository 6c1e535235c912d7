// The http class: transfers for scripts over libcurl easy handles, on the
// main thread or on worker threads that only post events.
#include "host/classes/http_class.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/datetime.h"
#include "engine/machine/events.h"
#include "engine/log.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "host/classes/files.h"
#include "platform/file_replace.h"
#include "platform/os_helpers.h"
#include "host/urlfetch.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Largest body kept (a string's length is 32-bit); a longer one fails the transfer.
static const size_t HTTP_MAX_BODY = size_t(1) << 30;
static const long HTTP_MAX_REDIRECTS = 10;

enum http_kind { HTTP_GET, HTTP_POST, HTTP_GET_FILE, HTTP_TEST_FILE, HTTP_GET_LENGTH, HTTP_PUT_FILE };

// One transfer with private copies of everything it reads, so a worker
// never looks at the object's fields.
struct http_job {
    http_kind kind;
    object_header *object; // the http object; cleared (under the lock) once it is released
    bool worker;           // runs on its own thread
    bool progress;         // the object has an on_progress handler
    std::string url;       // UTF-8
    std::string file;      // local file (UTF-8), or empty
    std::string data;      // post fields
    std::string proxy;     // host ":" port, or empty for the system's proxy
    std::string proxy_user, proxy_password, useragent;
    int64_t local_time = -1; // the local file's modification time (seconds since 1970), -1 when none
    std::string body;
    int64_t reported_done = -1, reported_total = -1;
    http_job *next = nullptr;
};

// What a finished transfer reported.
struct http_outcome {
    long code; // answer code; 404 when the transfer itself failed
    std::string content_type;
    int64_t remote_time; // seconds since 1970, -1 when not reported
    int64_t length;      // download length reported for the body, -1 when unknown
    double upload_speed, total_time;
};

// What a worker hands to the main thread for its object: a body for
// `result` (null for none) and whether on_complete follows.
struct http_delivery {
    object_header *object;
    wstring *result;
    bool complete;
};

// Guards the job list, every job's object and the deliveries. Never
// destroyed: a worker may still be running while the process exits.
static std::mutex &http_lock = *new std::mutex;
static http_job *http_jobs; // worker jobs still running
static std::vector<http_delivery> &http_deliveries = *new std::vector<http_delivery>;
static std::atomic<int32_t> http_running{0};
static bool http_curl_ready;

int32_t http_transfers_running()
{
    return http_running.load();
}

// ---- text ----

// The calendar time in the local "%c" form.
static std::string http_local_time_text(int64_t seconds)
{
    time_t t = time_t(seconds);
    struct tm local;
    char text[128] = "";
    if (localtime_r(&t, &local)) strftime(text, sizeof text, "%c", &local);
    return text;
}

// ---- the object and its events ----

// Posts only while the object is alive; a worker's object may be released meanwhile.
template <typename F>
static void http_with_object(http_job *job, F &&fn)
{
    std::lock_guard<std::mutex> hold(http_lock);
    if (job->object) fn(job->object);
}

static void http_post_error(http_job *job, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    format_text(text, sizeof text, format, args);
    va_end(args);
    http_with_object(job, [&](object_header *o) { post_on_error(o, "%s", text); });
}

// A worker's on_complete is posted by the main thread, after the body it
// handed over (if any) was stored.
static void http_post_complete(http_job *job)
{
    if (!job->worker) return;
    http_with_object(job, [](object_header *o) { http_deliveries.push_back({o, nullptr, true}); });
}

static wstring *http_string_of(const std::string &bytes, bool text)
{
    wstring *s = text ? wstring_from_utf8_n(bytes.data(), bytes.size())
                      : buffer_from_bytes(bytes.data(), int32_t(bytes.size()));
    if (s) s->refcount = 1; // the field's reference
    return s;
}

// Puts a new body into `result`. On the main thread the old string goes;
// a worker hands its body to the main thread, which stores it only where
// the method left `result` cleared, so it never frees a string the script
// may be using.
static void http_store_result(http_job *job, wstring *value)
{
    if (!job->worker) {
        auto *h = reinterpret_cast<http_object *>(job->object);
        vm_string_unref(h->result);
        h->result = value;
        return;
    }
    bool handed = false;
    http_with_object(job, [&](object_header *o) {
        http_deliveries.push_back({o, value, false});
        handed = true;
    });
    if (!handed) wstring_free(value);
}

static void http_clear_result(http_job *job)
{
    if (!job->worker) http_store_result(job, nullptr);
    // A worker's method cleared `result` before the transfer started.
}

// ---- libcurl ----

static size_t http_receive(char *bytes, size_t size, size_t count, void *user)
{
    auto *job = static_cast<http_job *>(user);
    size_t n = size * count;
    if (n > HTTP_MAX_BODY - job->body.size()) return 0; // fails the transfer
    job->body.append(bytes, n);
    return n;
}

static size_t http_send_file(char *buffer, size_t size, size_t count, void *user)
{
    size_t n = fread(buffer, 1, size * count, static_cast<FILE *>(user));
    return n == 0 && ferror(static_cast<FILE *>(user)) ? CURL_READFUNC_ABORT : n;
}

static int http_progress(void *user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total,
                         curl_off_t up_now)
{
    auto *job = static_cast<http_job *>(user);
    int64_t done = int64_t(down_now) + int64_t(up_now);
    int64_t total = int64_t(down_total) + int64_t(up_total);
    // libcurl calls back often with nothing new; each change is posted once.
    if (done == job->reported_done && total == job->reported_total) return 0;
    job->reported_done = done;
    job->reported_total = total;
    http_with_object(job, [&](object_header *o) { post_on_progress(o, int32_t(done), int32_t(total)); });
    return 0;
}

// The safety settings every transfer gets, the proxy and the user agent.
static bool http_apply_options(CURL *easy, http_job *job, bool follow)
{
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, job->url.c_str()) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_MAXREDIRS, HTTP_MAX_REDIRECTS) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    if (!ok) return false;
    if (!job->proxy.empty()) {
        // The user and the password go separately, so a ':' in either stays part of it.
        ok = curl_easy_setopt(easy, CURLOPT_PROXY, job->proxy.c_str()) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_PROXYAUTH, long(CURLAUTH_ANY)) == CURLE_OK;
        if (ok && (!job->proxy_user.empty() || !job->proxy_password.empty()))
            ok = curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, job->proxy_user.c_str()) == CURLE_OK &&
                 curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, job->proxy_password.c_str()) == CURLE_OK;
    } else {
        ok = apply_system_proxy(easy, job->url.c_str()) == 0;
    }
    if (ok && !job->useragent.empty())
        ok = curl_easy_setopt(easy, CURLOPT_USERAGENT, job->useragent.c_str()) == CURLE_OK;
    return ok;
}

// ---- one transfer ----

// test_file and get_length ask without a body.
static bool http_kind_is_head(http_kind kind)
{
    return kind == HTTP_TEST_FILE || kind == HTTP_GET_LENGTH;
}

// Performs the transfer; the outcome's code is 404 when no answer came or
// the transfer broke off, 304 when the time condition was not met.
static void http_transfer(http_job *job, FILE *upload, int64_t upload_size, http_outcome *out)
{
    *out = {404, std::string(), -1, -1, 0.0, 0.0};
    CURL *easy = curl_easy_init();
    if (!easy) return;
    bool head = http_kind_is_head(job->kind);
    bool timed = job->kind == HTTP_GET_FILE || job->kind == HTTP_TEST_FILE;
    bool follow = job->kind == HTTP_GET_FILE || head;
    bool with_progress =
        job->progress && (job->kind == HTTP_GET || job->kind == HTTP_GET_FILE || job->kind == HTTP_PUT_FILE);
    curl_slist *headers = nullptr;
    bool ok = http_apply_options(easy, job, follow);
    if (ok && head) ok = curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
    if (ok && !head)
        ok = curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, http_receive) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_WRITEDATA, job) == CURLE_OK;
    if (ok && timed) {
        ok = curl_easy_setopt(easy, CURLOPT_FILETIME, 1L) == CURLE_OK;
        if (ok && job->local_time >= 0)
            ok = curl_easy_setopt(easy, CURLOPT_TIMECONDITION, long(CURL_TIMECOND_IFMODSINCE)) == CURLE_OK &&
                 curl_easy_setopt(easy, CURLOPT_TIMEVALUE_LARGE, curl_off_t(job->local_time)) == CURLE_OK;
    }
    if (ok && with_progress)
        ok = curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, http_progress) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_XFERINFODATA, job) == CURLE_OK;
    if (ok && job->kind == HTTP_POST)
        ok = curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(job->data.size())) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, job->data.c_str()) == CURLE_OK;
    if (ok && upload) {
        headers = curl_slist_append(nullptr, "Content-Type: image/jpeg");
        ok = headers && curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_READFUNCTION, http_send_file) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_READDATA, upload) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(upload_size)) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    }
    if (ok) {
        CURLcode rc = curl_easy_perform(easy);
        long code = 0, unmet = 0, connect = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        curl_easy_getinfo(easy, CURLINFO_CONDITION_UNMET, &unmet);
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect);
        if (rc != CURLE_OK)
            code = connect == 407 ? 407 : 404;
        else if (unmet)
            code = 304;
        else if (code == 0)
            code = 404;
        out->code = code;
        char *type = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
            out->content_type = type;
        curl_off_t seconds = -1, length = -1, speed = 0;
        if (curl_easy_getinfo(easy, CURLINFO_FILETIME_T, &seconds) == CURLE_OK && seconds >= 0)
            out->remote_time = int64_t(seconds);
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK)
            out->length = int64_t(length);
        if (curl_easy_getinfo(easy, CURLINFO_SPEED_UPLOAD_T, &speed) == CURLE_OK)
            out->upload_speed = double(speed);
        curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &out->total_time);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

// 304 and every code from 400 on fail a transfer (get_file takes 304 as
// "unchanged"). Reports the failure as the method does.
static bool http_report_failure(http_job *job, long code)
{
    if (code != 304 && code < 400) return false;
    if (code == 407) {
        http_clear_result(job);
        http_post_error(job, "407: Proxy Authentication Required.");
    } else if (job->kind == HTTP_GET) {
        http_post_error(job, "Internal error. Invalid response from server.");
    } else {
        http_clear_result(job);
        http_post_error(job, "%d: HTTP error.", int(code));
    }
    return true;
}

static void http_log_remote_time(const http_job *job, const http_outcome &out)
{
    if (out.remote_time >= 0)
        log_printf("info: URL %s modified at %s\n", url_for_log(job->url.c_str()).c_str(),
                   http_local_time_text(out.remote_time).c_str());
}

// Writes the body beside the file and moves it over the file once all of
// it is on disk, with the server's file time; the folders are made first.
static bool http_save_body(const http_job *job, int64_t remote_time)
{
    const std::string &path = job->file;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(to_utf16(path.substr(0, slash)).c_str());
    file_replace out;
    if (!file_replace_begin(&out, path.c_str(), 0644, true)) return false;
    file_replace_write(&out, job->body.data(), job->body.size());
    if (remote_time >= 0) {
        struct timespec times[2] = {{time_t(remote_time), 0}, {time_t(remote_time), 0}};
        futimens(out.fd, times);
    }
    return file_replace_end(&out, true) == 0;
}

// Runs the job's transfer and reports it; the answer of test_file and get_length.
static int32_t http_run(http_job *job)
{
    FILE *upload = nullptr;
    int64_t upload_size = 0;
    if (job->kind == HTTP_PUT_FILE) {
        upload = job->file.empty() ? nullptr : fopen(job->file.c_str(), "rbe");
        struct stat st;
        if (upload && (fstat(fileno(upload), &st) != 0 || !S_ISREG(st.st_mode))) {
            fclose(upload);
            upload = nullptr;
        }
        if (!upload) {
            http_post_error(job, "File doesn't exist");
            return 0;
        }
        upload_size = int64_t(st.st_size);
    }
    http_outcome out;
    http_transfer(job, upload, upload_size, &out);
    if (upload) fclose(upload);

    switch (job->kind) {
        case HTTP_POST: http_store_result(job, http_string_of(job->body, false)); return 0;
        case HTTP_GET: {
            if (http_report_failure(job, out.code)) return 0;
            log_printf("content_type = \"%s\" %d\n", out.content_type.c_str(), int(job->body.size()));
            bool text = strncasecmp(out.content_type.c_str(), "text/", 5) == 0;
            http_store_result(job, http_string_of(job->body, text));
            http_post_complete(job);
            return 0;
        }
        case HTTP_GET_FILE:
            if (out.code != 304 && http_report_failure(job, out.code)) return 0;
            http_log_remote_time(job, out);
            if (out.code != 304 && !job->file.empty() && !http_save_body(job, out.remote_time)) {
                log_printf("error: unable to write file '%s'\n", job->file.c_str());
                http_post_error(job, "Unable to write file.");
                return 0;
            }
            http_post_complete(job);
            return 0;
        case HTTP_TEST_FILE:
            if (http_report_failure(job, out.code)) return 0;
            http_log_remote_time(job, out);
            return 1;
        case HTTP_GET_LENGTH:
            if (http_report_failure(job, out.code)) return 0;
            log_printf("info: URL %s size is %d\n", url_for_log(job->url.c_str()).c_str(),
                       int32_t(out.length));
            return int32_t(out.length);
        case HTTP_PUT_FILE:
            if (http_report_failure(job, out.code)) return 0;
            http_store_result(job, http_string_of(job->body, false));
            log_printf("info: upload speed %.3f bytes/sec during %.3f seconds\n", out.upload_speed,
                       out.total_time);
            http_post_complete(job);
            return 0;
    }
    return 0;
}

// ---- worker threads ----

static void http_worker(void *param)
{
    auto *job = static_cast<http_job *>(param);
    http_run(job);
    {
        std::lock_guard<std::mutex> hold(http_lock);
        for (http_job **p = &http_jobs; *p; p = &(*p)->next) {
            if (*p != job) continue;
            *p = job->next;
            break;
        }
    }
    delete job;
    http_running--;
}

static void http_released(object_header *object)
{
    std::lock_guard<std::mutex> hold(http_lock);
    for (http_job *job = http_jobs; job; job = job->next)
        if (job->object == object) job->object = nullptr;
    for (size_t i = 0; i < http_deliveries.size();) {
        if (http_deliveries[i].object != object) {
            i++;
            continue;
        }
        if (http_deliveries[i].result) wstring_free(http_deliveries[i].result);
        http_deliveries.erase(http_deliveries.begin() + long(i));
    }
}

void http_deliver_results()
{
    if (!vm_program_started()) return; // on_complete waits for the top-level code
    std::vector<http_delivery> due;
    {
        std::lock_guard<std::mutex> hold(http_lock);
        due.swap(http_deliveries);
    }
    for (const http_delivery &d : due) {
        auto *h = reinterpret_cast<http_object *>(d.object);
        if (d.result && !h->result)
            h->result = d.result;
        else if (d.result)
            wstring_free(d.result);
        if (d.complete) post_on_complete(d.object);
    }
}

// ---- natives ----

static http_job *http_job_new(http_object *h, http_kind kind, const wstring *url)
{
    if (!http_curl_ready) http_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    auto *job = new http_job();
    job->kind = kind;
    job->object = &h->header;
    job->progress = event_find_handler(EVENT_ON_PROGRESS, &h->header) != nullptr;
    job->url = to_utf8(url);
    if (!wstring_is_empty(h->proxy)) job->proxy = to_utf8(h->proxy) + ":" + std::to_string(h->proxy_port);
    job->proxy_user = to_utf8(h->proxy_user);
    job->proxy_password = to_utf8(h->proxy_password);
    job->useragent = to_utf8(h->useragent);
    return job;
}

// The local file of get_file, test_file and put_file, with its time.
static void http_job_set_file(http_job *job, const wstring *file)
{
    job->file = to_utf8(file);
    struct stat st;
    if (!job->file.empty() && stat(job->file.c_str(), &st) == 0) job->local_time = int64_t(st.st_mtime);
}

// Runs the job on a worker when allowed and the object has an on_complete
// handler, else here; the job is gone afterwards.
static int32_t http_start(http_job *job, bool may_use_worker)
{
    if (may_use_worker && event_find_handler(EVENT_ON_COMPLETE, job->object)) {
        auto *h = reinterpret_cast<http_object *>(job->object);
        vm_string_unref(h->result);
        h->result = nullptr;
        job->worker = true;
        {
            std::lock_guard<std::mutex> hold(http_lock);
            job->next = http_jobs;
            http_jobs = job;
        }
        http_running++;
        if (thread_create(http_worker, job, 0)) return 0;
        // No thread: the transfer runs here, its result stored the worker's way.
        http_worker(job);
        return 0;
    }
    int32_t answer = http_run(job);
    delete job;
    return answer;
}

static http_object *http_pop_self()
{
    return object_as<http_object>(vm_pop_object(), HTTP_TYPE_ID);
}

static void http_native_get()
{
    vm_string_arg url = vm_pop_string();
    http_object *h = http_pop_self();
    if (!h) return;
    vm_string_unref(h->result);
    h->result = nullptr;
    http_start(http_job_new(h, HTTP_GET, url), true);
}

static void http_native_post()
{
    vm_string_arg data = vm_pop_string();
    vm_string_arg url = vm_pop_string();
    http_object *h = http_pop_self();
    if (!h) return;
    vm_string_unref(h->result);
    h->result = nullptr;
    http_job *job = http_job_new(h, HTTP_POST, url);
    job->data = to_utf8(data);
    http_start(job, false);
}

static void http_native_get_file()
{
    vm_string_arg file = vm_pop_string();
    vm_string_arg url = vm_pop_string();
    http_object *h = http_pop_self();
    if (!h) return;
    http_job *job = http_job_new(h, HTTP_GET_FILE, url);
    http_job_set_file(job, file);
    http_start(job, true);
}

static void http_native_test_file()
{
    vm_string_arg file = vm_pop_string();
    vm_string_arg url = vm_pop_string();
    http_object *h = http_pop_self();
    int32_t answer = 0;
    if (h) {
        http_job *job = http_job_new(h, HTTP_TEST_FILE, url);
        http_job_set_file(job, file);
        answer = http_start(job, false);
    }
    vm_push_int32(answer);
}

static void http_native_get_length()
{
    vm_string_arg url = vm_pop_string();
    http_object *h = http_pop_self();
    vm_push_int32(h ? http_start(http_job_new(h, HTTP_GET_LENGTH, url), false) : 0);
}

static void http_native_put_file()
{
    vm_string_arg file = vm_pop_string();
    vm_string_arg url = vm_pop_string();
    http_object *h = http_pop_self();
    if (!h) return;
    http_job *job = http_job_new(h, HTTP_PUT_FILE, url);
    job->file = to_utf8(file);
    http_start(job, true);
}

void register_http_classes()
{
    const int32_t H = HTTP_TYPE_ID, S = TYPE_STRING, I = TYPE_INT32;
    register_class(H, int32_t(sizeof(http_object)), atom_intern_name("http"), nullptr);
    set_parent_class(H, TYPE_OBJECT);
    register_property("proxy", H, int32_t(offsetof(http_object, proxy)), S, nullptr, nullptr);
    register_property("proxy_port", H, int32_t(offsetof(http_object, proxy_port)), I, nullptr, 0);
    register_transient_property("result", H, int32_t(offsetof(http_object, result)), S, nullptr, nullptr);
    register_property("useragent", H, int32_t(offsetof(http_object, useragent)), S, nullptr, nullptr);
    register_property("proxy_user", H, int32_t(offsetof(http_object, proxy_user)), S, nullptr, nullptr);
    // A secret: never written out with the object's source.
    register_transient_property("proxy_password", H, int32_t(offsetof(http_object, proxy_password)), S,
                                nullptr, nullptr);

    register_method("get", http_native_get, 0, 2, H, S);
    register_method("post", http_native_post, 0, 3, H, S, S);
    register_method("get_file", http_native_get_file, 0, 3, H, S, S);
    register_method("test_file", http_native_test_file, 1, I, 3, H, S, S);
    register_method("get_length", http_native_get_length, 1, I, 2, H, S);
    register_method("put_file", http_native_put_file, 0, 3, H, S, S);
    object_add_destroy_hook_for(HTTP_TYPE_ID, http_released);
}
