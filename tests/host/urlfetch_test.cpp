// URL streams, the time queries, downloads and URL sources of archives,
// against a small HTTP server that the test runs on 127.0.0.1.
#include "host/urlfetch.h"

#include "engine/buffer.h"
#include "engine/library/datetime.h"
#include "formats/archive.h"
#include "host/resource.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/loopback_http.h"
#include "support/test_files.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const char *const LAST_MODIFIED = "Wed, 01 Jan 2020 00:00:00 GMT";
const int64_t LAST_MODIFIED_SECONDS = 1577836800;
const std::string APP_BODY = "debug(\"fetched app\")\nsystem.quit()\n";

using http_request = loopback_request;

struct http_reply {
    int code = 200;
    std::vector<std::string> headers;
    std::string body;
    int pieces = 1;       // the body goes out in this many writes, with pauses between
    size_t announced = 0; // a Content-Length larger than the body: the connection is cut
};

// Canned answers by path on a loopback server; stops when the fixture ends.
class http_server
{
    loopback_http_server server{[](int fd, const http_request &r) { send_reply(fd, r, answer(r)); }};

  public:
    const int port = server.port;
    std::string url(const std::string &path) const { return server.url(path); }
    std::vector<http_request> requests() { return server.requests(); }

  private:
    static http_reply answer(const http_request &request)
    {
        std::string path = request.target;
        http_reply r;
        auto since = request.headers.find("if-modified-since");
        if (path == "/app.t" || path == "/pub/images/a.png" || path == "/pub2/a%20b.png") {
            r.headers.push_back(std::string("Last-Modified: ") + LAST_MODIFIED);
            if (since != request.headers.end() &&
                curl_getdate(since->second.c_str(), nullptr) >= LAST_MODIFIED_SECONDS)
                r.code = 304;
            else
                r.body = path == "/app.t" ? APP_BODY : "picture " + path;
        } else if (path == "/missing" || path == "/pub/images/gone.png") {
            r.code = 404;
            r.body = "no such page";
        } else if (path == "/forbidden") {
            r.code = 403;
            r.body = "go away";
        } else if (path == "/error") {
            r.code = 500;
            r.body = "server broke";
        } else if (path == "/moved") {
            r.code = 302;
            r.headers.push_back("Location: /app.t");
        } else if (path == "/to-file") {
            r.code = 302;
            r.headers.push_back("Location: file:///etc/hostname");
        } else if (path == "/to-ftp") {
            r.code = 302;
            r.headers.push_back("Location: ftp://127.0.0.1:1/x");
        } else if (path == "/slow") {
            r.body = std::string(5000, 's');
            r.pieces = 5;
        } else if (path == "/cut") {
            r.body = "0123456789";
            r.announced = 1000;
        } else if (path == "/big") {
            r.body = std::string(3000, 'b');
        } else if (path == "/empty") {
        } else if (path == "http://example.invalid/via-proxy") {
            if (request.headers.count("proxy-authorization")) {
                r.body = "proxied";
            } else {
                r.code = 407;
                r.headers.push_back("Proxy-Authenticate: Basic realm=\"test\"");
            }
        } else {
            r.code = 404;
        }
        return r;
    }

    static void send_all(int fd, const std::string &bytes) { loopback_http_server::send_all(fd, bytes); }

    static void send_reply(int fd, const http_request &request, const http_reply &r)
    {
        std::string head = "HTTP/1.1 " + std::to_string(r.code) + " Canned\r\nConnection: close\r\n";
        for (const std::string &h : r.headers) head += h + "\r\n";
        if (r.code != 304)
            head += "Content-Length: " + std::to_string(r.announced ? r.announced : r.body.size()) + "\r\n";
        send_all(fd, head + "\r\n");
        if (request.method == "HEAD" || r.code == 304) return;
        size_t piece = (r.body.size() + size_t(r.pieces) - 1) / size_t(r.pieces > 0 ? r.pieces : 1);
        for (size_t at = 0; at < r.body.size(); at += piece) {
            if (at > 0) usleep(20000);
            send_all(fd, r.body.substr(at, piece));
        }
    }
};

void clear_proxy_environment()
{
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ftp_proxy",
                             "FTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        unsetenv(name);
}

// The whole body, or what arrived before the failure, and url_fclose's result.
struct fetched {
    bool opened = false;
    std::string body;
    int closed = 0;
    int64_t time = -7;
};

fetched fetch(const std::string &url, size_t piece = 1000)
{
    fetched f;
    url_stream *s = url_fopen(url.c_str());
    f.opened = s != nullptr;
    if (!s) return f;
    std::vector<char> block(piece);
    while (!url_feof(s)) {
        size_t n = url_fread(block.data(), 1, piece, s);
        f.body.append(block.data(), n);
    }
    f.closed = url_fclose(s, &f.time);
    return f;
}

class UrlFetch : public testing::Test
{
  protected:
    void SetUp() override { clear_proxy_environment(); }
    http_server server;
};

TEST_F(UrlFetch, StreamDeliversTheBodyAndTheRemoteFileTime)
{
    fetched f = fetch(server.url("/app.t"));
    ASSERT_TRUE(f.opened);
    EXPECT_EQ(f.body, APP_BODY);
    EXPECT_EQ(f.closed, 0);
    EXPECT_EQ(f.time, time64_to_datetime(LAST_MODIFIED_SECONDS));
}

TEST_F(UrlFetch, RedirectionsAndSlowBodiesArriveWhole)
{
    fetched moved = fetch(server.url("/moved"));
    EXPECT_EQ(moved.body, APP_BODY);
    EXPECT_EQ(moved.closed, 0);

    fetched slow = fetch(server.url("/slow"), 8192);
    EXPECT_EQ(slow.body, std::string(5000, 's'));
    EXPECT_EQ(slow.closed, 0);

    fetched empty = fetch(server.url("/empty"));
    EXPECT_TRUE(empty.opened);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(empty.closed, 0);
}

// Error pages, cut bodies, other protocols and redirections to them never
// pass for content.
TEST_F(UrlFetch, FailuresAreNeverContent)
{
    const char *const paths[] = {"/missing", "/forbidden", "/error", "/cut", "/to-file", "/to-ftp"};
    for (const char *path : paths) {
        fetched f = fetch(server.url(path));
        if (!f.opened) continue;
        EXPECT_EQ(f.closed, -1) << path;
        if (strcmp(path, "/cut") != 0) {
            EXPECT_EQ(f.body, "") << path;
        }
    }
    for (const char *url : {"file:///etc/hostname", "dict://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
        fetched f = fetch(url);
        EXPECT_TRUE(!f.opened || f.closed == -1) << url;
        EXPECT_EQ(f.body, "") << url;
    }
    EXPECT_EQ(url_fopen(nullptr), nullptr);
}

// 3000 bytes buffered and the transfer over: a read of 8192 answers 3000,
// the next 0, and the stream is at its end.
TEST_F(UrlFetch, ReadBeyondTheBufferedBytesAnswersWhatIsThere)
{
    url_stream *s = url_fopen(server.url("/big").c_str());
    ASSERT_NE(s, nullptr);
    std::vector<char> block(8192);
    EXPECT_EQ(url_fread(block.data(), 1, 8192, s), 3000u);
    EXPECT_EQ(url_fread(block.data(), 1, 8192, s), 0u);
    EXPECT_TRUE(url_feof(s));
    EXPECT_EQ(url_fclose(s, nullptr), 0);

    // Whole elements only; the remainder stays for the next read.
    s = url_fopen(server.url("/big").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(url_fread(block.data(), 7, 1000, s), 428u); // 2996 bytes
    EXPECT_EQ(url_fread(block.data(), 1, 100, s), 4u);
    EXPECT_EQ(url_fclose(s, nullptr), 0);
}

TEST_F(UrlFetch, RemoteTimeAndModifiedChecks)
{
    const int64_t remote = time64_to_datetime(LAST_MODIFIED_SECONDS);
    int64_t t = -1;
    EXPECT_TRUE(url_remote_time(server.url("/app.t").c_str(), &t));
    EXPECT_EQ(t, remote);
    for (const char *path : {"/missing", "/error", "/forbidden"}) {
        t = 5;
        EXPECT_FALSE(url_remote_time(server.url(path).c_str(), &t)) << path;
        EXPECT_EQ(t, 5) << path;
    }

    struct {
        const char *path;
        int64_t given;
        bool newer;
        int64_t after;
    } cases[] = {
        {"/app.t", remote, false, remote},        // the server answers 304
        {"/app.t", remote - 86400, true, remote}, // older copy: refreshed
        {"/app.t", -1, true, remote},             // no condition
        {"/missing", remote - 86400, false, remote - 86400},
        {"/error", remote - 86400, false, remote - 86400},
    };
    for (const auto &c : cases) {
        int64_t time = c.given;
        EXPECT_EQ(url_check_modified(server.url(c.path).c_str(), &time), c.newer) << c.path << " " << c.given;
        EXPECT_EQ(time, c.after) << c.path;
    }
    std::string wide_url = server.url("/app.t");
    std::u16string wide(wide_url.begin(), wide_url.end());
    int64_t time = remote;
    EXPECT_FALSE(url_check_modified_w(wide.c_str(), &time));
    // The HEAD requests carried the condition as an HTTP date.
    bool conditioned = false;
    for (const http_request &r : server.requests())
        if (r.method == "HEAD" && r.headers.count("if-modified-since"))
            conditioned = conditioned || curl_getdate(r.headers.at("if-modified-since").c_str(), nullptr) ==
                                             LAST_MODIFIED_SECONDS;
    EXPECT_TRUE(conditioned);
}

TEST_F(UrlFetch, ProxyComesFromTheEnvironmentAndIsLoggedWithoutPassword)
{
    testing::internal::CaptureStderr();
    fetched direct = fetch(server.url("/app.t"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(direct.body, APP_BODY);

    std::string proxy = "http://user:secret@127.0.0.1:" + std::to_string(server.port);
    setenv("http_proxy", proxy.c_str(), 1);
    testing::internal::CaptureStderr();
    fetched proxied = fetch("http://example.invalid/via-proxy");
    std::string log = testing::internal::GetCapturedStderr();
    clear_proxy_environment();
    EXPECT_EQ(proxied.body, "proxied");
    EXPECT_EQ(proxied.closed, 0);
    EXPECT_NE(log.find("Proxy = http://127.0.0.1:" + std::to_string(server.port) + "\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST(UrlForLog, UserAndPasswordAreRemoved)
{
    const char *const cases[][2] = {
        {"http://user:pw@host:81/a@b", "http://host:81/a@b"},
        {"https://host/path?q=a@b", "https://host/path?q=a@b"},
        {"ftp://anonymous@ftp.example/x", "ftp://ftp.example/x"},
        {"user:pw@proxy:3128", "proxy:3128"},
        {"http://a:b@c@host", "http://host"},
        {"http://host", "http://host"},
    };
    for (const auto &c : cases) EXPECT_EQ(url_for_log(c[0]), c[1]) << c[0];
}

std::string make_folder()
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/urlfetch-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

std::vector<std::string> folder_names(const std::string &folder)
{
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
}

TEST_F(UrlFetch, DownloadReplacesTheFileOnlyWhenComplete)
{
    std::string folder = make_folder();
    ASSERT_FALSE(folder.empty());
    std::string path = folder + "/app.t";
    ASSERT_EQ(url_download_file(server.url("/app.t").c_str(), path.c_str()), 0);
    EXPECT_EQ(read_file(path, ""), APP_BODY);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_mtime), LAST_MODIFIED_SECONDS);

    for (const char *bad : {"/error", "/cut", "/missing"}) {
        EXPECT_EQ(url_download_file(server.url(bad).c_str(), path.c_str()), -1) << bad;
        EXPECT_EQ(read_file(path, ""), APP_BODY) << bad;
    }
    EXPECT_EQ(url_download_file(server.url("/error").c_str(), (folder + "/new.t").c_str()), -1);
    EXPECT_EQ(folder_names(folder), std::vector<std::string>{"app.t"});
    unlink(path.c_str());
    rmdir(folder.c_str());
}

// An archive's URL sources: a source whose file answers 404 to the time
// query is passed over; names are sent percent-encoded.
TEST_F(UrlFetch, ArchiveEntriesComeFromUrlSources)
{
    resource_install();
    resource_set_paths(nullptr, nullptr);
    resource_set_cache_directory(nullptr);
    archive_context *archive = tsm_new(nullptr);
    tsm_add_source(archive, server.url("/nowhere").c_str());
    tsm_add_source(archive, server.url("/pub").c_str());
    tsm_add_source(archive, server.url("/pub2").c_str());

    int64_t time = 0;
    byte_buffer *data = tsm_fetch_from_sources(archive, "images/a.png", &time);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data->data), size_t(data->length)),
              "picture /pub/images/a.png");
    EXPECT_EQ(time, time64_to_datetime(LAST_MODIFIED_SECONDS));
    buffer_free(data);

    data = tsm_fetch_from_sources(archive, "a b.png", &time);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data->data), size_t(data->length)),
              "picture /pub2/a%20b.png");
    buffer_free(data);

    EXPECT_EQ(tsm_fetch_from_sources(archive, "images/gone.png", &time), nullptr);
    // Only HEAD requests reached the sources that did not have the file.
    for (const http_request &r : server.requests())
        if (r.target.rfind("/nowhere/", 0) == 0 || r.target == "/pub/images/gone.png") {
            EXPECT_EQ(r.method, "HEAD") << r.target;
        }
    tsm_free(archive);

    // Opening an archive by URL reads the document through the stream; an
    // error page is not a document.
    EXPECT_EQ(tsm_open(u"http://127.0.0.1:1/none.tsm"), nullptr);
    std::string error_url = server.url("/error");
    EXPECT_EQ(tsm_open(std::u16string(error_url.begin(), error_url.end()).c_str()), nullptr);
    resource_index_clear();
}

// ---- the start file given as a URL ----

// Runs tesmor headless from the folder; the test set-up names the binary.
int run_tesmor(const std::string &folder, const std::string &arguments, std::string *output)
{
    std::string log = folder + "/run-log.txt";
    std::string command = "cd '" + folder + "' && SDL_VIDEODRIVER=offscreen timeout 60 '" +
                          std::string(getenv("TESMOR_BINARY")) + "' " + arguments + " > '" + log + "' 2>&1";
    int status = system(command.c_str());
    *output = read_file(log, "");
    unlink(log.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// tesmor --cacheto DIR URL: the script is fetched into the folder and run;
// a copy as new as the remote file is not fetched again; a failed download
// leaves nothing in the folder.
TEST_F(UrlFetch, StartFileFromAUrlIsCachedAndRun)
{
    if (!getenv("TESMOR_BINARY")) GTEST_SKIP() << "TESMOR_BINARY is not set (run through ctest)";
    std::string folder = make_folder();
    ASSERT_FALSE(folder.empty());
    std::string cache = folder + "/cache";
    std::string output;
    EXPECT_EQ(run_tesmor(folder, "--cacheto '" + cache + "' " + server.url("/app.t"), &output), 0) << output;
    EXPECT_NE(output.find("fetched app\n"), std::string::npos) << output;
    EXPECT_EQ(read_file(cache + "/app.t", ""), APP_BODY);
    struct stat st;
    ASSERT_EQ(stat((cache + "/app.t").c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_mtime), LAST_MODIFIED_SECONDS);

    size_t before = server.requests().size();
    EXPECT_EQ(run_tesmor(folder, "--cacheto '" + cache + "' " + server.url("/app.t"), &output), 0) << output;
    EXPECT_NE(output.find("fetched app\n"), std::string::npos) << output;
    std::vector<http_request> seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "HEAD");
    EXPECT_EQ(seen.back().headers.count("if-modified-since"), 1u);

    std::string failed = folder + "/failed";
    EXPECT_NE(run_tesmor(folder, "--cacheto '" + failed + "' " + server.url("/error"), &output), 0) << output;
    EXPECT_EQ(output.find("server broke"), std::string::npos) << output;
    EXPECT_EQ(folder_names(failed), std::vector<std::string>{});
    std::string command = "rm -rf '" + folder + "'";
    EXPECT_EQ(system(command.c_str()), 0);
}

} // namespace
