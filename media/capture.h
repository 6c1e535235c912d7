// The capture layer: the video input devices of the machine (platform/camera)
// in a table of 20 device records addressed by index, each delivering its
// newest frame as an RGB image record on request.
//
// Starting a device sets it up: the frame size nearest to the one asked for
// is chosen from the sizes it offers, a pixel format is taken from a fixed
// list of 18 kinds (each converted to packed 24-bit BGR), and a capture
// thread copies every new frame into the device's frame buffer under the
// device's lock, with a stamp (clock_ms, each stamp later than the one
// before, never 0). capture_get_pixels copies the newest frame into the
// device's image. Every step logs the lines of the debug channel that say
// how it went; a failed step leaves the device started but not ready, and
// capture_stop_device frees whatever was made.
//
// Indices outside 0..19 name no device: they are refused or ignored. Main
// thread only (the capture threads touch only the frame buffers).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct image_record;
struct camera_size_range;

constexpr int32_t CAPTURE_MAX_DEVICES = 20;

// Lists the devices (with their log lines); their number.
int32_t capture_list_devices();
// Number of video input devices.
int32_t capture_count_devices();
// Name of the device (UTF-8, at most 254 bytes) as the last listing or
// count found it; "" for an unknown index.
const char *capture_get_device_name(int32_t index);
// False when the index is outside 0..19 or the device is ready; else stores
// the requested size (both above 0 means a size is asked for) and sets the
// device up; true when setup was attempted.
bool capture_start_device(int32_t index, int32_t width, int32_t height);
// Frees the device and puts a fresh record in its place (other indices are
// ignored).
void capture_stop_device(int32_t index);
bool capture_is_device_setup(int32_t index);
// The size in use, 0 when not ready.
int32_t capture_device_width(int32_t index);
int32_t capture_device_height(int32_t index);
// The device's image record (RGB, rows bottom-up), null when not ready.
image_record *capture_device_image(int32_t index);
// Stamp of the newest frame, 0 when not ready or before the first frame.
int32_t capture_device_frame_time(int32_t index);
// Copies the newest frame into the device's image when one arrived since the
// last copy (with swap: each pixel's bytes reversed, BGR to RGB); 0, or -1
// and an error line when the device is not ready.
int32_t capture_get_pixels(int32_t index, bool swap);
// Frees all 20 devices (shut-down).
void webcam_manager_destroy();

// The size choice over the offered ranges: each range whose steps are above
// 0 is walked from its minimum in steps up to its maximum width. 0 with the
// requested size on an exact match; 1 with the size whose width is nearest
// (the first found on ties); -1 when no range was walked.
int32_t capture_choose_size(const std::vector<camera_size_range> &ranges, int32_t width, int32_t height,
                            int32_t *chosen_width, int32_t *chosen_height);
