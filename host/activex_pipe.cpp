// The evaluation pipe's runtime side. The fragment's code is appended to the
// program's code buffer and cut off again after the run, unless the
// fragment left something that points into it (a method, a class, an
// object body, a timed block) or an eval inside it kept code: cutting that
// away would leave names bound to code that is gone.
#include "host/activex_pipe.h"

#include "engine/compiler/codegen.h"
#include "engine/compiler/compile.h"
#include "engine/compiler/typepass.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "platform/hostpipe.h"
#include "platform/os.h"

#include <cstddef>
#include <vector>

const char ACTIVEX_PIPE_NAME[] = "Tesmor_ActiveX_Interproc";

namespace
{

bool activex_tried_listening;

constexpr uint64_t ACTIVEX_MESSAGE_WAIT_NS = uint64_t(ACTIVEX_MESSAGE_WAIT_MS) * 1000000;

// A host that has connected and whose message has not come yet.
struct activex_host {
    int connection;
    uint64_t deadline_ns; // let go from then on
};
std::vector<activex_host> activex_hosts;

} // namespace

void activex_eval_bytes(const uint8_t *bytes, int64_t n)
{
    byte_buffer *program = vm_state.program;
    if (!bytes || n < 2 || !program) return;
    if (n > ACTIVEX_MESSAGE_BYTES) n = ACTIVEX_MESSAGE_BYTES;
    wstring *text = wstring_new();
    for (int64_t i = 0; text && i + 1 < n; i += 2)
        text = wstring_append_char(text, char16_t(bytes[i] | bytes[i + 1] << 8));
    int32_t length = wstring_length(text);
    if (!text || length == 0 || length != int32_t(n / 2)) {
        wstring_free(text);
        return;
    }
    if (wstring_chars(text)[length - 1] != u'\n') text = wstring_append_char(text, u'\n');
    syntax_node *root = text ? compile_string(text, "ActiveX eval") : nullptr;
    wstring_free(text);
    if (!root) return;
    compile_run_fragment(root, program);
}

void activex_eval_from_pipe()
{
    // Hosts that connected, at most a few per pass.
    for (int32_t taken = 0; taken < ACTIVEX_HOSTS_HELD && hostpipe_pending(); taken++) {
        int connection = hostpipe_accept();
        if (connection < 0) continue;
        if (activex_hosts.size() >= size_t(ACTIVEX_HOSTS_HELD)) {
            hostpipe_disconnect(activex_hosts.front().connection);
            activex_hosts.erase(activex_hosts.begin());
        }
        activex_hosts.push_back({connection, os_monotonic_ns() + ACTIVEX_MESSAGE_WAIT_NS});
    }
    // Each held host's message, when it has come. A host leaves the list
    // before its text runs, so a fragment that reaches this pass again
    // finds a consistent list.
    uint8_t message[ACTIVEX_MESSAGE_BYTES];
    const uint64_t now = os_monotonic_ns();
    for (size_t i = 0; i < activex_hosts.size();) {
        const activex_host host = activex_hosts[i];
        const int64_t n = hostpipe_read(host.connection, message, sizeof message, 0);
        if (n < 0 && now < host.deadline_ns) {
            i++;
            continue;
        }
        activex_hosts.erase(activex_hosts.begin() + std::ptrdiff_t(i));
        hostpipe_disconnect(host.connection);
        if (n > 0) activex_eval_bytes(message, n);
    }
}

int32_t activex_hosts_waiting()
{
    return int32_t(activex_hosts.size());
}

void activex_pipe_poll()
{
    if (!activex_tried_listening) {
        activex_tried_listening = true;
        hostpipe_listen(ACTIVEX_PIPE_NAME);
    }
    if (!activex_hosts.empty() || hostpipe_pending()) activex_eval_from_pipe();
}

void activex_pipe_close()
{
    for (const activex_host &host : activex_hosts) hostpipe_disconnect(host.connection);
    activex_hosts.clear();
    hostpipe_close();
    activex_tried_listening = false;
}
