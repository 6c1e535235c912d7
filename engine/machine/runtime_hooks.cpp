/*
 * Forwards each query through one shared table of callbacks, checking table and member at every
 * call.
 */
#include "engine/machine/runtime_hooks.h"

static const runtime_hooks *runtime_lent;

void runtime_set_hooks(const runtime_hooks *hooks)
{
    // Keeps the pointer, not a copy: the table must outlive its use; null restores the fallbacks.
    runtime_lent = hooks;
}

const wstring *runtime_document_folder()
{
    return runtime_lent && runtime_lent->document_folder ? runtime_lent->document_folder() : nullptr;
}

const wstring *runtime_personal_folder()
{
    return runtime_lent && runtime_lent->personal_folder ? runtime_lent->personal_folder() : nullptr;
}

std::string runtime_version_text()
{
    // Returned by value, so the fallback is an empty string, not null.
    return runtime_lent && runtime_lent->version_text ? runtime_lent->version_text() : std::string();
}

const wstring *runtime_default_font()
{
    return runtime_lent && runtime_lent->default_font ? runtime_lent->default_font() : nullptr;
}
