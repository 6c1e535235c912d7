// A small HTTP server for tests on an ephemeral 127.0.0.1 port: it reads one
// request per connection (head and a Content-Length body), records it, lets
// the handler write the whole answer to the connection, then closes it.
// Stops when it goes out of scope.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// A worker thread takes connections one at a time, turns each into a request, keeps a copy of it
// and then hands the open descriptor to the test's handler. The constructor binds and learns the
// port before it starts that thread, so the address is known as soon as the object exists. The
// test thread and the worker share the list of requests, guarded by the mutex, and the atomic stop
// flag.
struct loopback_request {
    std::string method, target, body;
    std::map<std::string, std::string> headers; // names lower-cased
    // The header's value, or "(none)".
    std::string header(const char *name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? "(none)" : it->second;
    }
};

class loopback_http_server
{
  public:
    using handler = std::function<void(int fd, const loopback_request &)>;

    // The handler runs on the worker thread, so whatever it captures must outlive the server and
    // be fit for use from two threads.
    explicit loopback_http_server(handler h) : answer(std::move(h))
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, which lets the system pick a free one; getsockname then reads back
        // which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener, 16);
        socklen_t n = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        // Started last, because run() uses the listener at once.
        worker = std::thread([this] { run(); });
    }
    // The join waits for a request in progress to finish, and the listener is closed only after it
    // because run() still polls it.
    ~loopback_http_server()
    {
        stop = true;
        worker.join();
        close(listener);
    }

    // The path is appended as it is, so it brings its own leading slash.
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    // Returns a copy. A request is recorded before it is answered, so a client that has its answer
    // finds its request here.
    std::vector<loopback_request> requests()
    {
        std::lock_guard<std::mutex> hold(lock);
        return seen;
    }

    static void send_all(int fd, const std::string &bytes)
    {
        for (size_t at = 0; at < bytes.size();) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the client into an error instead of a signal that ends the test
            // process.
            ssize_t w = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (w <= 0) return;
            at += size_t(w);
        }
    }

    int port = 0;

  private:
    void run()
    {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            // The 20 ms limit lets the loop look at the stop flag even when nobody connects.
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            loopback_request r;
            if (read_request(fd, &r)) {
                {
                    // The lock is released before the handler runs, so the handler may itself call
                    // requests().
                    std::lock_guard<std::mutex> hold(lock);
                    seen.push_back(r);
                }
                answer(fd, r);
            }
            close(fd);
        }
    }

    static bool read_some(int fd, std::string *text)
    {
        char chunk[4096];
        pollfd p{fd, POLLIN, 0};
        // Five seconds of silence count as a failure, as does a closed connection.
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        text->append(chunk, size_t(n));
        return true;
    }

    static bool read_request(int fd, loopback_request *r)
    {
        std::string text;
        size_t head_end;
        while ((head_end = text.find("\r\n\r\n")) == std::string::npos)
            if (text.size() > 65536 || !read_some(fd, &text)) return false;
        size_t line_end = text.find("\r\n");
        std::string first = text.substr(0, line_end);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the target "/a". A line
        // with fewer than two spaces is refused.
        size_t a = first.find(' '), b = first.rfind(' ');
        if (a == std::string::npos || b <= a) return false;
        r->method = first.substr(0, a);
        r->target = first.substr(a + 1, b - a - 1);
        for (size_t at = line_end + 2; at < head_end;) {
            size_t end = text.find("\r\n", at);
            std::string line = text.substr(at, end - at);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char &c : name) c = char(tolower(static_cast<unsigned char>(c)));
                size_t v = line.find_first_not_of(' ', colon + 1);
                // A repeated header keeps its last value.
                r->headers[name] = v == std::string::npos ? "" : line.substr(v);
            }
            at = end + 2;
        }
        auto length = r->headers.find("content-length");
        size_t want = length == r->headers.end() ? 0 : size_t(atol(length->second.c_str()));
        // Reads do not stop at the blank line, so the start of the body may already be in the
        // text.
        r->body = text.substr(head_end + 4);
        while (r->body.size() < want)
            if (!read_some(fd, &r->body)) return false;
        return true;
    }

    handler answer;
    int listener = -1;
    std::thread worker;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<loopback_request> seen;
};
