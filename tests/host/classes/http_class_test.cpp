// The http class through its natives against a small HTTP server that the
// test runs on 127.0.0.1: synchronous transfers (objects without an
// on_complete handler) and worker transfers whose events are dispatched
// to recording handlers.
#include "host/classes/http_class.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm.h"
#include "platform/os_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "support/loopback_http.h"
#include "support/vm_asm.h"
#include "support/test_files.h"

namespace
{

const char *const MODIFIED_TEXT = "Sat, 01 Feb 2020 10:00:00 GMT";
const int64_t MODIFIED_SECONDS = 1580551200;

using request = loopback_request;

// Answers each connection with what the responder gives for its request
// (the whole answer text).
class loopback_server
{
  public:
    using responder = std::function<std::string(const request &)>;

    explicit loopback_server(responder r)
        : server([r](int fd, const request &q) { loopback_http_server::send_all(fd, r(q)); })
    {
    }
    std::string url(const std::string &path) const { return server.url(path); }
    std::vector<request> seen() { return server.requests(); }

  private:
    loopback_http_server server;

  public:
    const int port = server.port;
};

std::string answer(int code, const std::string &body, const std::vector<std::string> &headers = {})
{
    std::string text = "HTTP/1.1 " + std::to_string(code) + " Answer\r\nConnection: close\r\n";
    for (const std::string &h : headers) text += h + "\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers by path: /text, /binary, /code/N, /file (with a file time and
// If-Modified-Since), /length, /echo (the request body back), /redirect-file.
std::string standard_answer(const request &r)
{
    const std::string &t = r.target;
    if (t == "/text") return answer(200, "h\xC3\xA9llo", {"Content-Type: text/plain; charset=utf-8"});
    if (t == "/binary")
        return answer(200, std::string("\x00\xFF\x01", 3), {"Content-Type: application/octet-stream"});
    if (t.rfind("/code/", 0) == 0)
        return answer(atoi(t.c_str() + 6), "error page", {"Content-Type: text/html"});
    if (t == "/file") {
        if (r.headers.count("if-modified-since"))
            return "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n";
        return answer(200, "remote content", {std::string("Last-Modified: ") + MODIFIED_TEXT});
    }
    if (t == "/length") return answer(200, std::string(1234, 'x'));
    if (t == "/echo") return answer(200, r.method + " " + r.header("content-type") + " " + r.body);
    if (t == "/redirect-file")
        return "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n";
    return answer(404, "missing");
}

int64_t mtime_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
}

void remove_tree(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::vector<std::string> folder_names(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

wstring *script_string(const std::string &s)
{
    wstring *w = wstring_from_utf8(s.c_str());
    w->refcount = 1;
    return w;
}

std::string text_of(const wstring *s)
{
    return s ? std::string(wstring_to_utf8(s)) : "(null)";
}

std::string bytes_of(const wstring *s)
{
    return s ? std::string(reinterpret_cast<const char *>(s->data), size_t(s->length)) : "(null)";
}

// ---- recording handlers for worker transfers ----

struct event_seen {
    int32_t event;
    object_header *target;
    std::string text; // on_error
};
std::vector<event_seen> events_seen;

template <int32_t EVENT>
void record_event()
{
    uint64_t sp = vm_state.registers[VM_R_SP] + 4; // past the return position
    event_seen e{EVENT, nullptr, ""};
    auto read_pointer = [](uint64_t at) {
        void *p;
        memcpy(&p, reinterpret_cast<const void *>(uintptr_t(at)), sizeof p);
        return p;
    };
    if (EVENT == EVENT_ON_ERROR) {
        e.text = text_of(static_cast<wstring *>(read_pointer(sp)));
        e.target = static_cast<object_header *>(read_pointer(sp + 8));
    } else if (EVENT == EVENT_ON_PROGRESS) {
        e.target = static_cast<object_header *>(read_pointer(sp + 8));
    } else {
        e.target = static_cast<object_header *>(read_pointer(sp));
    }
    events_seen.push_back(e);
}

byte_buffer *program_code;

syntax_node *handler(native_function native)
{
    return vm_asm_native_handler(program_code, native);
}

// Objects of the first script class have on_complete, on_error and
// on_progress handlers, those of the second only on_error; plain http
// objects have none.
class_record *watched_class;
class_record *errors_class;

struct http_class_test : testing::Test {
    static void SetUpTestSuite()
    {
        events_init();
        register_all_classes();
        program_code = buffer_new();
        vm_set_program_code(program_code);
        watched_class = class_new_dynamic(atom_intern_name("http_watched"));
        set_parent_class(watched_class->type_id, HTTP_TYPE_ID);
        event_handler_list_add(event_row_of(EVENT_ON_COMPLETE), handler(record_event<EVENT_ON_COMPLETE>),
                               watched_class->type_id);
        event_handler_list_add(event_row_of(EVENT_ON_ERROR), handler(record_event<EVENT_ON_ERROR>),
                               watched_class->type_id);
        event_handler_list_add(event_row_of(EVENT_ON_PROGRESS), handler(record_event<EVENT_ON_PROGRESS>),
                               watched_class->type_id);
        errors_class = class_new_dynamic(atom_intern_name("http_errors_only"));
        set_parent_class(errors_class->type_id, HTTP_TYPE_ID);
        event_handler_list_add(event_row_of(EVENT_ON_ERROR), handler(record_event<EVENT_ON_ERROR>),
                               errors_class->type_id);
        vm_state.program_started = true;
    }

    loopback_server server{standard_answer};
    std::string dir;
    std::vector<http_object *> made;

    void SetUp() override
    {
        std::string base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        std::string templ = base + "/http_class_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        for (const char *name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
            unsetenv(name);
        vm_reset();
        events_seen.clear();
    }
    void TearDown() override
    {
        wait_for_workers();
        events_dispatch();
        for (http_object *h : made) {
            for (wstring **s : {&h->proxy, &h->result, &h->useragent, &h->proxy_user, &h->proxy_password}) {
                vm_string_unref(*s);
                *s = nullptr;
            }
            object_free(&h->header);
        }
        remove_tree(dir);
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

    http_object *make(bool watched = false, class_record *cls = nullptr)
    {
        int32_t type = cls ? cls->type_id : watched ? watched_class->type_id : HTTP_TYPE_ID;
        auto *h = reinterpret_cast<http_object *>(object_create(type));
        EXPECT_NE(h, nullptr);
        if (h) made.push_back(h);
        return h;
    }
    static void set(wstring **field, const std::string &text)
    {
        vm_string_unref(*field);
        *field = script_string(text);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }

    // Calls the method with string arguments; its int32 result, or 0 when it has none.
    static int32_t call(http_object *h, const char *method, const std::vector<std::string> &args)
    {
        method_descriptor *m = find_method(atom_intern_name(method), HTTP_TYPE_ID);
        EXPECT_NE(m, nullptr) << method;
        if (!m) return 0;
        vm_push_object(&h->header);
        for (const std::string &a : args) vm_push_string(script_string(a));
        m->native();
        int32_t result = m->result_count ? vm_pop_int32() : 0;
        EXPECT_EQ(vm_state.registers[VM_R_SP], vm_stack_top()) << method;
        return result;
    }
    // The same with the debug channel's text.
    static std::string logged(http_object *h, const char *method, const std::vector<std::string> &args,
                              int32_t *result = nullptr)
    {
        testing::internal::CaptureStderr();
        int32_t r = call(h, method, args);
        if (result) *result = r;
        return testing::internal::GetCapturedStderr();
    }
    // Waits for the workers, then takes what they handed to the main thread.
    static void wait_for_workers()
    {
        while (http_transfers_running() > 0) sleep_ms(5);
        http_deliver_results();
    }
};

} // namespace

TEST_F(http_class_test, registration_keeps_the_body_and_the_proxy_password_out_of_saved_source)
{
    struct row {
        const char *name;
        int32_t type;
        bool transient;
    } rows[] = {{"proxy", TYPE_STRING, false},      {"proxy_port", TYPE_INT32, false},
                {"result", TYPE_STRING, true},      {"useragent", TYPE_STRING, false},
                {"proxy_user", TYPE_STRING, false}, {"proxy_password", TYPE_STRING, true}};
    for (const row &r : rows) {
        property_descriptor *p = find_property(atom_intern_name(r.name), HTTP_TYPE_ID);
        ASSERT_NE(p, nullptr) << r.name;
        EXPECT_EQ(p->value_type, r.type) << r.name;
        EXPECT_EQ((p->flags & PROPERTY_TRANSIENT) != 0, r.transient) << r.name;
    }
    class_record *c = find_class(HTTP_TYPE_ID);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent->type_id, TYPE_OBJECT);
}

TEST_F(http_class_test, get_converts_text_bodies_and_keeps_other_bodies_as_bytes)
{
    http_object *h = make();
    set(&h->result, "old");
    std::string log = logged(h, "get", {server.url("/text")});
    EXPECT_EQ(log, "content_type = \"text/plain; charset=utf-8\" 6\n");
    EXPECT_EQ(text_of(h->result), "h\xC3\xA9llo");
    EXPECT_EQ(wstring_length(h->result), 5);

    log = logged(h, "get", {server.url("/binary")});
    EXPECT_EQ(log, "content_type = \"application/octet-stream\" 3\n");
    EXPECT_EQ(bytes_of(h->result), std::string("\x00\xFF\x01", 3));
}

TEST_F(http_class_test, failed_answers_leave_no_result)
{
    struct row {
        std::string path;
        const char *method;
    } rows[] = {
        {"/code/404", "get"}, {"/code/414", "get"},        {"/code/500", "get"},
        {"/code/407", "get"}, {"/code/403", "get_length"}, {"/code/407", "get_length"},
    };
    http_object *h = make();
    for (const row &r : rows) {
        set(&h->result, "old");
        int32_t answer = -1;
        std::string log = logged(h, r.method, {server.url(r.path)}, &answer);
        EXPECT_EQ(h->result, nullptr) << r.method << " " << r.path;
        EXPECT_EQ(log, "") << r.method << " " << r.path;
        if (strcmp(r.method, "get_length") == 0) {
            EXPECT_EQ(answer, 0) << r.path;
        }
    }
    // Nothing listening: the transfer fails as a missing answer does.
    loopback_server *gone = new loopback_server(standard_answer);
    std::string dead = gone->url("/text");
    delete gone;
    set(&h->result, "old");
    EXPECT_EQ(logged(h, "get", {dead}), "");
    EXPECT_EQ(h->result, nullptr);
}

TEST_F(http_class_test, get_file_downloads_with_the_remote_time_and_checks_it_next_time)
{
    http_object *h = make();
    std::string target = at("deep/er/copy.txt");
    std::string log = logged(h, "get_file", {server.url("/file"), target});
    EXPECT_NE(log.find("info: URL " + server.url("/file") + " modified at "), std::string::npos) << log;
    EXPECT_EQ(read_file(target), "remote content");
    EXPECT_EQ(mtime_of(target), MODIFIED_SECONDS);
    EXPECT_EQ(folder_names(at("deep/er")), std::vector<std::string>{"copy.txt"}); // no temporary left
    EXPECT_EQ(server.seen().back().header("if-modified-since"), "(none)");

    // The local file now exists: its time is sent, the 304 leaves it alone.
    write_file(target, "local edit");
    struct utimbuf times = {MODIFIED_SECONDS, MODIFIED_SECONDS};
    utime(target.c_str(), &times);
    call(h, "get_file", {server.url("/file"), target});
    EXPECT_EQ(server.seen().back().header("if-modified-since"), MODIFIED_TEXT);
    EXPECT_EQ(read_file(target), "local edit");
}

TEST_F(http_class_test, get_file_never_turns_an_error_answer_into_the_file)
{
    http_object *h = make();
    std::string target = at("keep.txt");
    for (const char *path : {"/code/404", "/code/500", "/code/407", "/redirect-file"}) {
        write_file(target, "precious");
        set(&h->result, "old");
        call(h, "get_file", {server.url(path), target});
        EXPECT_EQ(read_file(target), "precious") << path;
        EXPECT_EQ(h->result, nullptr) << path;
        EXPECT_EQ(folder_names(dir), std::vector<std::string>{"keep.txt"}) << path;
    }
}

TEST_F(http_class_test, test_file_and_get_length_ask_without_a_body)
{
    http_object *h = make();
    std::string local = at("local.txt");
    int32_t answer = -1;
    std::string log = logged(h, "test_file", {server.url("/file"), local}, &answer);
    EXPECT_EQ(answer, 1); // no local file: newer
    EXPECT_NE(log.find("modified at"), std::string::npos);
    EXPECT_EQ(server.seen().back().method, "HEAD");

    write_file(local, "x");
    EXPECT_EQ(call(h, "test_file", {server.url("/file"), local}), 0); // 304
    EXPECT_NE(server.seen().back().header("if-modified-since"), "(none)");
    EXPECT_EQ(call(h, "test_file", {server.url("/code/404"), local}), 0);

    log = logged(h, "get_length", {server.url("/length")}, &answer);
    EXPECT_EQ(answer, 1234);
    EXPECT_EQ(log, "info: URL " + server.url("/length") + " size is 1234\n");
    EXPECT_EQ(server.seen().back().method, "HEAD");
}

TEST_F(http_class_test, post_and_put_file_send_their_bodies)
{
    http_object *h = make();
    call(h, "post", {server.url("/echo"), "name=caf\xC3\xA9&n=1"});
    request sent = server.seen().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, "name=caf\xC3\xA9&n=1");
    EXPECT_EQ(bytes_of(h->result), "POST application/x-www-form-urlencoded name=caf\xC3\xA9&n=1");

    std::string picture = std::string("\xFF\xD8\xFF\x00 picture", 12);
    write_file(at("up.jpg"), picture);
    std::string log = logged(h, "put_file", {server.url("/echo"), at("up.jpg")});
    sent = server.seen().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("content-type"), "image/jpeg");
    EXPECT_EQ(sent.body, picture);
    EXPECT_EQ(bytes_of(h->result), "POST image/jpeg " + picture);
    EXPECT_EQ(log.rfind("info: upload speed ", 0), 0u) << log;

    size_t before = server.seen().size();
    call(h, "put_file", {server.url("/echo"), at("missing.jpg")});
    call(h, "put_file", {server.url("/echo"), dir});
    EXPECT_EQ(server.seen().size(), before); // nothing to send, no transfer
}

TEST_F(http_class_test, options_set_the_user_agent_and_the_proxy_without_logging_secrets)
{
    // The server plays a proxy that wants credentials.
    loopback_server proxy([](const request &r) {
        if (!r.headers.count("proxy-authorization"))
            return answer(407, "who?", {"Proxy-Authenticate: Basic realm=\"test\""});
        return answer(200, r.target + " " + r.header("proxy-authorization") + " " + r.header("user-agent"),
                      {"Content-Type: text/plain"});
    });
    http_object *h = make();
    set(&h->useragent, "Tester/1.0");
    set(&h->proxy, "127.0.0.1");
    h->proxy_port = proxy.port;
    set(&h->proxy_user, "user");
    set(&h->proxy_password, "s3cret");
    std::string log = logged(h, "get", {"http://example.invalid/page"});
    EXPECT_EQ(text_of(h->result), "http://example.invalid/page Basic dXNlcjpzM2NyZXQ= Tester/1.0");
    EXPECT_EQ(log.find("s3cret"), std::string::npos);

    // Without the password the proxy refuses: the result is cleared.
    set(&h->proxy_password, "");
    set(&h->proxy_user, "");
    set(&h->result, "old");
    call(h, "get", {"http://example.invalid/page"});
    EXPECT_EQ(h->result, nullptr);

    // Without a proxy property the environment's proxy is taken, and logged
    // without its user:password part.
    set(&h->proxy, "");
    setenv("http_proxy", ("http://user:s3cret@127.0.0.1:" + std::to_string(proxy.port)).c_str(), 1);
    log = logged(h, "get", {"http://example.invalid/other"});
    unsetenv("http_proxy");
    EXPECT_EQ(text_of(h->result), "http://example.invalid/other Basic dXNlcjpzM2NyZXQ= Tester/1.0");
    EXPECT_NE(log.find("Proxy = http://127.0.0.1:" + std::to_string(proxy.port)), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);

    // URLs are logged without their credentials too.
    set(&h->useragent, "");
    log = logged(h, "get_length", {"http://who:s3cret@127.0.0.1:" + std::to_string(server.port) + "/length"});
    EXPECT_EQ(log, "info: URL " + server.url("/length") + " size is 1234\n");
    EXPECT_EQ(server.seen().back().header("user-agent"), "(none)");
}

TEST_F(http_class_test, only_the_allowed_protocols_are_fetched)
{
    http_object *h = make();
    write_file(at("secret.txt"), "local secret");
    for (const std::string &url :
         {"file://" + at("secret.txt"), std::string("dict://127.0.0.1:1/x"), std::string("")}) {
        set(&h->result, "old");
        call(h, "get", {url});
        EXPECT_EQ(h->result, nullptr) << url;
        call(h, "get_file", {url, at("copy.txt")});
        EXPECT_EQ(read_file(at("copy.txt")), "(missing)") << url;
    }
}

TEST_F(http_class_test, synchronous_failures_post_on_error_and_never_on_complete)
{
    http_object *h = make(false, errors_class);
    write_file(at("local.txt"), "x");
    struct row {
        const char *method;
        std::vector<std::string> args;
        std::string error;
        int32_t answer;
    } rows[] = {
        {"test_file", {server.url("/file"), at("local.txt")}, "304: HTTP error.", 0},
        {"test_file", {server.url("/code/407"), at("local.txt")}, "407: Proxy Authentication Required.", 0},
        {"get_length", {server.url("/code/404")}, "404: HTTP error.", 0},
        {"get", {server.url("/code/414")}, "Internal error. Invalid response from server.", 0},
        {"get_file", {server.url("/code/500"), at("got.txt")}, "500: HTTP error.", 0},
        {"put_file", {server.url("/echo"), at("missing.jpg")}, "File doesn't exist", 0},
        {"get", {server.url("/text")}, "", 0},
        {"get_length", {server.url("/length")}, "", 1234},
    };
    for (const row &r : rows) {
        events_seen.clear();
        EXPECT_EQ(call(h, r.method, r.args), r.answer) << r.method << " " << r.args[0];
        EXPECT_EQ(http_transfers_running(), 0);
        events_dispatch();
        std::vector<std::string> errors;
        for (const event_seen &e : events_seen)
            errors.push_back(e.event == EVENT_ON_ERROR ? e.text : "other event");
        EXPECT_EQ(errors, r.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.error})
            << r.method << " " << r.args[0];
    }
    EXPECT_EQ(text_of(h->result), "h\xC3\xA9llo"); // the get before ran here, at once
}

TEST_F(http_class_test, worker_transfers_report_through_events)
{
    http_object *h = make(true);
    set(&h->result, "old");
    call(h, "get", {server.url("/text")});
    EXPECT_EQ(h->result, nullptr); // cleared before the worker starts
    wait_for_workers();
    events_dispatch();
    ASSERT_FALSE(events_seen.empty());
    EXPECT_EQ(events_seen.back().event, EVENT_ON_COMPLETE);
    EXPECT_EQ(events_seen.back().target, &h->header);
    for (const event_seen &e : events_seen) EXPECT_NE(e.event, EVENT_ON_ERROR);
    EXPECT_EQ(text_of(h->result), "h\xC3\xA9llo");

    struct row {
        const char *method;
        std::string path;
        std::string error; // empty: on_complete
    } rows[] = {
        {"get", "/code/404", "Internal error. Invalid response from server."},
        {"get", "/code/407", "407: Proxy Authentication Required."},
        {"get_file", "/code/414", "414: HTTP error."},
        {"get_file", "/code/407", "407: Proxy Authentication Required."},
        {"get_file", "/file", ""},
        {"put_file", "/code/404", "404: HTTP error."},
        {"put_file", "/echo", ""},
    };
    write_file(at("up.jpg"), "jpeg");
    for (const row &r : rows) {
        events_seen.clear();
        std::vector<std::string> args = {server.url(r.path)};
        if (strcmp(r.method, "get") != 0)
            args.push_back(strcmp(r.method, "put_file") == 0 ? at("up.jpg") : at("got.txt"));
        call(h, r.method, args);
        wait_for_workers();
        events_dispatch();
        std::vector<std::string> outcome;
        for (const event_seen &e : events_seen)
            if (e.event != EVENT_ON_PROGRESS)
                outcome.push_back(e.event == EVENT_ON_ERROR ? e.text : "complete");
        EXPECT_EQ(outcome, std::vector<std::string>{r.error.empty() ? "complete" : r.error})
            << r.method << " " << r.path;
    }

    // An unchanged remote file: on_complete without an error, the file untouched.
    events_seen.clear();
    write_file(at("got.txt"), "mine");
    call(h, "get_file", {server.url("/file"), at("got.txt")});
    wait_for_workers();
    events_dispatch();
    ASSERT_EQ(events_seen.size() -
                  std::count_if(events_seen.begin(), events_seen.end(),
                                [](const event_seen &e) { return e.event == EVENT_ON_PROGRESS; }),
              1u);
    EXPECT_EQ(read_file(at("got.txt")), "mine");

    // A missing upload file is reported as such.
    events_seen.clear();
    call(h, "put_file", {server.url("/echo"), at("nothing.jpg")});
    wait_for_workers();
    events_dispatch();
    ASSERT_EQ(events_seen.size(), 1u);
    EXPECT_EQ(events_seen[0].text, "File doesn't exist");
}

TEST_F(http_class_test, progress_is_posted_while_a_worker_downloads)
{
    http_object *h = make(true);
    call(h, "get", {server.url("/length")});
    wait_for_workers();
    events_dispatch();
    bool progress = false;
    for (const event_seen &e : events_seen)
        if (e.event == EVENT_ON_PROGRESS) progress = e.target == &h->header;
    EXPECT_TRUE(progress);
    EXPECT_EQ(bytes_of(h->result), std::string(1234, 'x'));
}

TEST_F(http_class_test, an_object_released_during_its_transfer_is_left_alone)
{
    // The server holds its answer until the object is gone.
    std::atomic<bool> released{false};
    loopback_server slow([&](const request &) {
        while (!released) sleep_ms(2);
        return answer(200, "late", {"Content-Type: text/plain"});
    });
    auto *h = reinterpret_cast<http_object *>(object_create(watched_class->type_id));
    ASSERT_NE(h, nullptr);
    call(h, "get", {slow.url("/slow")});
    object_free(&h->header);
    released = true;
    wait_for_workers();
    events_dispatch();
    EXPECT_TRUE(events_seen.empty());
}
