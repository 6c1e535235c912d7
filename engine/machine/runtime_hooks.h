// What the runtime shell lends the floors below it: the system object's folders, version and default font.
// The system class installs them when it is registered; before that (and for members left null) every call
// answers nothing.
#pragma once
#include "engine/wstring.h"

#include <cstdint>
#include <string>

struct runtime_hooks {
    // The system properties `path_doc` and `path_personal`, or null.
    const wstring *(*document_folder)();
    const wstring *(*personal_folder)();
    // The system property `version`, or the build's version text when unset.
    std::string (*version_text)();
    // The system property `default_font`, or null.
    const wstring *(*default_font)();
};
void runtime_set_hooks(const runtime_hooks *hooks);

const wstring *runtime_document_folder();
const wstring *runtime_personal_folder();
// Empty without hooks.
std::string runtime_version_text();
// Null without hooks.
const wstring *runtime_default_font();
