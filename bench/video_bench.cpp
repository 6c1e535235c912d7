// Decoding and showing a 640 x 360 Theora clip: frames per second through
// the video class on the offscreen OpenGL context, beside the `ffmpeg`
// command decoding the same clip to nothing (`ffmpeg -benchmark -i clip -f
// null -`) in the same run; prints both and the ratio.
//
// Usage: bench_video [frames]   (default 250; needs Debian's ffmpeg)
#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "host/window.h"
#include "imaging/image.h"
#include "media/media.h"
#include "media/movie_backends.h"
#include "media/sound.h"
#include "media/video.h"
#include "media/audio/audio.h"
#include "platform/os.h"
#include "platform/os_helpers.h"
#include "platform/window.h"
#include "render/context.h"
#include "render/scene.h"
#include "render/texture.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int W = 640, H = 360, FPS = 25;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A moving pattern, so that every frame has to be coded and decoded.
bool write_clip(const std::string &path, int frames)
{
    media_record *m = media_new();
    m->width = W;
    m->height = H;
    m->frames_per_second = FPS;
    m->quality = 0.6f;
    m->bit_rate = 1200000;
    if (media_writer_open(m, to_utf16(path).c_str()) != 0) return false;
    image_record *img = image_new(W, H, IMAGE_RGB, nullptr);
    for (int f = 0; f < frames; f++) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint8_t *p = img->pixels + (size_t(y) * W + x) * 3;
                p[0] = uint8_t(x + 4 * f);
                p[1] = uint8_t(y * 2 - 3 * f);
                p[2] = uint8_t((x ^ y) + f);
            }
        if (media_write_frame(m, img) != 0) return false;
    }
    image_free(img);
    bool ok = media_writer_close(m) == 0;
    media_close(m);
    return ok;
}

// The clip through the video class: every frame decoded, uploaded and drawn.
double our_fps(const std::string &path, int frames)
{
    object_header *root = object_create(TYPE_OBJECT);
    auto *v = reinterpret_cast<video_object *>(object_create(VIDEO_TYPE_ID));
    object_add_child(root, &v->base.base.header);
    v->filename = wstring_from_wide(to_utf16(path).c_str());
    v->filename->refcount = 1;
    find_property(atom_intern_name("filename"), VIDEO_TYPE_ID)->setter(&v->base.base.header);
    vm_push_object(&v->base.base.header);
    find_method(atom_intern_name("play"), VIDEO_TYPE_ID)->native();
    const uint32_t frame_mix = AUDIO_MIX_RATE / FPS;
    auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; f++) {
        // One frame's time of the movie's clock (its audio channel), then a drawn frame.
        audio_output_pump(audio_system, nullptr, frame_mix);
        render_set_clear_color(0x000000FF);
        render_begin_frame();
        render_scene_current_viewport(root, true);
        render_end_frame();
    }
    double s = seconds_since(t0);
    object_free(&v->base.base.header);
    object_free(root);
    return frames / s;
}

// ffmpeg decoding the clip to nothing: the frames over the real time its
// -benchmark line reports ("rtime=...s"), so its start-up is not counted.
double ffmpeg_fps(const std::string &path, int frames)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 0;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-benchmark", "-i", path.c_str(), "-f", "null", "-",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
    size_t at = out.rfind("rtime=");
    if (at == std::string::npos) return 0;
    double rtime = atof(out.c_str() + at + 6);
    return rtime > 0 ? frames / rtime : 0;
}

} // namespace

int main(int argc, char **argv)
{
    int frames = argc > 1 ? std::max(atoi(argv[1]), 1) : 250;
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    audio_output_type = AUDIO_OUTPUT_MANUAL;
    register_all_classes();
    media_backends_install();
    window_record *w = window_state_new();
    w->width = W;
    w->height = H;
    render_init();
    render_scene_init();
    if (window_open() != 0) {
        fprintf(stderr, "no window\n");
        return 1;
    }
    render_set_renderer_type(RENDERER_OPENGL);
    if (render_create_device() != 0) {
        fprintf(stderr, "no OpenGL device\n");
        return 1;
    }
    render_set_client_size(W, H);
    render_set_viewport(0, 0, W, H);
    char dir[] = "/tmp/bench_video_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string clip = std::string(dir) + "/clip.ogg";
    if (!write_clip(clip, frames)) {
        fprintf(stderr, "the clip could not be written\n");
        return 1;
    }
    double ours = our_fps(clip, frames);
    double theirs = ffmpeg_fps(clip, frames);
    printf("640x360 Theora, %d frames\n", frames);
    printf("tesmor video (decode + upload + draw): %.1f frames/s\n", ours);
    if (theirs > 0) {
        printf("ffmpeg -benchmark -f null (decode):    %.1f frames/s\n", theirs);
        printf("ratio tesmor / ffmpeg: %.2f\n", ours / theirs);
    } else {
        printf("ffmpeg: not installed or failed (Debian package ffmpeg)\n");
    }
    unlink(clip.c_str());
    rmdir(dir);
    media_close_all();
    texture_registry_free();
    render_scene_free();
    render_free();
    window_state_free();
    return 0;
}
