// The host pipe: how a component that embeds the runtime hands it script
// text. The runtime listens on a Unix sequenced-packet socket at
// $XDG_RUNTIME_DIR/tesmor/NAME (the folder made with mode 0700); a host
// connects, sends one message and may close. A waiting connection is the
// host's signal; each message keeps its bounds, as on a message pipe.
//
// Only peers running under the runtime's own user id are accepted: a
// connection from any other user is closed unread. Without XDG_RUNTIME_DIR
// (or with a folder that is not a private folder of this user) there is no
// pipe. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The socket path for the name, "" when XDG_RUNTIME_DIR is unset or not an
// absolute path, or the path does not fit a socket address.
std::string hostpipe_path(const char *name);

// Starts listening under the name. A socket file left by a runtime that
// ended is replaced; one that answers belongs to a running runtime and is
// left alone (false). False also when the folder cannot be made private.
// A second call while listening answers true.
bool hostpipe_listen(const char *name);
// Stops listening and removes the socket file.
void hostpipe_close();
bool hostpipe_is_listening();

// True when a host has connected and waits to be accepted (never blocks).
bool hostpipe_pending();
// Accepts one waiting connection from a peer of this user: its descriptor,
// or -1 when none waits (or the one that waited was refused and closed).
int hostpipe_accept();
// Reads one message of at most size bytes (the rest of a longer message is
// dropped), waiting up to timeout_ms for it: the byte count, 0 when the peer
// closed without sending, -1 on a failure or when nothing came in time.
int64_t hostpipe_read(int connection, void *buffer, size_t size, int32_t timeout_ms);
void hostpipe_disconnect(int connection);
