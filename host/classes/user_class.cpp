// The user class: plain stored fields, no behaviour of its own.
#include "host/classes/user_class.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"

#include <cstddef>

// Makes the class known first, then its parent, then its fields. Apart from `blocked`, the fields
// go through register_transient_property, and no field has a setter to run on a write.
void register_user_class()
{
    const int32_t U = USER_TYPE_ID;
    register_class(U, int32_t(sizeof(user_object)), atom_intern_name("user"), nullptr);
    set_parent_class(U, TYPE_OBJECT);
    register_transient_property("id", U, int32_t(offsetof(user_object, id)), TYPE_UINT64, nullptr, 0);
    // Each row pairs a script name with a member's offset. The loop registers every row as
    // TYPE_STRING, so a row may name nothing but a `wstring *` member.
    struct text_field {
        const char *name;
        size_t offset;
    } texts[] = {
        {"nickname", offsetof(user_object, nickname)}, {"name", offsetof(user_object, name)},
        {"email", offsetof(user_object, email)},       {"address", offsetof(user_object, address)},
        {"company", offsetof(user_object, company)},
    };
    for (const text_field &t : texts)
        register_transient_property(t.name, U, int32_t(t.offset), TYPE_STRING, nullptr, nullptr);
    register_transient_property("image", U, int32_t(offsetof(user_object, image)), USER_IMAGE_TYPE_ID,
                                nullptr, nullptr);
    // The one field registered as stored; it starts as false.
    register_property("blocked", U, int32_t(offsetof(user_object, blocked)), TYPE_BOOL, nullptr, false);
}
