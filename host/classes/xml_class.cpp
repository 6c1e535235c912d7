// The xml and xmlnode classes: declarations only, with empty answers.
#include "host/classes/xml_class.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"

#include <cstddef>

namespace
{

// Writing `document` is accepted and has no further effect.
void xml_document_written(object_header *) {}

// Pops the xml object and pushes a fresh node without looking at `document`, so repeated calls
// never advance or reach an end.
void xml_native_read_node()
{
    // The argument must come off before the result goes on: the method is registered with one
    // parameter and one result.
    vm_pop_object();
    vm_push_object(object_create(XML_NODE_TYPE_ID));
}

void xml_native_read_all()
{
    vm_pop_object();
    // Element type and the 1 match the type_make_array(N, 1) that register_xml_classes declares as
    // the result.
    array_object *a = array_new(XML_NODE_TYPE_ID, 1);
    // If no array could be made, null is pushed instead, so the caller still finds one result on
    // the stack.
    vm_push_object(a ? &a->header : nullptr);
}

} // namespace

void register_xml_classes()
{
    const int32_t X = XML_TYPE_ID, N = XML_NODE_TYPE_ID;
    register_class(X, int32_t(sizeof(xml_object)), atom_intern_name("xml"), nullptr);
    set_parent_class(X, TYPE_OBJECT);
    register_property("document", X, int32_t(offsetof(xml_object, document)), TYPE_STRING,
                      xml_document_written, nullptr);
    // Script names for the XML_ enum values, registered below as uint8 constants of `xml`; the
    // numbers are thus visible to scripts.
    struct node_type {
        const char *name;
        uint8_t value;
    } types[] = {{"eof", XML_EOF},
                 {"element", XML_ELEMENT},
                 {"end_element", XML_END_ELEMENT},
                 {"cdata", XML_CDATA},
                 {"text", XML_TEXT}};
    for (const node_type &t : types) register_constant(t.name, X, TYPE_UINT8, t.value);

    // The second name is an alias: lookups by id find the first record.
    register_class(N, int32_t(sizeof(xml_node_object)), atom_intern_name("xmlnode"), nullptr);
    register_class(N, int32_t(sizeof(xml_node_object)), atom_intern_name("xml_node"), nullptr);
    set_parent_class(N, TYPE_OBJECT);
    register_property("type", N, int32_t(offsetof(xml_node_object, type)), TYPE_UINT8, nullptr, 0);
    register_property("attributes", N, int32_t(offsetof(xml_node_object, attributes)), TYPE_ARRAY, nullptr,
                      nullptr);
    register_property("value", N, int32_t(offsetof(xml_node_object, value)), TYPE_STRING, nullptr, nullptr);
    // Result N, one parameter of type X: this must agree with the single pop and single push in
    // the native function, or the stack goes out of step.
    register_method("read_node", xml_native_read_node, 1, N, 1, X);
    register_method("read_all", xml_native_read_all, 1, type_make_array(N, 1), 1, X);
}
