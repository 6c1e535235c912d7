/*
 * Reads mouse, touch and pen devices through the X Input extension and turns their events into
 * pi_event records. pi_open connects, checks for XInput 2 and asks for device change notices;
 * pi_register and pi_pen_register then select raw mouse events and pen events on the root window.
 * pi_poll drains the X queue and hands each event to the translator for its type, stopping at the
 * first that yields a record. The device lists and the display connection are shared by all of
 * these without a lock. Pens keep their last axis values and buttons between events, because an
 * event may carry just some of the axes.
 */
#include "platform/input.h"

#include "platform/lazy_lib.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace
{

Display *display = nullptr;
// Major opcode the server gave the extension; pi_poll compares it with a cookie's extension field
// to leave out generic events of other extensions.
int xi_opcode = 0;
std::vector<pi_device_info> devices;
std::map<int, bool> absolute_devices; // source device -> valuators are positions
std::vector<pi_pen_device> pen_devices;
std::vector<XDevice *> pen_opened; // opened for their proximity events
// No X event has type -1, so while no pen is opened translate_proximity turns every event down.
int proximity_in_type = -1, proximity_out_type = -1;
bool pens_wanted = false; // pen events were asked for: devices added later are taken up

// Queries about devices that may vanish meanwhile must not end the process
// through the default error handler; errors in them only make them fail.
int ignore_x_error(Display *, XErrorEvent *)
{
    return 0;
}

// X errors arrive later than the requests that cause them. The destructor therefore syncs before
// it puts the old handler back; without that, an error from a request inside the scope could still
// reach the old handler. The display must be open for as long as the guard lives.
struct quiet_errors {
    XErrorHandler previous;
    quiet_errors() { previous = XSetErrorHandler(ignore_x_error); }
    ~quiet_errors()
    {
        XSync(display, False);
        XSetErrorHandler(previous);
    }
};

void read_product_id(int deviceid, pi_device_info &info)
{
    // True means the atom is looked up and not created: None tells that the server has no such
    // property name, so vendor and product stay 0.
    Atom prop = XInternAtom(display, "Device Product ID", True);
    if (prop == None) return;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (XIGetProperty(display, deviceid, prop, 0, 2, False, XA_INTEGER, &type, &format, &items, &after,
                      &data) == Success &&
        type == XA_INTEGER && format == 32 && items >= 2 && data) {
        // XIGetProperty delivers 32-bit items packed, unlike the core property call with its
        // longs, so two items fill these 8 bytes exactly.
        uint32_t ids[2];
        memcpy(ids, data, sizeof ids);
        info.vendor = uint16_t(ids[0]);
        info.product = uint16_t(ids[1]);
    }
    if (data) XFree(data);
}

// Calls visit for every device the server lists.
template <typename F>
void for_each_device(F visit)
{
    if (!display) return;
    // The guard also covers the requests visit makes, such as the property and atom lookups for a
    // device that has just been unplugged.
    quiet_errors guard;
    int n = 0;
    XIDeviceInfo *list = XIQueryDevice(display, XIAllDevices, &n);
    for (int i = 0; list && i < n; i++) visit(list[i]);
    if (list) XIFreeDeviceInfo(list);
}

void refresh_devices()
{
    devices.clear();
    absolute_devices.clear();
    for_each_device([](const XIDeviceInfo &d) {
        // Master devices are the server's merged pointers and keyboards. Raw events name the
        // physical source in sourceid, so the lists hold the devices behind them.
        if (d.use == XIMasterPointer || d.use == XIMasterKeyboard) return;
        pi_device_info info{};
        info.handle = uint64_t(d.deviceid);
        info.name = std::string(d.name ? d.name : "").substr(0, PI_DEVICE_NAME_MAX);
        info.kind = d.use == XISlaveKeyboard ? PI_DEVICE_KEYBOARD : PI_DEVICE_MOUSE;
        bool absolute = false;
        for (int c = 0; c < d.num_classes; c++) {
            const XIAnyClassInfo *any = d.classes[c];
            if (any->type == XIValuatorClass) {
                auto *v = reinterpret_cast<const XIValuatorClassInfo *>(any);
                // Axis 0 alone decides for the whole device whether its motion is read as
                // positions or as steps.
                if (v->number == 0) absolute = v->mode == XIModeAbsolute;
            }
#ifdef XITouchClass
            if (any->type == XITouchClass) {
                auto *t = reinterpret_cast<const XITouchClassInfo *>(any);
                // Touch devices stand as HID devices of the digitizer page.
                info.kind = PI_DEVICE_HID;
                info.usage_page = 0x0D;
                info.usage = t->mode == XIDirectTouch ? 0x04 : 0x05;
            }
#endif
        }
        absolute_devices[d.deviceid] = absolute;
        read_product_id(d.deviceid, info);
        devices.push_back(info);
    });
}

int32_t to_int(double v)
{
    // Converting a double outside the int32 range is undefined, so such values become INT32_MIN.
    // The negated test catches NaN as well, since comparisons with it are false.
    if (!(v > -2147483648.0 && v < 2147483648.0)) return INT32_MIN;
    return int32_t(v);
}

// The record is built in a local, so *out is written only when the answer is true.
bool translate(XGenericEventCookie *cookie, pi_event *out)
{
    auto *raw = static_cast<XIRawEvent *>(cookie->data);
    pi_event e{};
    e.kind = PI_EVENT_MOUSE;
    e.device = uint64_t(raw->sourceid);
    switch (cookie->evtype) {
        case XI_RawMotion: {
            auto it = absolute_devices.find(raw->sourceid);
            // An unknown source may be a device whose arrival has not been read from the queue
            // yet. The list is read once more; if the device is still missing, its motion counts
            // as relative.
            if (it == absolute_devices.end()) {
                refresh_devices();
                it = absolute_devices.find(raw->sourceid);
            }
            e.absolute = it != absolute_devices.end() && it->second;
            bool moved = false;
            // raw_values is packed: it has one entry for each set mask bit, not one for each axis.
            // With bits 1 and 3 set, the first value is y and the second belongs to axis 3 and is
            // passed over.
            const double *value = raw->raw_values;
            for (int bit = 0; bit < raw->valuators.mask_len * 8; bit++) {
                if (!XIMaskIsSet(raw->valuators.mask, bit)) continue;
                double v = *value++;
                // Fractions are cut toward zero and not carried over: a step of -1.7 gives -1, and
                // 0.6 gives 0 yet still counts as movement.
                if (bit == 0) e.x = to_int(e.absolute ? v : std::trunc(v)), moved = true;
                if (bit == 1) e.y = to_int(e.absolute ? v : std::trunc(v)), moved = true;
            }
            // Motion on other axes alone, such as scrolling, makes no event.
            if (!moved) return false;
            break;
        }
        // X reports wheel notches as presses of buttons 4 and 5, one press for each notch of 120.
        // Their releases carry nothing and are dropped below, where button 1 alone passes.
        case XI_RawButtonPress:
            if (raw->detail == 1)
                e.left_down = 1;
            else if (raw->detail == 4)
                e.wheel = 120;
            else if (raw->detail == 5)
                e.wheel = -120;
            else
                return false;
            break;
        case XI_RawButtonRelease:
            if (raw->detail != 1) return false;
            e.left_up = 1;
            break;
        default: return false;
    }
    *out = e;
    return true;
}

// The valuator of a device whose label names the axis; -1 when none.
int32_t find_axis(const XIDeviceInfo &d, const char *label, double *min, double *max)
{
    // The class entries share a common head, so the cast is valid only after the type test. min
    // and max are written just on a match, and the first matching valuator wins.
    for (int c = 0; c < d.num_classes; c++) {
        if (d.classes[c]->type != XIValuatorClass) continue;
        auto *v = reinterpret_cast<const XIValuatorClassInfo *>(d.classes[c]);
        if (v->label == None || v->mode != XIModeAbsolute) continue;
        char *name = XGetAtomName(display, v->label);
        bool same = name && strcmp(name, label) == 0;
        if (name) XFree(name);
        if (!same) continue;
        if (min) *min = v->min;
        if (max) *max = v->max;
        return v->number;
    }
    return -1;
}

void find_pen_devices()
{
    pen_devices.clear();
    for_each_device([](const XIDeviceInfo &d) {
        if (d.use != XISlavePointer && d.use != XIFloatingSlave) return;
        pi_pen_device pen{};
        pen.pressure_axis = find_axis(d, "Abs Pressure", &pen.pressure_min, &pen.pressure_max);
        // A pen is known by an absolute pressure axis with a real range. The negated comparison
        // also turns away NaN limits and an empty range; tilt axes may be missing and are then -1.
        if (pen.pressure_axis < 0 || !(pen.pressure_max > pen.pressure_min)) return;
        pen.tilt_x_axis = find_axis(d, "Abs Tilt X", nullptr, nullptr);
        pen.tilt_y_axis = find_axis(d, "Abs Tilt Y", nullptr, nullptr);
        pen.handle = uint64_t(d.deviceid);
        pen.name = std::string(d.name ? d.name : "").substr(0, PI_DEVICE_NAME_MAX);
        // At the lower limit the reported pressure is 0 until the first sample brings a value.
        pen.pressure = pen.pressure_min;
        pen_devices.push_back(pen);
    });
}

// The pointer leads into pen_devices, so it must not be kept across pi_pen_register or
// close_pen_devices, which rebuild or empty that vector.
pi_pen_device *pen_device_of(uint64_t handle)
{
    for (pi_pen_device &p : pen_devices)
        if (p.handle == handle) return &p;
    return nullptr;
}

void close_pen_devices()
{
    quiet_errors guard; // a device that was unplugged is gone already
    for (XDevice *d : pen_opened) XCloseDevice(display, d);
    pen_opened.clear();
    pen_devices.clear();
    proximity_in_type = proximity_out_type = -1;
}

bool translate_pen_event(XGenericEventCookie *cookie, pi_event *out)
{
    if (cookie->evtype != XI_Motion && cookie->evtype != XI_ButtonPress && cookie->evtype != XI_ButtonRelease)
        return false;
    auto *ev = static_cast<XIDeviceEvent *>(cookie->data);
    // sourceid is the physical device, which is how the pens are listed; deviceid may name the
    // master it is attached to.
    pi_pen_device *pen = pen_device_of(uint64_t(ev->sourceid));
    if (!pen) return false;
    pi_pen_sample s{};
    s.kind = cookie->evtype == XI_Motion        ? PI_PEN_MOTION
             : cookie->evtype == XI_ButtonPress ? PI_PEN_BUTTON_PRESS
                                                : PI_PEN_BUTTON_RELEASE;
    s.button = ev->detail;
    s.root_x = ev->root_x;
    s.root_y = ev->root_y;
    // The mask and values still belong to the event cookie, so the sample must be used up before
    // pi_poll frees the cookie's data.
    s.mask = ev->valuators.mask;
    s.mask_len = ev->valuators.mask_len;
    s.values = ev->valuators.values;
    s.time = uint32_t(ev->time);
    int count = 0;
    // The event gives no count of values; as they are packed by set bit, the number of set bits is
    // the count.
    for (int bit = 0; bit < s.mask_len * 8; bit++)
        if (XIMaskIsSet(s.mask, bit)) count++;
    s.value_count = count;
    return pi_pen_translate(pen, &s, out);
}

bool translate_proximity(const XEvent &ev, pi_event *out)
{
    // The type test must come before the cast, because it is what shows that the event has the
    // proximity layout.
    if (ev.type != proximity_in_type && ev.type != proximity_out_type) return false;
    const auto &p = reinterpret_cast<const XProximityNotifyEvent &>(ev);
    pi_pen_device *pen = pen_device_of(uint64_t(p.deviceid));
    const int first = int(p.first_axis), count = int(p.axes_count);
    // axis_data has room for 6 values, so a larger count would read past its end.
    if (!pen || count > 6) return false;
    // first_axis is one byte, so the highest bit is 255 + 5 = 260, which falls in byte 32; hence
    // 33 bytes.
    uint8_t mask[33] = {};
    double values[6];
    // Proximity events carry a run of neighbouring axes. It is rewritten as mask and packed values
    // to suit pi_pen_translate: first axis 2 with 3 axes sets bits 2, 3 and 4, a mask byte of
    // 0x1C.
    for (int i = 0; i < count; i++) {
        int bit = first + i;
        mask[bit / 8] = uint8_t(mask[bit / 8] | (1 << (bit % 8)));
        values[i] = p.axis_data[i];
    }
    pi_pen_sample s{};
    s.kind = ev.type == proximity_in_type ? PI_PEN_PROXIMITY_IN : PI_PEN_PROXIMITY_OUT;
    s.root_x = p.x_root;
    s.root_y = p.y_root;
    s.mask = mask;
    s.mask_len = int32_t(sizeof mask);
    s.values = values;
    s.value_count = count;
    s.time = uint32_t(p.time);
    return pi_pen_translate(pen, &s, out);
}

int32_t to_int_rounded(double v)
{
    // Unlike to_int this rounds to the nearest, halves away from zero, and limits instead of
    // marking: 2.5 gives 3, a value above the range gives INT32_MAX, and NaN gives 0.
    return std::isnan(v) ? 0 : int32_t(std::lround(std::clamp(v, -2147483648.0, 2147483647.0)));
}

} // namespace

// A device was added, removed, enabled or disabled: the lists are read anew
// and, when pens were asked for, the pen devices are registered again
// (those still present keep their last axis values and buttons).
static bool hierarchy_changed(const XIHierarchyEvent *ev, pi_event *out)
{
    const int kinds = XISlaveAdded | XISlaveRemoved | XIDeviceEnabled | XIDeviceDisabled;
    if (!ev || !(ev->flags & kinds)) return false;
    refresh_devices();
    if (pens_wanted) {
        // This has to be a copy taken first, since pi_pen_register empties pen_devices and fills
        // it with pens at rest. Without it, a pen pressed down while some other device is plugged
        // in would lose its pressure and buttons.
        const std::vector<pi_pen_device> before = pen_devices;
        pi_pen_register();
        for (pi_pen_device &now : pen_devices)
            for (const pi_pen_device &old : before)
                if (old.handle == now.handle) {
                    now.pressure = old.pressure;
                    now.tilt_x = old.tilt_x;
                    now.tilt_y = old.tilt_y;
                    now.buttons = old.buttons;
                }
    }
    *out = pi_event{};
    out->kind = PI_EVENT_DEVICES;
    out->time = uint32_t(ev->time);
    return true;
}

// Folds one sample into the pen's remembered state and then reports that whole state, so an axis
// the sample leaves out keeps its last value. A refused sample changes neither the pen nor *out.
bool pi_pen_translate(pi_pen_device *pen, const pi_pen_sample *s, pi_event *out)
{
    if (!pen || !s || !out || s->kind < PI_PEN_MOTION || s->kind > PI_PEN_PROXIMITY_OUT) return false;
    // Buttons 1 to 32 map to bits 0 to 31 of pen_buttons; any other number would make the shifts
    // below undefined.
    if ((s->kind == PI_PEN_BUTTON_PRESS || s->kind == PI_PEN_BUTTON_RELEASE) &&
        (s->button < 1 || s->button > 32))
        return false;
    int32_t next = 0;
    // next advances on set bits only: with bits 0 and 2 set, axis 0 takes values[0] and axis 2
    // takes values[1]. The value_count test stops a mask with more bits than values from reading
    // past the array.
    for (int32_t bit = 0; s->mask && s->values && bit < s->mask_len * 8 && next < s->value_count; bit++) {
        if (!(s->mask[bit / 8] & (1 << (bit % 8)))) continue;
        const double v = s->values[next++];
        // A NaN keeps the axis at its last value; next has already moved on, so the values after
        // it stay matched to their axes.
        if (std::isnan(v)) continue;
        if (bit == pen->pressure_axis) pen->pressure = v;
        if (bit == pen->tilt_x_axis) pen->tilt_x = v;
        if (bit == pen->tilt_y_axis) pen->tilt_y = v;
    }
    if (s->kind == PI_PEN_BUTTON_PRESS) pen->buttons |= 1u << (s->button - 1);
    if (s->kind == PI_PEN_BUTTON_RELEASE) pen->buttons &= ~(1u << (s->button - 1));
    // This comes after the axis values so that it overrides them: a pen out of range reports no
    // pressure and no buttons, even if the leaving event still carried a pressure.
    if (s->kind == PI_PEN_PROXIMITY_OUT) {
        pen->pressure = pen->pressure_min;
        pen->buttons = 0;
    }
    const double range = pen->pressure_max > pen->pressure_min ? pen->pressure_max - pen->pressure_min : 0;
    pi_event e{};
    e.kind = PI_EVENT_PEN;
    e.device = pen->handle;
    e.absolute = 1;
    // floor keeps positions left of or above the origin in their own pixel: -0.5 becomes -1, where
    // a plain cast would give 0.
    e.x = to_int(std::floor(s->root_x));
    e.y = to_int(std::floor(s->root_y));
    e.pen_pressure_max = to_int_rounded(range);
    // Pressure is reported from 0 upward: with limits 100 and 2100, a value of 600 gives 500 of
    // 2000. Values outside the device's stated limits are held to that range.
    e.pen_pressure = std::clamp(to_int_rounded(pen->pressure - pen->pressure_min), 0, e.pen_pressure_max);
    e.pen_tilt_x = pen->tilt_x_axis >= 0 ? to_int_rounded(pen->tilt_x) : 0;
    e.pen_tilt_y = pen->tilt_y_axis >= 0 ? to_int_rounded(pen->tilt_y) : 0;
    e.pen_buttons = pen->buttons;
    e.time = s->time;
    e.pen_proximity = s->kind == PI_PEN_PROXIMITY_IN    ? PI_PEN_ENTERED
                      : s->kind == PI_PEN_PROXIMITY_OUT ? PI_PEN_LEFT
                                                        : PI_PEN_IN_RANGE;
    *out = e;
    return true;
}

int32_t pi_pen_register()
{
    if (!display) return 0;
    // Set before the search, so that with no pen present now hierarchy_changed still registers one
    // plugged in later.
    pens_wanted = true;
    // Closing what an earlier call opened lets this be called again without piling up open
    // devices.
    close_pen_devices();
    find_pen_devices();
    if (pen_devices.empty()) return 0;
    quiet_errors guard;
    // One zeroed block holds the masks of all pens. The selection entries point into it, so it
    // must not be resized in the loop and must live until XISelectEvents.
    std::vector<unsigned char> masks(pen_devices.size() * XIMaskLen(XI_LASTEVENT));
    std::vector<XIEventMask> selection;
    std::vector<XEventClass> classes;
    for (size_t i = 0; i < pen_devices.size(); i++) {
        unsigned char *mask = masks.data() + i * XIMaskLen(XI_LASTEVENT);
        XISetMask(mask, XI_Motion);
        XISetMask(mask, XI_ButtonPress);
        XISetMask(mask, XI_ButtonRelease);
        selection.push_back({int(pen_devices[i].handle), XIMaskLen(XI_LASTEVENT), mask});
        // Proximity has no XInput2 event: the device's XInput 1 events carry it.
        XDevice *device = XOpenDevice(display, XID(pen_devices[i].handle));
        // A pen that cannot be opened is still selected for motion and buttons; it just gives no
        // proximity events.
        if (!device) continue;
        pen_opened.push_back(device);
        XEventClass in_class = 0, out_class = 0;
        int in_type = -1, out_type = -1;
        ProximityIn(device, in_type, in_class);
        ProximityOut(device, out_type, out_class);
        // The types are positive only when the device has a proximity class. They belong to the
        // extension rather than to one device, so a single pair serves all pens.
        if (in_type > 0 && out_type > 0) {
            proximity_in_type = in_type;
            proximity_out_type = out_type;
            classes.push_back(in_class);
            classes.push_back(out_class);
        }
    }
    XISelectEvents(display, DefaultRootWindow(display), selection.data(), int(selection.size()));
    if (!classes.empty())
        XSelectExtensionEvent(display, DefaultRootWindow(display), classes.data(), int(classes.size()));
    XFlush(display);
    return int32_t(pen_devices.size());
}

int32_t pi_pen_count()
{
    return int32_t(pen_devices.size());
}

bool pi_pen_info(int32_t index, pi_pen_device *out)
{
    if (index < 0 || size_t(index) >= pen_devices.size() || !out) return false;
    *out = pen_devices[size_t(index)];
    return true;
}

bool pi_open(const char *display_name)
{
    // A second call keeps the existing connection, whatever name it is given.
    if (display) return true;
    if (!display_name || !*display_name) return false;
    // Xlib and XInput2 are loaded with the first display (platform/lazy_lib.h).
    if (!lazy_library_load(&lazy_lib_x11)) return false;
    display = XOpenDisplay(display_name);
    if (!display) return false;
    int event = 0, error = 0;
    int major = 2, minor = 2;
    // The version passed in is what the client wants, and the server's answer overwrites it. The X
    // Input 2 requests further down rely on this exchange having been made.
    if (!XQueryExtension(display, "XInputExtension", &xi_opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success || major < 2) {
        pi_close();
        return false;
    }
    refresh_devices();
    // Devices plugged in or out later are announced on the root window.
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_HierarchyChanged);
    // Hierarchy changes can be selected only for XIAllDevices. pi_register selects for the master
    // devices, a separate entry, so it does not replace this mask.
    XIEventMask em{XIAllDevices, int(sizeof mask), mask};
    XISelectEvents(display, DefaultRootWindow(display), &em, 1);
    XFlush(display);
    return true;
}

void pi_close()
{
    // Pens go first, since closing them sends requests and syncs on the display. pi_open also
    // comes here after a failed version check, when the lists are still empty.
    if (display) close_pen_devices();
    pens_wanted = false;
    if (display) XCloseDisplay(display);
    display = nullptr;
    devices.clear();
    absolute_devices.clear();
}

bool pi_is_open()
{
    return display != nullptr;
}

int32_t pi_device_count()
{
    // Reads the list anew, which may shift the indexes pi_device takes; ask for the count before
    // walking the devices, and again after a device change.
    refresh_devices();
    return int32_t(devices.size());
}

bool pi_device(int32_t index, pi_device_info *out)
{
    if (index < 0 || size_t(index) >= devices.size()) return false;
    *out = devices[size_t(index)];
    return true;
}

bool pi_register()
{
    if (!display) return false;
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawMotion);
    XISetMask(mask, XI_RawButtonPress);
    XISetMask(mask, XI_RawButtonRelease);
    XIEventMask em;
    // Selecting on the masters alone avoids getting the same movement a second time from the
    // attached device; sourceid still tells which device it was.
    em.deviceid = XIAllMasterDevices;
    em.mask_len = sizeof mask;
    em.mask = mask;
    Status s = XISelectEvents(display, DefaultRootWindow(display), &em, 1);
    XFlush(display);
    return s == Success;
}

bool pi_poll(pi_event *out)
{
    if (!display) return false;
    // XNextEvent would block on an empty queue, so it is called only while XPending reports
    // events. Those that yield no record are used up here and the loop goes on.
    while (XPending(display)) {
        XEvent ev;
        XNextEvent(display, &ev);
        // Proximity comes as a plain extension event without a cookie, so it must be tried before
        // the generic event test, which would drop it.
        if (translate_proximity(ev, out)) return true;
        XGenericEventCookie *cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode) continue;
        // Data fetched here must be released with XFreeEventData, which both branches below do
        // before they return or go on.
        if (!XGetEventData(display, cookie)) continue;
        if (cookie->evtype == XI_HierarchyChanged) {
            const bool changed = hierarchy_changed(static_cast<XIHierarchyEvent *>(cookie->data), out);
            XFreeEventData(display, cookie);
            if (changed) return true;
            continue;
        }
        bool got = cookie->evtype == XI_Motion || cookie->evtype == XI_ButtonPress ||
                           cookie->evtype == XI_ButtonRelease
                       ? translate_pen_event(cookie, out)
                       : translate(cookie, out);
        XFreeEventData(display, cookie);
        if (got) return true;
    }
    return false;
}
