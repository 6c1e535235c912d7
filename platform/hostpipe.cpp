// The host pipe over AF_UNIX/SOCK_SEQPACKET. The folder is checked through
// a descriptor opened without following links, so the checks and the mode
// fix apply to the folder itself and not to whatever a name points at.
#include "platform/hostpipe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

int hostpipe_listener = -1;
std::string hostpipe_bound; // the socket file this process made

const char HOSTPIPE_FOLDER[] = "tesmor";

std::string hostpipe_folder()
{
    // A value that is unset or does not start with '/' gives "", which hostpipe_path passes on as
    // no pipe, so the socket cannot land relative to the working directory.
    const char *base = getenv("XDG_RUNTIME_DIR");
    if (!base || base[0] != '/') return "";
    std::string folder = base;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/" + HOSTPIPE_FOLDER;
}

// The folder exists, is a real folder of this user and nobody else may
// enter it.
bool hostpipe_private_folder(const std::string &folder)
{
    // EEXIST is no failure here, since the folder outlasts the runtime that made it; what really
    // stands under the name is decided by the open and fstat that follow.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    // Bits of group and others are taken off and the owner's kept, so 0755 becomes 0700; if the
    // change is refused the folder does not count as private.
    if (ok && (st.st_mode & 077) != 0) ok = fchmod(fd, st.st_mode & 0700) == 0;
    close(fd);
    return ok;
}

bool hostpipe_address(const std::string &path, sockaddr_un *addr)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The >= keeps room for the terminating zero: with a 108-byte sun_path the longest path
    // accepted is 107 bytes.
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file nobody listens on any more.
bool hostpipe_is_stale(const sockaddr_un &addr)
{
    struct stat st;
    if (lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    // Only a refused connection shows that the file has no listener. Other errors, such as missing
    // permission, leave the answer false so that hostpipe_listen does not delete the file.
    bool stale =
        connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
    close(probe);
    return stale;
}

} // namespace

std::string hostpipe_path(const char *name)
{
    std::string folder = hostpipe_folder();
    // A '/' in the name would lead out of the checked folder into one whose owner and mode nobody
    // looked at.
    if (folder.empty() || !name || !*name || std::strchr(name, '/')) return "";
    std::string path = folder + "/" + name;
    return path.size() < sizeof(sockaddr_un{}.sun_path) ? path : "";
}

bool hostpipe_listen(const char *name)
{
    if (hostpipe_listener >= 0) return true;
    std::string path = hostpipe_path(name);
    sockaddr_un addr;
    // The address is tested first, so an empty or overlong path fails before any folder is made.
    if (!hostpipe_address(path, &addr) || !hostpipe_private_folder(hostpipe_folder())) return false;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int bound = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    // A socket file stays behind when its process dies, and bind then reports EADDRINUSE although
    // nobody listens. A stale file is removed and bind tried once more.
    if (bound != 0 && errno == EADDRINUSE && hostpipe_is_stale(addr) && unlink(addr.sun_path) == 0)
        bound = bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    if (bound != 0 || listen(fd, 4) != 0) {
        close(fd);
        return false;
    }
    hostpipe_listener = fd;
    hostpipe_bound = path;
    return true;
}

void hostpipe_close()
{
    // Without a listener nothing is unlinked, so a failed hostpipe_listen followed by this call
    // leaves another runtime's socket file in place.
    if (hostpipe_listener < 0) return;
    close(hostpipe_listener);
    hostpipe_listener = -1;
    unlink(hostpipe_bound.c_str());
    hostpipe_bound.clear();
}

bool hostpipe_is_listening()
{
    return hostpipe_listener >= 0;
}

bool hostpipe_pending()
{
    if (hostpipe_listener < 0) return false;
    pollfd p = {hostpipe_listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int hostpipe_accept()
{
    if (hostpipe_listener < 0) return -1;
    // SOCK_NONBLOCK is not passed on to the connection, which is why hostpipe_read waits with poll
    // and then receives with MSG_DONTWAIT.
    int fd = accept4(hostpipe_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    ucred peer{};
    socklen_t n = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &n) != 0 || n != sizeof peer ||
        peer.uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

int64_t hostpipe_read(int connection, void *buffer, size_t size, int32_t timeout_ms)
{
    if (connection < 0 || (!buffer && size)) return -1;
    pollfd p = {connection, POLLIN, 0};
    int ready;
    // poll takes a negative timeout as waiting forever, so it is turned into 0, a plain look.
    do ready = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    while (ready < 0 && errno == EINTR);
    if (ready != 1) return -1;
    ssize_t got;
    do got = recv(connection, buffer, size, MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : int64_t(got);
}

void hostpipe_disconnect(int connection)
{
    if (connection >= 0) close(connection);
}
