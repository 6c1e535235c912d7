#include "platform/input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace {

Display *display = nullptr;
int xi_opcode = 0;
std::vector<pi_device_info> devices;
std::map<int, bool> absolute_devices;   // source device -> valuators are positions

// Queries about devices that may vanish meanwhile must not end the process
// through the default error handler; errors in them only make them fail.
int ignore_x_error(Display *, XErrorEvent *) { return 0; }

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
    Atom prop = XInternAtom(display, "Device Product ID", True);
    if (prop == None) return;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (XIGetProperty(display, deviceid, prop, 0, 2, False, XA_INTEGER, &type, &format, &items, &after, &data) ==
            Success &&
        type == XA_INTEGER && format == 32 && items >= 2 && data) {
        uint32_t ids[2];
        memcpy(ids, data, sizeof ids);
        info.vendor = uint16_t(ids[0]);
        info.product = uint16_t(ids[1]);
    }
    if (data) XFree(data);
}

void refresh_devices()
{
    devices.clear();
    absolute_devices.clear();
    if (!display) return;
    quiet_errors guard;
    int n = 0;
    XIDeviceInfo *list = XIQueryDevice(display, XIAllDevices, &n);
    for (int i = 0; list && i < n; i++) {
        const XIDeviceInfo &d = list[i];
        if (d.use == XIMasterPointer || d.use == XIMasterKeyboard) continue;
        pi_device_info info{};
        info.handle = uint64_t(d.deviceid);
        info.name = std::string(d.name ? d.name : "").substr(0, PI_DEVICE_NAME_MAX);
        info.kind = d.use == XISlaveKeyboard ? PI_DEVICE_KEYBOARD : PI_DEVICE_MOUSE;
        bool absolute = false;
        for (int c = 0; c < d.num_classes; c++) {
            const XIAnyClassInfo *any = d.classes[c];
            if (any->type == XIValuatorClass) {
                auto *v = reinterpret_cast<const XIValuatorClassInfo *>(any);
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
    }
    if (list) XIFreeDeviceInfo(list);
}

int32_t to_int(double v)
{
    if (!(v > -2147483648.0 && v < 2147483648.0)) return INT32_MIN;
    return int32_t(v);
}

bool translate(XGenericEventCookie *cookie, pi_event *out)
{
    auto *raw = static_cast<XIRawEvent *>(cookie->data);
    pi_event e{};
    e.kind = PI_EVENT_MOUSE;
    e.device = uint64_t(raw->sourceid);
    switch (cookie->evtype) {
    case XI_RawMotion: {
        auto it = absolute_devices.find(raw->sourceid);
        if (it == absolute_devices.end()) {
            refresh_devices();
            it = absolute_devices.find(raw->sourceid);
        }
        e.absolute = it != absolute_devices.end() && it->second;
        bool moved = false;
        const double *value = raw->raw_values;
        for (int bit = 0; bit < raw->valuators.mask_len * 8; bit++) {
            if (!XIMaskIsSet(raw->valuators.mask, bit)) continue;
            double v = *value++;
            if (bit == 0) e.x = to_int(e.absolute ? v : std::trunc(v)), moved = true;
            if (bit == 1) e.y = to_int(e.absolute ? v : std::trunc(v)), moved = true;
        }
        if (!moved) return false;
        break;
    }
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
    default:
        return false;
    }
    *out = e;
    return true;
}

} // namespace

bool pi_open(const char *display_name)
{
    if (display) return true;
    if (!display_name || !*display_name) return false;
    display = XOpenDisplay(display_name);
    if (!display) return false;
    int event = 0, error = 0;
    int major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &xi_opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success || major < 2) {
        pi_close();
        return false;
    }
    refresh_devices();
    return true;
}

void pi_close()
{
    if (display) XCloseDisplay(display);
    display = nullptr;
    devices.clear();
    absolute_devices.clear();
}

bool pi_is_open() { return display != nullptr; }

int32_t pi_device_count()
{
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
    while (XPending(display)) {
        XEvent ev;
        XNextEvent(display, &ev);
        XGenericEventCookie *cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode) continue;
        if (!XGetEventData(display, cookie)) continue;
        bool got = translate(cookie, out);
        XFreeEventData(display, cookie);
        if (got) return true;
    }
    return false;
}
