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

const char ACTIVEX_PIPE_NAME[] = "Tesmor_ActiveX_Interproc";

namespace
{

bool activex_tried_listening;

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
    int connection = hostpipe_accept();
    for (int32_t wait = 0; connection < 0 && wait < ACTIVEX_OPEN_WAITS; wait++) {
        os_sleep_ms(ACTIVEX_OPEN_WAIT_MS);
        connection = hostpipe_accept();
    }
    if (connection < 0) return;
    uint8_t message[ACTIVEX_MESSAGE_BYTES];
    int64_t n = hostpipe_read(connection, message, sizeof message, ACTIVEX_OPEN_WAITS * ACTIVEX_OPEN_WAIT_MS);
    if (n > 0) activex_eval_bytes(message, n);
    hostpipe_disconnect(connection);
}

void activex_pipe_poll()
{
    if (!activex_tried_listening) {
        activex_tried_listening = true;
        hostpipe_listen(ACTIVEX_PIPE_NAME);
    }
    if (hostpipe_pending()) activex_eval_from_pipe();
}

void activex_pipe_close()
{
    hostpipe_close();
    activex_tried_listening = false;
}
