// The whole road of a mouse event: window events injected into the window
// layer, the frame drawn by the main loop, the hit tests of real image
// objects (by rectangle and by the picture's alpha) and the script handlers
// that receive the routed events.
#include "imaging/image.h"
#include "imaging/imagefile.h"
#include "support/script_window.h"
#include "support/window_events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

// The watcher's press handler names only the first two of the event's
// arguments: it gets those two.
const char SCRIPT[] = R"(define image target
  method on_mouse_down(int32 x, int32 y, int32 buttons)
    debug("down " + .nameof() + " " + x + "," + y)
  end method
  method on_mouse_enter(int32 x, int32 y, int32 buttons)
    debug("enter " + .nameof())
  end method
  method on_mouse_leave()
    debug("leave " + .nameof())
  end method
end define
define target watcher
  method on_mouse_down_outside(int32 x, int32 y)
    debug("outside " + .nameof() + " " + x + "," + y)
  end method
  method on_next_mouse_down(int32 x, int32 y, int32 buttons)
    debug("next " + .nameof())
  end method
  method on_mouse_dwell(int32 x, int32 y, int32 buttons)
    debug("dwell " + .nameof() + " " + x + "," + y)
  end method
end define
instance watcher solid
  .filename = "solid.tga"
  .is_alpha_tested = 0
  .x = 10
  .y = 10
end
instance target holed
  .filename = "holed.tga"
  .x = 30
  .y = 10
  .width = 16
  .height = 16
end
debug("ready")
)";

// 8 x 8 white; with a hole, the 4 x 4 middle is transparent.
void write_picture(const std::string &path, bool hole)
{
    uint8_t *pixels = static_cast<uint8_t *>(malloc(8 * 8 * 4));
    for (int i = 0; i < 64; i++) {
        int row = i / 8, col = i % 8;
        bool clear = hole && row >= 2 && row < 6 && col >= 2 && col < 6;
        pixels[i * 4] = pixels[i * 4 + 1] = pixels[i * 4 + 2] = 255;
        pixels[i * 4 + 3] = clear ? 0 : 255;
    }
    image_record *image = image_new(8, 8, IMAGE_RGBA, pixels);
    std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(image_save(wide.c_str(), image, 1.0f), 0);
    image_free(image);
}

TEST(SceneInput, InjectedEventsReachTheObjectsTheirPointHits)
{
    const std::string dir = test_folder_new("scene_input");
    ASSERT_FALSE(dir.empty());
    write_picture(dir + "/solid.tga", false);
    write_picture(dir + "/holed.tga", true);
    ASSERT_NO_FATAL_FAILURE(script_window_start(dir, SCRIPT));
    push_motion(12, 12); // onto the solid picture
    script_window_passes(2);
    push_motion(13, 12); // within it: no second enter
    script_window_passes(2);
    push_motion(32, 12); // onto the holed picture's rim
    script_window_passes(2);
    push_press(38, 18); // its hole: only the solid one hears of it, as outside
    script_window_passes(2);
    push_press(32, 12); // its rim (local 2, 2)
    script_window_passes(2);
    push_press(12, 14); // the solid picture, which has no alpha test
    script_window_passes(2);
    push_press(50, 50); // nowhere: the solid one hears of the next press first
    script_window_passes(2);
    push_motion(14, 14);
    script_window_passes(2);
    // Resting over the solid picture long enough gives it a dwell.
    for (int i = 0; i < 40; i++) {
        script_window_passes(1);
        usleep(20000);
    }
    const std::string log = script_window_finish(dir);

    size_t ready = log.find("ready\n");
    ASSERT_NE(ready, std::string::npos) << log;
    std::string routed = log.substr(ready + 6);
    // A consuming press on the holed picture stops the walk before the
    // solid one below could hear of a press outside it; moving into the
    // hole leaves the holed picture.
    EXPECT_EQ(routed, "enter solid\n"
                      "leave solid\n"
                      "enter holed\n"
                      "leave holed\n"
                      "outside solid 28,8\n"
                      "enter holed\n"
                      "down holed 2,2\n"
                      "leave holed\n"
                      "enter solid\n"
                      "down solid 2,4\n"
                      "leave solid\n"
                      "next solid\n"
                      "outside solid 40,40\n"
                      "enter solid\n"
                      "dwell solid 4,4\n");
}

} // namespace
