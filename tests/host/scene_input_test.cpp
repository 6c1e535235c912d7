// The whole road of a mouse event: window events injected into the window
// layer, the frame drawn by the main loop, the hit tests of real image
// objects (by rectangle and by the picture's alpha) and the script handlers
// that receive the routed events.
#include "app/classes.h"
#include "host/mainloop.h"
#include "host/startup.h"
#include "host/window.h"
#include "imaging/image.h"
#include "imaging/imagefile.h"
#include "platform/window.h"
#include "support/offscreen_gl.h"
#include "support/window_events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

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
  method on_mouse_down_outside(int32 x, int32 y, int32 buttons)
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

// A press and release at the point, after a move there.
void push_press(int32_t x, int32_t y)
{
    push_motion(x, y);
    push_button(SDL_BUTTON_LEFT, true, x, y);
    push_button(SDL_BUTTON_LEFT, false, x, y);
}

// Drawing, pumping and dispatching, a few passes.
void passes(int n)
{
    for (int i = 0; i < n; i++) main_loop_pass();
}

TEST(SceneInput, InjectedEventsReachTheObjectsTheirPointHits)
{
    char folder[] = "/tmp/scene_input_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string dir = folder;
    write_picture(dir + "/solid.tga", false);
    write_picture(dir + "/holed.tga", true);
    std::string script = dir + "/start.t";
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(SCRIPT, f);
    fclose(f);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);

    testing::internal::CaptureStderr();
    char arg0[] = "tesmor";
    std::string arg1 = script;
    char *argv[] = {arg0, arg1.data(), nullptr};
    ASSERT_EQ(startup_begin(2, argv, register_all_classes), STARTUP_RUN);
    ASSERT_NE(window_global, nullptr);
    window_realize(); // start-up leaves the window to its first use
    ASSERT_NE(window_global->handle, nullptr);
    keep_gl_driver_loaded();
    passes(3);
    push_motion(12, 12); // onto the solid picture
    passes(2);
    push_motion(13, 12); // within it: no second enter
    passes(2);
    push_motion(32, 12); // onto the holed picture's rim
    passes(2);
    push_press(38, 18); // its hole: only the solid one hears of it, as outside
    passes(2);
    push_press(32, 12); // its rim (local 2, 2)
    passes(2);
    push_press(12, 14); // the solid picture, which has no alpha test
    passes(2);
    push_press(50, 50); // nowhere: the solid one hears of the next press first
    passes(2);
    push_motion(14, 14);
    passes(2);
    // Resting over the solid picture long enough gives it a dwell.
    for (int i = 0; i < 40; i++) {
        passes(1);
        usleep(20000);
    }
    window_request_quit();
    passes(1);
    startup_end();
    std::string log = testing::internal::GetCapturedStderr();
    system(("rm -rf '" + dir + "'").c_str());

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
