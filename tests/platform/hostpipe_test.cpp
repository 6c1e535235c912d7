// The host pipe with real clients on the local socket: where it lives, the
// folder's privacy, message bounds, stale and live socket files, and peers
// of another user.
#include "platform/hostpipe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Plays the clients of the host pipe over real Unix sockets and checks what the listening side
// does. A connection goes through hostpipe_listen, pending, accept, read and disconnect in that
// order, with hostpipe_close ending the listening. The listener is shared by the whole process, as
// no call but those on a connection takes a handle, so the fixture closes it after each test. The
// fixture also points XDG_RUNTIME_DIR at a new folder, which gives each test its own socket path.
const char NAME[] = "pipe_test";

// Returns a connected socket that the caller must close, or -1 when either the socket or the
// connection fails.
int connect_client(const std::string &path)
{
    // SOCK_SEQPACKET keeps message boundaries, which the bounds test depends on. A client of
    // another socket type could not connect to the same listener.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

class HostPipe : public ::testing::Test
{
  protected:
    std::string runtime;

    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/hostpipe_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runtime = tmpl;
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }

    void TearDown() override
    {
        // Runs before the folder is deleted, and also after tests that have closed the pipe
        // themselves, so a second close must do no harm.
        hostpipe_close();
        std::string command = "rm -rf '" + runtime + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    std::string folder() const { return runtime + "/tesmor"; }
    std::string path() const { return folder() + "/" + NAME; }

    // Answers 0 when nothing is at the path, which the tests use as "does not exist". lstat keeps
    // a link from being mistaken for what it points to.
    static mode_t mode_of(const std::string &p)
    {
        struct stat st {
        };
        return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(HostPipe, PathNeedsAnAbsoluteRuntimeFolderAndAPlainName)
{
    EXPECT_EQ(hostpipe_path(NAME), path());
    // Extra slashes at the end must not reach the path, or one folder would have two spellings.
    setenv("XDG_RUNTIME_DIR", (runtime + "//").c_str(), 1);
    EXPECT_EQ(hostpipe_path(NAME), path());
    struct row {
        const char *runtime_dir; // null: unset
        // The name of 120 characters is by itself longer than the 108 bytes Linux has for a socket
        // path.
        std::string name;
    } refused[] = {
        {nullptr, NAME},     {"relative/dir", NAME},
        {"", NAME},          {"/run/user/0", "a/b"},
        {"/run/user/0", ""}, {"/run/user/0", std::string(120, 'n')}, // beyond a socket address
    };
    for (const row &r : refused) {
        // The variable outlives a row, so each row sets or removes it anew. SetUp restores it for
        // the next test.
        if (r.runtime_dir)
            setenv("XDG_RUNTIME_DIR", r.runtime_dir, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(hostpipe_path(r.name.c_str()), "")
            << (r.runtime_dir ? r.runtime_dir : "(unset)") << " " << r.name;
        EXPECT_FALSE(hostpipe_listen(r.name.c_str()));
    }
}

TEST_F(HostPipe, MessagesArriveWholeAndBounded)
{
    ASSERT_TRUE(hostpipe_listen(NAME));
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_FALSE(hostpipe_pending());
    // Nobody has connected, so this must return at once instead of blocking.
    EXPECT_EQ(hostpipe_accept(), -1);

    int client = connect_client(path());
    ASSERT_GE(client, 0);
    EXPECT_TRUE(hostpipe_pending());
    int conn = hostpipe_accept();
    ASSERT_GE(conn, 0);
    char buf[16];
    // The read has three kinds of answer: a byte count for a message, 0 when the peer has closed,
    // and -1 when no message is there.
    EXPECT_EQ(hostpipe_read(conn, buf, sizeof buf, 0), -1); // nothing sent yet

    std::string first(40, 'a'), second = "second";
    ASSERT_EQ(send(client, first.data(), first.size(), 0), ssize_t(first.size()));
    // Both messages are queued before the first read. If the 24 bytes cut from the first one were
    // kept, the second read would return them instead of "second".
    ASSERT_EQ(send(client, second.data(), second.size(), 0), ssize_t(second.size()));
    EXPECT_EQ(hostpipe_read(conn, buf, sizeof buf, 1000), 16); // the rest of the first is dropped
    EXPECT_EQ(std::string(buf, 16), first.substr(0, 16));
    EXPECT_EQ(hostpipe_read(conn, buf, sizeof buf, 1000), 6);
    EXPECT_EQ(std::string(buf, 6), second);
    close(client);
    EXPECT_EQ(hostpipe_read(conn, buf, sizeof buf, 1000), 0); // closed without more
    hostpipe_disconnect(conn);

    hostpipe_close();
    EXPECT_FALSE(hostpipe_is_listening());
    EXPECT_EQ(mode_of(path()), 0u); // the socket file is gone
    EXPECT_FALSE(hostpipe_pending());
}

TEST_F(HostPipe, FolderMustBeAPrivateFolderOfThisUser)
{
    ASSERT_EQ(mkdir(folder().c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so chmod makes sure the folder really starts open to
    // everyone.
    chmod(folder().c_str(), 0777);
    ASSERT_TRUE(hostpipe_listen(NAME)); // ours: made private
    EXPECT_EQ(mode_of(folder()), 0700u);
    hostpipe_close();

    // rmdir takes only an empty folder, so it also shows that closing removed the socket file.
    ASSERT_EQ(rmdir(folder().c_str()), 0);
    std::string elsewhere = runtime + "/elsewhere";
    // Same owner and right mode, which leaves the link itself as the only reason to refuse.
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), folder().c_str()), 0);
    EXPECT_FALSE(hostpipe_listen(NAME)); // a link is not the folder

    if (geteuid() == 0) {
        ASSERT_EQ(unlink(folder().c_str()), 0);
        ASSERT_EQ(mkdir(folder().c_str(), 0700), 0);
        ASSERT_EQ(chown(folder().c_str(), 65534, 65534), 0);
        EXPECT_FALSE(hostpipe_listen(NAME)); // another user's folder
    }
}

TEST_F(HostPipe, StaleSocketsAreReplacedLiveOnesKept)
{
    ASSERT_TRUE(hostpipe_listen(NAME));
    // A second runtime finds the first one answering.
    int other = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_NE(bind(other, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    close(other);
    hostpipe_close();

    // A socket file whose listener has ended.
    int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    // Closing a Unix socket does not remove its file, so the path stays with nothing behind it.
    close(stale);
    ASSERT_NE(mode_of(path()), 0u);
    ASSERT_TRUE(hostpipe_listen(NAME));
    int client = connect_client(path());
    EXPECT_GE(client, 0);
    close(client);
    hostpipe_close();

    // One that answers.
    int live = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(bind(live, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    // A socket that is only bound refuses connections just like the stale one above; listen is
    // what makes it answer.
    ASSERT_EQ(listen(live, 1), 0);
    EXPECT_FALSE(hostpipe_listen(NAME));
    // The file must still be there, as it belongs to the other listener.
    EXPECT_NE(mode_of(path()), 0u);
    close(live);
}

TEST_F(HostPipe, PeersOfAnotherUserAreRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs a second user id";
    ASSERT_TRUE(hostpipe_listen(NAME));
    // Open the way for the other user, so only the peer check stands.
    chmod(runtime.c_str(), 0755);
    // Connecting needs search permission on each folder of the path and write permission on the
    // socket file.
    chmod(folder().c_str(), 0755);
    chmod(path().c_str(), 0777);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. The exit
        // codes 2, 3 and 4 tell which step of the child failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = connect_client(path());
        if (fd < 0) _exit(3);
        ssize_t sent = send(fd, "x", 1, 0);
        close(fd);
        _exit(sent == 1 ? 0 : 4);
    }
    int status = 0;
    // The child can finish before anything is accepted, because its connection waits in the
    // listener's queue, even after it has closed its end.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(hostpipe_pending());
    EXPECT_EQ(hostpipe_accept(), -1);
    EXPECT_FALSE(hostpipe_pending()); // refused and closed
}

} // namespace
