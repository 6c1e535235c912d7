// The evaluation pipe: a component that embeds the runtime can make a
// running application evaluate script text. The host connects to the host
// pipe "Tesmor_ActiveX_Interproc" (platform/hostpipe.h) and sends the text
// as UTF-16LE, at most 2,048 bytes in one message; the runtime compiles it
// as the fragment "ActiveX eval" in the program's scope, runs it once with
// the machine state saved around it and removes its code again. Nothing is
// reported back to the host. Main thread only, between frames.
#pragma once
#include <cstdint>

constexpr int32_t ACTIVEX_MESSAGE_BYTES = 2048;
constexpr int32_t ACTIVEX_OPEN_WAITS = 11;    // waits for a connection ...
constexpr int32_t ACTIVEX_OPEN_WAIT_MS = 100; // ... of this long each
extern const char ACTIVEX_PIPE_NAME[];        // "Tesmor_ActiveX_Interproc"

// For the main loop's pass: listens on the pipe from the first call on
// (once: without a pipe it stays without), and evaluates what a host sent
// when one has connected.
void activex_pipe_poll();
// Stops listening (shut-down).
void activex_pipe_close();

// Takes the waiting host connection (waiting up to 11 x 100 ms for one),
// reads one message and evaluates it; gives up silently on every failure.
void activex_eval_from_pipe();
// The evaluation step alone: n bytes of UTF-16LE text (an odd last byte is
// dropped); an empty text does nothing, a missing final newline is added.
void activex_eval_bytes(const uint8_t *bytes, int64_t n);
