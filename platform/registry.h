// A small persistent key/value store in place of the system registry:
// $XDG_CONFIG_HOME/tesmor/registry (default ~/.config/tesmor/registry).
// Every write rewrites the whole file atomically (temporary file, fsync,
// rename), so a crash leaves either the old or the new content.
#pragma once
#include <string>

// Reads the text stored under key/name; false when missing.
bool registry_get(const std::string &key, const std::string &name, std::string &value);
// Stores the text; false when the store cannot be written.
bool registry_set(const std::string &key, const std::string &name, const std::string &value);
// Path of the store file (for tests and diagnostics).
std::string registry_path();
