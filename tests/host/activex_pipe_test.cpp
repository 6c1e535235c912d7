// The evaluation pipe: fragments run inside a running program (its globals
// visible, its machine state and code length unchanged), the message's
// byte rules, failures that change nothing, and the whole road from a
// client on the local socket.
#include "host/activex_pipe.h"

#include "app/classes.h"
#include "engine/machine/classes.h"
#include "engine/compiler/codegen.h"
#include "engine/compiler/compile.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/machine/object.h"
#include "engine/compiler/parser.h"
#include "engine/compiler/typepass.h"
#include "engine/machine/vm.h"
#include "engine/library/resource_reader.h"
#include "engine/wstring.h"
#include "platform/hostpipe.h"
#include "platform/os.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<std::string> messages;
void capture_message(const char *text)
{
    messages.push_back(text);
}

const char START[] = "int32 c = 1\nstring seen = \"\"\n";

bool serve_start(const char16_t *, byte_buffer *out, int64_t *)
{
    buffer_append(out, START, int32_t(sizeof START - 1));
    return true;
}

std::vector<uint8_t> utf16le(const std::u16string &text)
{
    std::vector<uint8_t> out;
    for (char16_t u : text) {
        out.push_back(uint8_t(u & 0xFF));
        out.push_back(uint8_t(u >> 8));
    }
    return out;
}

class ActivexPipe : public ::testing::Test
{
  protected:
    byte_buffer *program = nullptr;
    syntax_node *start = nullptr;

    static void SetUpTestSuite()
    {
        ASSERT_TRUE(compiler_init());
        register_all_classes();
        parser_mark_baseline();
    }

    void SetUp() override
    {
        messages.clear();
        set_error_message_handler(capture_message);
        resource_reader_set(serve_start);
        vm_reset();
        wstring *path = wstring_from_utf8("start.t");
        start = compile_file(path, COMPILE_START_FILE);
        wstring_free(path);
        ASSERT_NE(start, nullptr);
        ASSERT_TRUE(compile_check_types(start));
        program = buffer_new();
        ASSERT_TRUE(compile_generate_code(start, program));
        vm_run_main(program);
    }

    void TearDown() override
    {
        activex_pipe_close();
        vm_set_program_code(nullptr);
        vm_code_free(program);
        compile_release_tree(start);
        parser_reset_all(nullptr);
        resource_reader_set(nullptr);
        set_error_message_handler(nullptr);
    }

    // The debug channel's text while the bytes are evaluated.
    static std::string eval(const std::vector<uint8_t> &bytes)
    {
        testing::internal::CaptureStderr();
        activex_eval_bytes(bytes.data(), int64_t(bytes.size()));
        return testing::internal::GetCapturedStderr();
    }
    static std::string eval(const std::u16string &text) { return eval(utf16le(text)); }

    static std::string value_of_c() { return eval(u"debug(\"c=\" + c)"); }
};

TEST_F(ActivexPipe, FragmentsSeeAndChangeTheProgramsGlobals)
{
    int32_t length = program->length;
    uint64_t registers[VM_REGISTER_COUNT];
    std::memcpy(registers, vm_state.registers, sizeof registers);

    EXPECT_EQ(eval(u"c = c + 41\ndebug(\"now \" + c)\n"), "now 42\n");
    EXPECT_EQ(value_of_c(), "c=42\n");
    EXPECT_EQ(program->length, length);
    EXPECT_EQ(std::memcmp(registers, vm_state.registers, sizeof registers), 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(ActivexPipe, MessageBytesBecomeText)
{
    struct row {
        const char *what;
        std::vector<uint8_t> bytes;
        std::string c_after;
    } rows[] = {
        {"ten bytes: five characters and the added newline", utf16le(u"c = 7"), "c=7\n"},
        {"an odd last byte is dropped",
         [] {
             auto b = utf16le(u"c = 8");
             b.push_back('9');
             return b;
         }(),
         "c=8\n"},
        {"empty", {}, "c=1\n"},
        {"one byte", {'c'}, "c=1\n"},
        {"non-ASCII text", utf16le(u"seen = \"\u00e9\u4e2d\"\nc = seen.length()"), "c=2\n"},
    };
    for (const row &r : rows) {
        eval(u"c = 1");
        EXPECT_EQ(eval(r.bytes), "") << r.what;
        EXPECT_EQ(value_of_c(), r.c_after) << r.what;
    }
    // Beyond 2,048 bytes the text is cut: this assignment's digits are lost.
    std::u16string padded = u"c = 5" + std::u16string(1019, u' ') + u"12345";
    ASSERT_EQ(padded.size(), 1029u);
    eval(padded);
    EXPECT_EQ(value_of_c(), "c=5\n");
}

TEST_F(ActivexPipe, FailuresChangeNothing)
{
    int32_t length = program->length;
    struct row {
        const char16_t *text;
        const char *message;
    } rows[] = {
        {u"c = 99\nc = = 3", "ActiveX eval(2) : error: "},
        {u"c = 99\nno_such_method()", "ActiveX eval(2) : error: method 'no_such_method' not defined"},
    };
    for (const row &r : rows) {
        messages.clear();
        EXPECT_EQ(eval(std::u16string(r.text)), "");
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].rfind(r.message, 0), 0u) << messages[0];
        EXPECT_EQ(value_of_c(), "c=1\n");
        EXPECT_EQ(program->length, length);
    }
}

// A method the fragment declares stays callable, so its code stays; code
// that declares nothing is removed after it ran.
TEST_F(ActivexPipe, DeclaredMethodsKeepTheirCode)
{
    int32_t length = program->length;
    EXPECT_EQ(eval(u"method twice()\n  c = c * 2\n  debug(\"twice \" + c)\nend method\ntwice()"),
              "twice 2\n");
    int32_t kept = program->length;
    EXPECT_GT(kept, length);
    EXPECT_EQ(eval(u"twice()\ntwice()"), "twice 4\ntwice 8\n");
    EXPECT_EQ(program->length, kept);
}

class ActivexSocket : public ActivexPipe
{
  protected:
    std::string runtime;

    void SetUp() override
    {
        ActivexPipe::SetUp();
        char tmpl[] = "/tmp/activex_pipe_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        runtime = tmpl;
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }

    void TearDown() override
    {
        ActivexPipe::TearDown();
        std::string command = "rm -rf '" + runtime + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // A host that connects and says nothing (yet).
    static int connect_host()
    {
        std::string path = hostpipe_path(ACTIVEX_PIPE_NAME);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0) << path;
        return fd;
    }

    static void say(int fd, const std::u16string &text)
    {
        std::vector<uint8_t> bytes = utf16le(text);
        EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }

    // A host: connects and sends the text as one message.
    static int send_text(const std::u16string &text)
    {
        int fd = connect_host();
        say(fd, text);
        return fd;
    }

    // True once the runtime has closed its end of the host's connection.
    static bool let_go(int fd)
    {
        char byte;
        return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }

    static std::string poll_once()
    {
        testing::internal::CaptureStderr();
        activex_pipe_poll();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(ActivexSocket, HostTextIsEvaluatedFromTheMainLoop)
{
    EXPECT_EQ(poll_once(), ""); // starts listening; nobody has connected
    int host = send_text(u"c = 3\ndebug(\"from the host \" + c)");
    EXPECT_EQ(poll_once(), "from the host 3\n");
    EXPECT_EQ(poll_once(), ""); // one message, one evaluation
    close(host);

    // A host that connects and closes without sending: nothing runs.
    host = send_text(u"");
    close(host);
    EXPECT_EQ(poll_once(), "");
    EXPECT_EQ(value_of_c(), "c=3\n");
}

// Hosts that connect and stay silent are held while the passes go on:
// one that speaks after them is served on the same pass, a silent one that
// speaks later is served then, and one that closes is dropped.
TEST_F(ActivexSocket, SilentHostsNeverHoldUpThePass)
{
    EXPECT_EQ(poll_once(), "");
    int silent = connect_host();
    int speaker = send_text(u"debug(\"spoken \" + c)");
    EXPECT_EQ(poll_once(), "spoken 1\n");
    EXPECT_EQ(activex_hosts_waiting(), 1);
    EXPECT_TRUE(let_go(speaker));
    for (int pass = 0; pass < 5; pass++) EXPECT_EQ(poll_once(), "");
    EXPECT_EQ(activex_hosts_waiting(), 1);
    EXPECT_FALSE(let_go(silent));
    say(silent, u"c = 7\ndebug(\"late \" + c)");
    EXPECT_EQ(poll_once(), "late 7\n");
    EXPECT_EQ(activex_hosts_waiting(), 0);
    EXPECT_TRUE(let_go(silent));
    close(silent);
    close(speaker);

    int closing = connect_host();
    EXPECT_EQ(poll_once(), "");
    EXPECT_EQ(activex_hosts_waiting(), 1);
    close(closing);
    EXPECT_EQ(poll_once(), "");
    EXPECT_EQ(activex_hosts_waiting(), 0);

    // More silent hosts than are held: the oldest make room for a host
    // that speaks after the crowd, which is served on that pass.
    std::vector<int> crowd;
    for (int i = 0; i < ACTIVEX_HOSTS_HELD; i++) crowd.push_back(connect_host());
    EXPECT_EQ(poll_once(), "");
    EXPECT_EQ(activex_hosts_waiting(), ACTIVEX_HOSTS_HELD);
    crowd.push_back(connect_host());
    speaker = send_text(u"debug(\"after the crowd\")");
    EXPECT_EQ(poll_once(), "after the crowd\n");
    EXPECT_EQ(activex_hosts_waiting(), ACTIVEX_HOSTS_HELD - 1);
    EXPECT_TRUE(let_go(crowd[0]));
    EXPECT_TRUE(let_go(crowd[1]));
    EXPECT_FALSE(let_go(crowd[2]));
    for (int fd : crowd) close(fd);
    close(speaker);
    EXPECT_EQ(poll_once(), "");
    EXPECT_EQ(activex_hosts_waiting(), 0);
}

// A host that never speaks is let go after its wait; the passes run on
// meanwhile, many of them.
TEST_F(ActivexSocket, ASilentHostIsLetGoWhileThePassesRunOn)
{
    EXPECT_EQ(poll_once(), "");
    int silent = connect_host();
    int passes = 0;
    do {
        EXPECT_EQ(poll_once(), "");
        passes++;
        os_sleep_ms(10);
    } while (activex_hosts_waiting() > 0 && passes < 10000);
    EXPECT_TRUE(let_go(silent));
    EXPECT_GT(passes, 1);
    close(silent);
    EXPECT_EQ(value_of_c(), "c=1\n");
}

TEST_F(ActivexSocket, WithoutAHostNothingRuns)
{
    ASSERT_TRUE(hostpipe_listen(ACTIVEX_PIPE_NAME));
    testing::internal::CaptureStderr();
    activex_eval_from_pipe(); // returns at once
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(value_of_c(), "c=1\n");
}

} // namespace
