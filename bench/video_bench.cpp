// Decoding a Theora clip, the work alone: our Ogg player decoding every
// frame of a 1280 x 720 clip into the RGB pictures the video class shows,
// beside the `ffmpeg` command decoding the same clip into RGB frames it
// throws away, one decoding thread each. Each side's processor time is
// counted whole (the machine may be busy with other work; both decode on
// one thread), ours from opening the file and ffmpeg's whole process, on a
// clip long enough that the start-up of each (ours: opening and the first
// frame; ffmpeg: a run that decodes one frame) stays under 5 % of that
// time; both shares are printed. The clip is made by ffmpeg: ten seconds encoded with libtheora,
// repeated by stream copy. Its length is SECONDS (at least 30), or else
// chosen from ffmpeg's start-up and speed on the ten seconds (for a share
// near 3 %, at least 30 s and at most 600 s).
//
// Usage: bench_video [SECONDS]   (needs Debian's ffmpeg; bench/video runs it)
#include "app/classes.h"
#include "engine/wstring.h"
#include "media/audio/audio.h"
#include "media/media.h"
#include "media/movie_backends.h"
#include "media/sound.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int W = 1280, H = 720, FPS = 25, ENCODED_SECONDS = 10;

// Processor seconds this process has used, all its threads.
double cpu_now()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Runs ffmpeg with the arguments, its output thrown away; the processor
// seconds (user and system) of its whole process, or -1 when it failed.
double run_ffmpeg(const std::vector<std::string> &args)
{
    std::vector<char *> argv{const_cast<char *>("ffmpeg"), const_cast<char *>("-nostdin"),
                             const_cast<char *>("-loglevel"), const_cast<char *>("error")};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The ffmpeg side: the same decoding to RGB, to nothing.
std::vector<std::string> ffmpeg_decode_args(const std::string &clip, bool one_frame)
{
    std::vector<std::string> args{"-threads", "1", "-filter_threads", "1", "-i", clip};
    if (one_frame) args.insert(args.end(), {"-frames:v", "1"});
    args.insert(args.end(), {"-pix_fmt", "rgb24", "-f", "null", "-"});
    return args;
}

// A moving test picture, ENCODED_SECONDS of it.
bool encode_part(const std::string &part)
{
    char source[96];
    snprintf(source, sizeof source, "testsrc2=size=%dx%d:rate=%d:duration=%d", W, H, FPS, ENCODED_SECONDS);
    return run_ffmpeg({"-y", "-f", "lavfi", "-i", source, "-pix_fmt", "yuv420p", "-c:v", "libtheora", "-q:v",
                       "7", part}) >= 0;
}

// Seconds of clip for which ffmpeg's start-up, as it takes on the part,
// is about 3 % of its whole run: 0 when ffmpeg cannot decode the part.
int chosen_seconds(const std::string &part)
{
    const double startup = run_ffmpeg(ffmpeg_decode_args(part, true));
    const double whole = run_ffmpeg(ffmpeg_decode_args(part, false));
    if (startup <= 0 || whole <= 0) return 0;
    const double per_second = std::max(whole - startup, 0.001) / ENCODED_SECONDS;
    return int(std::clamp(32 * startup / per_second, 30.0, 600.0));
}

// The part repeated by stream copy to the length (whole parts, rounded up):
// the decoder does the same work on every frame.
bool repeat_part(const std::string &part, int seconds, const std::string &clip)
{
    const int loops = (seconds + ENCODED_SECONDS - 1) / ENCODED_SECONDS - 1;
    return run_ffmpeg({"-y", "-stream_loop", std::to_string(loops), "-i", part, "-c", "copy", clip}) >= 0;
}

struct our_run {
    int frames = 0;
    double seconds = 0, startup = 0;
};

// Our side: the player of the video class, its clock moved on by pumping
// the manual audio output. Every frame is decoded
// and converted into the record's picture; nothing is uploaded or drawn.
bool our_decode(const std::string &clip, int frames, our_run *run)
{
    // The player logs a line per frame: kept out of the terminal meanwhile.
    fflush(stderr);
    int saved = dup(2), null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    // Half a frame's time a step: the channel's clock reads in whole
    // milliseconds, so a step of a whole frame would now and then pass one
    // over (decoded, but not shown).
    const uint32_t step_mix = AUDIO_MIX_RATE / FPS / 2;
    const double start = cpu_now();
    media_record *m = media_new();
    bool opened = media_open(m, to_utf16(clip).c_str()) == 0 && media_play(m) == 0;
    int32_t stamp = m->frame_stamp;
    for (int step = 0; opened && run->frames < frames && step < 2 * (frames + FPS); step++) {
        media_update(m);
        if (m->frame_stamp != stamp) {
            stamp = m->frame_stamp;
            if (run->frames++ == 0) run->startup = cpu_now() - start;
        }
        audio_output_pump(audio_system, nullptr, step_mix);
    }
    run->seconds = cpu_now() - start;
    media_close(m);
    dup2(saved, 2);
    close(saved);
    return opened;
}

} // namespace

int main(int argc, char **argv)
{
    audio_output_type = AUDIO_OUTPUT_MANUAL;
    register_all_classes();
    media_backends_install();
    char dir[] = "/tmp/bench_video_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string part = std::string(dir) + "/part.ogg", clip = std::string(dir) + "/clip.ogg";
    int seconds = argc > 1 ? std::max(atoi(argv[1]), 30) : 0;
    int status = 1;
    our_run ours;
    if (!encode_part(part) || (seconds == 0 && (seconds = chosen_seconds(part)) == 0) ||
        !repeat_part(part, seconds, clip)) {
        fprintf(stderr, "video: ffmpeg could not make the clip (Debian package ffmpeg, with libtheora)\n");
    } else if (const int frames = (seconds + ENCODED_SECONDS - 1) / ENCODED_SECONDS * ENCODED_SECONDS * FPS;
               !our_decode(clip, frames, &ours)) {
        fprintf(stderr, "video: our player could not open the clip\n");
    } else {
        const double theirs = run_ffmpeg(ffmpeg_decode_args(clip, false));
        const double their_startup = run_ffmpeg(ffmpeg_decode_args(clip, true));
        printf("%dx%d Theora, %d frames (%d s), decoded into RGB frames, one thread each, processor time\n",
               W, H, frames, frames / FPS);
        if (theirs > 0 && their_startup > 0) {
            const double our_fps = ours.frames / ours.seconds, their_fps = frames / theirs;
            printf("%-30s %12s %12s %8s\n", "", "tesmor", "ffmpeg", "ratio");
            printf("%-30s %12.1f %12.1f %8.2f\n", "frames per second", our_fps, their_fps,
                   our_fps / their_fps);
            printf("%-30s %11.1f%% %11.1f%%\n", "start-up share of the time",
                   100 * ours.startup / ours.seconds, 100 * their_startup / theirs);
            if (ours.startup > 0.05 * ours.seconds || their_startup > 0.05 * theirs)
                printf("(a start-up share is over 5 %%: run with a longer clip)\n");
            if (ours.frames != frames)
                printf("(our player showed %d of the %d frames)\n", ours.frames, frames);
            status = 0;
        } else {
            fprintf(stderr, "video: ffmpeg could not decode the clip\n");
        }
    }
    unlink(part.c_str());
    unlink(clip.c_str());
    rmdir(dir);
    media_close_all();
    sound_system_release();
    return status;
}
