// The evaluation pipe: a component that embeds the runtime can make a
// running application evaluate script text. The host connects to the host
// pipe "Tesmor_ActiveX_Interproc" (platform/hostpipe.h) and sends the text
// as UTF-16LE, at most 2,048 bytes in one message; the runtime compiles it
// as the fragment "ActiveX eval" in the program's scope, runs it once with
// the machine state saved around it and removes its code again. Nothing is
// reported back to the host. Main thread only, between frames.
//
// The main loop never waits for a host: a connected host is held (a few at
// a time) and its message taken on a later pass once it has come; one that
// stays silent for 1.1 s is let go.
#pragma once
#include <cstdint>

constexpr int32_t ACTIVEX_MESSAGE_BYTES = 2048;
constexpr int32_t ACTIVEX_MESSAGE_WAIT_MS = 1100; // a connected host's time to send its text
constexpr int32_t ACTIVEX_HOSTS_HELD = 4;         // hosts waited for at once; the oldest makes room
extern const char ACTIVEX_PIPE_NAME[];            // "Tesmor_ActiveX_Interproc"

// For the main loop's pass: listens on the pipe from the first call on
// (once: without a pipe it stays without), and evaluates what a host sent
// when one has connected.
void activex_pipe_poll();
// Stops listening (shut-down).
void activex_pipe_close();

// Takes the hosts that have connected, evaluates the message of each held
// host whose message has come, and lets go of hosts that closed or stayed
// silent too long. Never blocks; gives up silently on every failure.
void activex_eval_from_pipe();
// The number of hosts held while their message has not come.
int32_t activex_hosts_waiting();
// The evaluation step alone: n bytes of UTF-16LE text (an odd last byte is
// dropped); an empty text does nothing, a missing final newline is added.
void activex_eval_bytes(const uint8_t *bytes, int64_t n);
