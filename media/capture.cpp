// The capture layer: 20 device records over platform/camera.
#include "media/capture.h"

#include "engine/log.h"
#include "imaging/image.h"
#include "platform/camera.h"
#include "platform/os_helpers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace
{

// Opens cameras by index, settles a size and pixel format with each, and keeps its newest frame
// until the main thread copies it into the device's image. Starting a device fills its slot in
// webcam_manager and runs the setup, after which capture_sample stores frames from the capture
// thread and capture_get_pixels collects them. The two threads meet in the callback record, under
// the device's lock. The size must be fixed before the callback's buffer is made. The ready flag
// is set last, and until then the getters treat the device as absent. Stopping swaps the whole
// record for a fresh one.
constexpr size_t CAPTURE_NAME_MAX = 254;

// What the capture thread shares with the main thread, under the device lock.
struct capture_frame_callback {
    std::vector<uint8_t> frame; // the device's buffer size
    size_t held = 0;            // bytes of the newest frame in it
    // Set by capture_sample and cleared by capture_get_pixels, so a frame is copied to the image
    // at most once.
    uint8_t new_frame = 0;
    int32_t stamp = 0; // clock_ms of the newest frame
};

// One device's state from start to stop. The flags mark how far the setup came, so a failed one
// can be taken down by the same function as a running one. The camera layer is given this record's
// address, so the record must stay put while the device streams.
struct capture_device {
    // Bytes in one full frame of three bytes a pixel, or 0 when the size has no usable byte count.
    int32_t buffer_size = 0;
    int32_t width = 0, height = 0;
    int32_t requested_width = 0, requested_height = 0;
    camera_stream *source = nullptr; // the opened device
    uint8_t graph_made = 0;          // the setup's own records exist
    uint8_t stream_configured = 0;   // the device streams and its format was read
    uint8_t grabber_made = 0;        // frame callback and image exist
    uint8_t renderer_made = 0;       // frame buffers exist
    const char *media_subtype = "RGB24";
    // Owned by the record. It is deleted under the lock, and capture_sample checks for null.
    capture_frame_callback *callback = nullptr;
    uint8_t size_requested = 0;
    // The size can be fixed once in a record's life; a new size needs a new record.
    uint8_t size_fixed = 0;
    // Set as the setup begins and kept when it fails, which tells capture_start_device and
    // capture_free_device that there is something to free.
    uint8_t started = 0;
    uint8_t ready = 0;
    int32_t connection_type = 2;
    int32_t index = -1;
    std::string name;
    // Owned by the record; the pointer capture_device_image hands out dies with it.
    image_record *image = nullptr;
    std::mutex lock; // guards the callback's frame, flag and stamp
};

// The frame kinds asked for, in order, and the device formats each stands for.
struct capture_subtype {
    const char *name;
    // Up to two formats, tried in this order; a 0 is an unused place and is skipped.
    uint32_t fourcc[2];
};

// The order is the order of preference. Entries with two zeros stand for kinds without a device
// format and are never tried.
const capture_subtype capture_subtypes[18] = {
    {"RGB24", {CAMERA_BGR24, CAMERA_RGB24}},
    {"RGB32", {CAMERA_XBGR32, CAMERA_BGR32}},
    {"RGB555", {CAMERA_XRGB555, CAMERA_RGB555}},
    {"RGB565", {CAMERA_RGB565, 0}},
    {"YUY2", {CAMERA_YUYV, 0}},
    {"YVYU", {CAMERA_YVYU, 0}},
    {"YUYV", {CAMERA_YUYV, 0}},
    {"IYUV", {CAMERA_YUV420, 0}},
    {"UYVY", {CAMERA_UYVY, 0}},
    {"YV12", {CAMERA_YVU420, 0}},
    {"YVU9", {CAMERA_YVU410, 0}},
    {"Y411", {0, 0}},
    {"Y41P", {CAMERA_Y41P, 0}},
    {"Y211", {0, 0}},
    {"AYUV", {CAMERA_AYUV32, 0}},
    {"Y800", {CAMERA_GREY, 0}},
    {"Y8", {CAMERA_GREY, 0}},
    {"GREY", {CAMERA_GREY, 0}},
};

struct webcam_manager_state {
    int32_t device_count = 0;
    std::vector<std::string> names;
    // Filled on first use and null until then. They are pointers because a record holds a mutex
    // and cannot be copied or moved.
    capture_device *devices[CAPTURE_MAX_DEVICES] = {};
};

webcam_manager_state webcam_manager;

// Makes the record if the slot is empty, so null means only that the index is out of range.
capture_device *capture_slot(int32_t index)
{
    if (index < 0 || index >= CAPTURE_MAX_DEVICES) return nullptr;
    capture_device *&d = webcam_manager.devices[index];
    if (!d) d = new capture_device;
    return d;
}

// Unlike capture_slot this never creates a record. The getters go through it, which gives them one
// answer for a bad index, an unused slot and a failed setup.
capture_device *capture_ready_device(int32_t index)
{
    if (index < 0 || index >= CAPTURE_MAX_DEVICES) return nullptr;
    capture_device *d = webcam_manager.devices[index];
    return d && d->ready ? d : nullptr;
}

// The name cut to whole UTF-8 characters of at most 254 bytes.
std::string capture_cut_name(const char *name)
{
    // Looks at no more than 255 bytes, enough to tell whether the name is too long.
    size_t n = strnlen(name, CAPTURE_NAME_MAX + 1);
    if (n > CAPTURE_NAME_MAX) {
        // Byte 254 is the first one cut. While it is a UTF-8 continuation byte the cut moves back
        // to the character's first byte: a three-byte character at 253 to 255 is dropped whole,
        // leaving 253 bytes.
        n = CAPTURE_NAME_MAX;
        while (n > 0 && (uint8_t(name[n]) & 0xC0) == 0x80) n--;
    }
    return std::string(name, n);
}

// The last stamp given to a frame of any device: stamps only grow, also
// across stops and starts, so a consumer that remembers one never misses
// the next frame.
std::atomic<int32_t> capture_last_stamp{0};

// clock_ms, but later than every stamp before and never 0.
int32_t capture_next_stamp()
{
    int32_t last = capture_last_stamp.load();
    for (;;) {
        int32_t stamp = clock_ms();
        // Subtracting unsigned and reading the result as signed keeps the order right when the
        // clock wraps round. With 5000 given last and the clock still at 5000, the stamp is 5001.
        if (last != 0 && int32_t(uint32_t(stamp) - uint32_t(last)) <= 0) stamp = int32_t(uint32_t(last) + 1);
        // 0 is kept free to mean that no frame has come yet.
        if (stamp == 0) stamp = 1;
        // Several devices may ask at once. If another thread got in first, the exchange fails,
        // reloads last, and the loop works out a later stamp.
        if (capture_last_stamp.compare_exchange_weak(last, stamp)) return stamp;
    }
}

// The capture thread: the newest frame with a stamp later than the last.
void capture_sample(void *user, const uint8_t *bgr, size_t size)
{
    capture_device *d = static_cast<capture_device *>(user);
    std::lock_guard<std::mutex> hold(d->lock);
    capture_frame_callback *cb = d->callback;
    // The callback is gone once capture_free_device has deleted it; a late frame is then dropped.
    if (!cb) return;
    // A frame that is too long is cut to the buffer. A short one leaves held below buffer_size,
    // and capture_get_pixels then skips it.
    const size_t n = size < cb->frame.size() ? size : cb->frame.size();
    memcpy(cb->frame.data(), bgr, n);
    cb->held = n;
    cb->stamp = capture_next_stamp();
    cb->new_frame = 1;
}

void capture_fix_size(capture_device *d, int32_t width, int32_t height)
{
    if (d->size_fixed) {
        log_printf("info: Error device size should not be set more than once.\n");
        return;
    }
    d->size_fixed = 1;
    d->width = width;
    d->height = height;
    // Counted in 64 bits. A result that is not positive leaves the device without an image, which
    // makes the setup stop before streaming.
    const int64_t bytes = image_byte_count(width, height, 3);
    d->buffer_size = bytes > 0 ? int32_t(bytes) : 0;
    image_free(d->image);
    d->image = d->buffer_size > 0 ? image_new(width, height, IMAGE_RGB, nullptr) : nullptr;
}

// Without a size asked for: the device's own size, in a format it can be
// converted from (the first of the list it takes at that size when its own
// one cannot be).
void capture_default_size(capture_device *d, const camera_format &current)
{
    log_printf("info: Default Format is set to %i by %i.\n", current.width, current.height);
    camera_format accepted = current;
    // Stops at the first format the device takes, which leaves the device set to it. If none is
    // taken, the current format is put back into accepted, whatever the failed calls left there.
    auto take_convertible = [&] {
        for (const capture_subtype &t : capture_subtypes)
            for (uint32_t fourcc : t.fourcc)
                if (fourcc && camera_set_format(d->source, fourcc, current.width, current.height,
                                                &accepted) == CAMERA_OK)
                    return;
        if (camera_set_format(d->source, CAMERA_MJPEG, current.width, current.height, &accepted) == CAMERA_OK)
            return;
        accepted = current;
    };
    if (!camera_can_convert(current.fourcc)) take_convertible();
    // The accepted size is used, not the one asked for, since the device may have adjusted it.
    capture_fix_size(d, accepted.width, accepted.height);
}

void capture_requested_size(capture_device *d, const camera_format &current)
{
    int32_t w = d->requested_width, h = d->requested_height;
    int32_t cw = 0, ch = 0;
    // 1 means a near size was found and replaces the request. With an exact match, or no usable
    // size listed, the request stands and is tried as it is.
    if (capture_choose_size(camera_sizes(d->source), w, h, &cw, &ch) == 1) {
        log_printf("info: %i by %i not supported closest supported size is %i %i.\n", w, h, cw, ch);
        w = cw, h = ch;
    }
    // The list's kinds in order, then Motion-JPEG (decoded; named as any kind
    // outside the list). A kind that has the size itself comes first: one that
    // would give another size is taken only when none has it.
    auto take = [&](const char *name, uint32_t fourcc, bool exact) {
        camera_format accepted{};
        if (!fourcc || camera_set_format(d->source, fourcc, w, h, &accepted) != CAMERA_OK) return false;
        // The device has already switched to this format by now; the next attempt simply sets
        // another.
        if (exact && (accepted.width != w || accepted.height != h)) return false;
        log_printf("info: Setting capture size to %i by %i.\n", accepted.width, accepted.height);
        if (strcmp(name, "RGB24") == 0)
            log_printf("info: Media Type is RGB24 no conversion needed.\n");
        else
            log_printf("info: Media Type is %s converted to RGB24.\n", name);
        capture_fix_size(d, accepted.width, accepted.height);
        return true;
    };
    // Asked for 800 by 600, a device may offer that in Motion-JPEG only and answer YUY2 with 640
    // by 480. The first pass turns YUY2 down and settles on Motion-JPEG; the second pass would
    // have taken YUY2.
    for (bool exact : {true, false}) {
        for (const capture_subtype &t : capture_subtypes)
            for (uint32_t fourcc : t.fourcc)
                if (take(t.name, fourcc, exact)) return;
        if (take("OTHER", CAMERA_MJPEG, exact)) return;
    }
    // The attempts above may have changed the device's format, so the old one is set again. If
    // that fails, the device is asked what it has now, and if that fails too, the old values are
    // assumed.
    camera_format restored = current;
    camera_format accepted{};
    if (camera_set_format(d->source, current.fourcc, current.width, current.height, &accepted) == CAMERA_OK ||
        camera_get_format(d->source, &accepted) == CAMERA_OK)
        restored = accepted;
    capture_fix_size(d, restored.width, restored.height);
    log_printf("info: Capture Device doesn't support %i by %i.  Reverting to %i by %i.\n", w, h,
               current.width, current.height);
}

// Runs the setup in stages and returns at the first that fails, leaving ready at 0. Nothing is
// undone here: what was made stays in the record until capture_free_device takes it down.
void capture_setup_device(capture_device *d, int32_t index)
{
    d->started = 1;
    d->index = index;
    log_printf("info: Setting up device %i.\n", index);
    d->graph_made = 1;

    const camera_error opened = camera_open(index, &d->source);
    if (opened == CAMERA_NO_DEVICE) {
        log_printf("err: Unable to find specified video device.\n");
        return;
    }
    // Read before the other open errors are checked, so a device that is present but would not
    // open still gets its name logged.
    d->name = capture_cut_name(camera_name(index));
    log_printf("info: %s.\n", d->name.c_str());
    log_printf("info: Couldn't find preview pin, using SmartTee.\n");

    if (opened != CAMERA_OK) {
        log_printf("err: Unable to configure the stream.\n");
        return;
    }
    camera_format current{};
    if (camera_get_format(d->source, &current) != CAMERA_OK) {
        log_printf("err: Unable to get format for pAmMediaType.\n");
        return;
    }
    d->stream_configured = 1;
    if (d->size_requested)
        capture_requested_size(d, current);
    else
        capture_default_size(d, current);

    d->callback = new (std::nothrow) capture_frame_callback;
    // A missing image means that the size was unusable or that the image could not be made.
    if (!d->callback || !d->image) {
        log_printf("err: Unable to create Sample Grabber - CoCreateInstance().\n");
        return;
    }
    // The buffer must have its full size before streaming starts, since capture_sample cuts frames
    // to it.
    d->callback->frame.assign(size_t(d->buffer_size), 0);
    d->grabber_made = 1;
    d->media_subtype = "RGB24";

    if (camera_prepare(d->source) != CAMERA_OK) {
        log_printf("err: Unable to connect pins - RenderStream().\n");
        return;
    }
    d->renderer_made = 1;
    // From this call on capture_sample may run on the capture thread with d as its user pointer,
    // so everything it touches is already in place.
    if (camera_start(d->source, capture_sample, d) != CAMERA_OK) {
        log_printf("err: Unable to start graph.\n");
        return;
    }
    d->ready = 1;
    log_printf("info: Device %i is ready, setup complete.\n", index);
}

void capture_setup(capture_device *d, int32_t index)
{
    // Counts afresh, so a device plugged in since the last count can be used; this also renews the
    // list of names.
    const int32_t count = capture_count_devices();
    if (index >= count) {
        log_printf("err: device[%i] not found - you have %i devices available.\n", index, count);
        if (count >= 0)
            log_printf("info: This means that the last device you can use is device[%i].\n", count - 1);
        return;
    }
    if (d->ready) {
        log_printf("err: Unable to setup, device %i is currently being used.\n", index);
        return;
    }
    capture_setup_device(d, index);
}

// Frees what the setup made, with the lines that say so.
void capture_free_device(capture_device *d)
{
    if (!d->started) return;
    log_printf("info: Disconnecting device %i.\n", d->index);
    if (d->callback) {
        // Frames are cut off first, then the callback is deleted under the lock that
        // capture_sample takes: a sample in progress finishes with it, and a later one finds null.
        camera_detach(d->source);
        log_printf("info: Freeing Grabber Callback.\n");
        // The lock ends with this block, so camera_stop runs without it and cannot hold up a
        // sample waiting for it.
        std::lock_guard<std::mutex> hold(d->lock);
        delete d->callback;
        d->callback = nullptr;
    }
    image_free(d->image);
    d->image = nullptr;
    camera_stop(d->source);
    if (d->renderer_made) log_printf("info: Freeing Renderer.\n");
    if (d->source) log_printf("info: Freeing Capture Source.\n");
    if (d->grabber_made) {
        log_printf("info: Freeing Grabber Filter.\n");
        log_printf("info: Freeing Grabber.\n");
    }
    if (d->graph_made) {
        log_printf("info: Freeing Control.\n");
        log_printf("info: Freeing Media Event.\n");
    }
    if (d->stream_configured) log_printf("info: Freeing Stream.\n");
    if (d->source) {
        log_printf("info: Removing filter %s...\n", d->name.c_str());
        camera_close(d->source);
        d->source = nullptr;
        log_printf("info: Filter %s removed.\n", d->name.c_str());
    }
    if (d->graph_made) {
        log_printf("info: Freeing Capture Graph.\n");
        log_printf("info: Freeing Main Graph.\n");
    }
    d->ready = 0;
    log_printf("info: Device %i disconnected and freed.\n", d->index);
}

// Frees the record at the index and leaves a fresh one in its place.
void capture_renew(int32_t index)
{
    // A reference to the slot, so the new record lands in the table. The index must be in range;
    // both callers check it. Pointers to the old record and its image are dead afterwards.
    capture_device *&d = webcam_manager.devices[index];
    if (d) {
        capture_free_device(d);
        delete d;
    }
    d = new capture_device;
}

} // namespace

int32_t capture_count_devices()
{
    const int32_t n = camera_count();
    // The names are rebuilt along with the count, so strings handed out by capture_get_device_name
    // before this are no longer valid.
    webcam_manager.device_count = n;
    webcam_manager.names.clear();
    for (int32_t i = 0; i < n; i++) webcam_manager.names.push_back(capture_cut_name(camera_name(i)));
    return n;
}

int32_t capture_list_devices()
{
    log_printf("info: Looking For Capture Devices.\n");
    const int32_t n = capture_count_devices();
    for (int32_t i = 0; i < n; i++) log_printf("info: %i) %s.\n", i, webcam_manager.names[size_t(i)].c_str());
    log_printf("info: %i Device(s) found.\n", n);
    return n;
}

const char *capture_get_device_name(int32_t index)
{
    // Answers from the last count without asking the system again; an index outside it gives an
    // empty string.
    if (index < 0 || size_t(index) >= webcam_manager.names.size()) return "";
    return webcam_manager.names[size_t(index)].c_str();
}

bool capture_start_device(int32_t index, int32_t width, int32_t height)
{
    capture_device *d = capture_slot(index);
    // A running device is left alone: it must be stopped before it can start with another size.
    if (!d || d->ready) return false;
    // A setup that failed half way is freed before the next try.
    if (d->started) {
        capture_renew(index);
        // The old record was deleted, so the pointer has to be read again.
        d = webcam_manager.devices[index];
    }
    d->requested_width = width;
    d->requested_height = height;
    // Both sides must be positive; 640 by 0 counts as no request and gives the device's own size.
    d->size_requested = width > 0 && height > 0;
    capture_setup(d, index);
    // True says that a setup was tried. Whether it worked is told by capture_is_device_setup.
    return true;
}

void capture_stop_device(int32_t index)
{
    if (index < 0 || index >= CAPTURE_MAX_DEVICES) return;
    // The slot gets a fresh record even if it was never used.
    capture_renew(index);
}

bool capture_is_device_setup(int32_t index)
{
    return capture_ready_device(index) != nullptr;
}

int32_t capture_device_width(int32_t index)
{
    const capture_device *d = capture_ready_device(index);
    return d ? d->width : 0;
}

int32_t capture_device_height(int32_t index)
{
    const capture_device *d = capture_ready_device(index);
    return d ? d->height : 0;
}

image_record *capture_device_image(int32_t index)
{
    capture_device *d = capture_ready_device(index);
    return d ? d->image : nullptr;
}

int32_t capture_device_frame_time(int32_t index)
{
    capture_device *d = capture_ready_device(index);
    if (!d) return 0;
    std::lock_guard<std::mutex> hold(d->lock);
    // 0 means no frame yet, since capture_next_stamp never gives 0. A caller can compare stamps to
    // see whether a newer frame has come.
    return d->callback ? d->callback->stamp : 0;
}

// Copies the newest frame into the device's image. It answers 0 for any device that is set up,
// even when no new frame was there and the image kept its old pixels; -1 means the device is not
// ready.
int32_t capture_get_pixels(int32_t index, bool swap)
{
    capture_device *d = capture_ready_device(index);
    if (!d) {
        log_printf("err: Attempting to grab pixels from a device that is not setup.\n");
        return -1;
    }
    std::lock_guard<std::mutex> hold(d->lock);
    capture_frame_callback *cb = d->callback;
    // Only a new and complete frame is copied; held is smaller when the device sent too few bytes.
    if (cb && cb->new_frame && cb->held >= size_t(d->buffer_size) && image_has_pixels(d->image)) {
        const uint8_t *s = cb->frame.data();
        uint8_t *p = d->image->pixels;
        if (swap) {
            // Exchanges the first and third byte of each pixel: 10 20 30 becomes 30 20 10. The
            // bound keeps all three bytes inside the buffer.
            for (int32_t i = 0; i + 2 < d->buffer_size; i += 3)
                p[i] = s[i + 2], p[i + 1] = s[i + 1], p[i + 2] = s[i];
        } else {
            memcpy(p, s, size_t(d->buffer_size));
        }
    }
    // Cleared even when the copy was skipped, so an incomplete frame is not looked at again.
    if (cb) cb->new_frame = 0;
    return 0;
}

void webcam_manager_destroy()
{
    for (capture_device *&d : webcam_manager.devices) {
        if (!d) continue;
        capture_free_device(d);
        delete d;
        // An empty slot is filled again by capture_slot, so devices can be started after this.
        d = nullptr;
    }
    webcam_manager.device_count = 0;
    webcam_manager.names.clear();
}

// Answers 0 for an exact match, 1 for the nearest width and -1 when no range is usable; in that
// last case the outputs are left untouched.
int32_t capture_choose_size(const std::vector<camera_size_range> &ranges, int32_t width, int32_t height,
                            int32_t *chosen_width, int32_t *chosen_height)
{
    bool found = false;
    int64_t best = 0;
    for (const camera_size_range &r : ranges) {
        // A step of zero or less would keep the loop below from ending.
        if (r.step_width <= 0 || r.step_height <= 0) continue;
        int64_t h = r.min_height;
        // Width and height step together, so 160 by 120 up to 640 by 480 in steps of 160 by 120
        // holds four sizes. The counters have 64 bits so that a step past the largest 32-bit value
        // cannot overflow.
        for (int64_t w = r.min_width; w <= r.max_width; w += r.step_width, h += r.step_height) {
            if (w == width && h == height) {
                *chosen_width = width;
                *chosen_height = height;
                return 0;
            }
            // Height plays no part in the distance: in that range a request for 500 by 400 gives
            // 480 by 360, which is 20 away in width.
            const int64_t distance = std::llabs(w - width);
            // The strict comparison keeps the earlier size on a tie: for a width of 400, both 320
            // and 480 are 80 away and 320 stays.
            if (!found || distance < best) {
                found = true;
                best = distance;
                *chosen_width = int32_t(w);
                *chosen_height = int32_t(h > INT32_MAX ? INT32_MAX : h);
            }
        }
    }
    return found ? 1 : -1;
}
