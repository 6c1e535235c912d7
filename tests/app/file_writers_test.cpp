// Every writer of a user's file on a full disk: writes past a small file size
// limit fail as they do on a full disk (the limit's signal ignored). The old
// file must stay whole, no temporary file may be left beside it, and the
// failure logs one line; with room again the same writer replaces the file.
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "host/classes/files.h"
#include "imaging/image.h"
#include "imaging/imagefile.h"
#include "media/media.h"
#include "media/movie_backends.h"
#include "media/sound.h"
#include "support/manual_audio.h"
#include "support/native_call.h"
#include "support/test_files.h"
#include "support/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace
{

// Runs each writer twice on the same target, first under a lowered file size limit and then
// without it, and checks the target's content, the names beside it and the logged lines. The
// fixture creates the source files before the limit drops, since they are larger than it allows
// themselves. A full_disk object holds the limit for one block, so leaving the block gives the
// room back for the second run. The sources and generated pictures are noise from fixed seeds, so
// every run writes the same data.
const rlim_t LIMIT = 16384; // bytes a file may hold while the disk is "full"
// Much shorter than LIMIT, so the size check after the second run cannot be met by this text.
const std::string OLD = "the old file, which must survive";

// Noise, so that no encoder makes it small.
uint32_t noise_next(uint32_t *state)
{
    *state = *state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, the lowest one simply alternating, so the
    // bottom 8 are dropped and 24 bits are answered.
    return *state >> 8;
}

// The limit holds for the whole process while an object of this type lives. By default SIGXFSZ
// ends the process; when it is ignored, the write fails with EFBIG, whose text is the "File too
// large" in the expected lines.
struct full_disk {
    struct rlimit saved;
    void (*previous)(int);
    full_disk()
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        previous = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Lowers the soft limit and keeps the hard one, so that the destructor can raise it again
        // without privileges.
        small.rlim_cur = LIMIT;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~full_disk()
    {
        // The limit goes back up while the signal is still ignored. The other way round, there
        // would be a moment when a large write could end the process.
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }
};

class FileWriters : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        register_classes_with_manual_audio();
        media_backends_install();
    }
    void SetUp() override
    {
        vm_reset();
        dir = test_folder_new("file_writers");
        ASSERT_FALSE(dir.empty());
        std::filesystem::create_directories(dir + "/source");
        uint32_t state = 7;
        std::vector<int32_t> samples(44100);
        // Maps 16 bits of noise onto the signed sample range: 0 becomes -32768 and 65535 becomes
        // 32767. The 44100 samples take 88200 bytes, well past LIMIT.
        for (int32_t &v : samples) v = int32_t(noise_next(&state) & 0xFFFF) - 32768;
        wav = wav_file_write(dir + "/source/noise.wav", 1, 16, 44100, samples);
        std::string big;
        // 65536 letters, four times LIMIT. The generator runs on from the samples, so changing
        // their number changes this text too.
        for (int i = 0; i < 65536; i++) big += char('a' + noise_next(&state) % 26);
        big_text = big;
        write_file(dir + "/source/big.txt", big);
    }
    void TearDown() override
    {
        // Media still open is closed before the folder with its files is removed.
        media_close_all();
        std::filesystem::remove_all(dir);
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }

  public:
    std::string dir, wav, big_text;

    // The names in the folder of the targets.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir + "/out"))
            out.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted before they are compared with an
        // expected list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The writers, each writing the target named.
void save_string(const std::string &target, const std::string &text)
{
    method_descriptor *m = find_method(atom_intern_name("save_string"), TYPE_STRING);
    ASSERT_NE(m, nullptr);
    // The arguments go onto the VM stack in the order target, text, and the native is then called
    // directly, with no script involved.
    native_push(target.c_str());
    native_push(text.c_str());
    m->native();
}

void sound_save_as(const std::string &source, const std::string &target)
{
    auto *s = reinterpret_cast<sound_object *>(object_create(SOUND_TYPE_ID));
    ASSERT_NE(s, nullptr);
    // The field is filled by hand and the property's setter run afterwards, as an assignment in a
    // script would need; the check below relies on that setter to have loaded the sound.
    s->filename = wstring_from_utf8(source.c_str());
    // Counts the reference held by the field, which vm_string_unref() gives back below. The field
    // is then cleared, so object_free() does not meet the released string.
    s->filename->refcount = 1;
    find_property(atom_intern_name("filename"), SOUND_TYPE_ID)->setter(&s->header);
    ASSERT_NE(s->sound, nullptr);
    native_call(&s->header, "save_as", target.c_str(), 0.9f);
    vm_string_unref(s->filename);
    s->filename = nullptr;
    object_free(&s->header);
}

int32_t write_movie(const std::string &target, const std::string &old)
{
    media_record *m = media_new();
    m->width = 96;
    m->height = 64;
    m->frames_per_second = 10;
    m->quality = 1;
    // -2 keeps a failed open apart from the expected answers: the test accepts -1 on the full disk
    // and 0 with room, so -2 fails either run.
    if (media_writer_open(m, to_utf16(target).c_str()) != 0) return -2;
    EXPECT_TRUE(read_file(target) == old) << target << ": opening must leave the old movie alone";
    uint32_t state = 3;
    for (int f = 0; f < 6; f++) {
        // One frame is 96 * 64 * 3 = 18432 bytes before encoding, so six frames of noise leave the
        // encoder far more than LIMIT to store.
        for (size_t i = 0; i < size_t(96 * 64 * 3); i++)
            m->frame_image->pixels[i] = uint8_t(noise_next(&state));
        media_write_frame(m, m->frame_image);
    }
    // The results of the single frames are not looked at; the answer of the close stands for the
    // whole movie.
    return media_writer_close(m);
}

int32_t save_image(const std::string &target)
{
    image_record *image = image_new(128, 128, IMAGE_RGB, nullptr);
    uint32_t state = 5;
    // 128 * 128 * 3 = 49152 bytes of noise, three times LIMIT before encoding.
    for (size_t i = 0; i < size_t(128 * 128 * 3); i++) image->pixels[i] = uint8_t(noise_next(&state));
    int32_t r = image_save(to_utf16(target).c_str(), image, 1);
    image_free(image);
    return r;
}

TEST_F(FileWriters, AFullDiskLeavesTheOldFileWholeAndLogsOneLine)
{
    struct writer {
        const char *name; // the target in dir/out
        const char *line; // the failure's line: %s is the target
        bool has_result;  // answers 0 or -1
        std::function<int32_t(FileWriters *, const std::string &)> write;
    } writers[] = {
        {"text.txt", "err: Unable to write \"%s\": File too large.\n", false,
         [](FileWriters *t, const std::string &p) {
             save_string(p, t->big_text);
             return 0;
         }},
        {"copy.wav", "err: Unable to write \"%s\": File too large.\n", false,
         [](FileWriters *t, const std::string &p) {
             sound_save_as(t->wav, p);
             return 0;
         }},
        {"copy.ogg", "warn: Unable to write file %s\n", false,
         [](FileWriters *t, const std::string &p) {
             sound_save_as(t->wav, p);
             return 0;
         }},
        {"copied.txt", "err: Unable to write \"%s\": File too large.\n", true,
         [](FileWriters *t, const std::string &p) {
             return io_files_copy(to_utf16(t->dir + "/source/big.txt").c_str(), to_utf16(p).c_str());
         }},
        {"movie.ogg", "err: Unable to write \"%s\": File too large.\n", true,
         [](FileWriters *, const std::string &p) { return write_movie(p, read_file(p)); }},
        {"movie.mov", "err: Unable to write \"%s\": File too large.\n", true,
         [](FileWriters *, const std::string &p) { return write_movie(p, read_file(p)); }},
        {"picture.tga", "err: Unable to write \"%s\": File too large.\n", true,
         [](FileWriters *, const std::string &p) { return save_image(p); }},
        {"picture.jpg", "err: Unable to write \"%s\": File too large.\n", true,
         [](FileWriters *, const std::string &p) { return save_image(p); }},
    };
    for (const writer &w : writers) {
        // A fresh folder for each writer, so a leftover from one cannot be blamed on the next.
        std::filesystem::remove_all(dir + "/out");
        std::filesystem::create_directories(dir + "/out");
        const std::string target = dir + "/out/" + w.name;
        write_file(target, OLD);
        char expected[1024];
        snprintf(expected, sizeof expected, w.line, target.c_str());

        int32_t result;
        testing::internal::CaptureStderr();
        {
            // The inner block limits the write alone; the checks below run with the old limit
            // back.
            full_disk full;
            result = w.write(this, target);
        }
        std::string log = testing::internal::GetCapturedStderr();
        // Writers without a result answer 0 even when they fail, so for them the log and the files
        // are the evidence.
        if (w.has_result) {
            EXPECT_EQ(result, -1) << w.name;
        }
        EXPECT_TRUE(read_file(target) == OLD) << w.name << ": the old file is cut or replaced";
        EXPECT_EQ(names(), std::vector<std::string>{w.name}) << w.name << ": nothing is left beside it";
        std::string failures;
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            // A last line without a newline: end is put on the final character, so the rest is
            // taken and the loop stops.
            if (end == std::string::npos) end = log.size() - 1;
            std::string line = log.substr(at, end + 1 - at);
            // Matches both "Unable to" and "unable to". Matching lines are joined, so a second
            // failure line breaks the comparison below, while other log lines are ignored.
            if (line.find("nable to") != std::string::npos) failures += line;
        }
        EXPECT_EQ(failures, expected) << w.name << "\n" << log;

        // With room again the file is replaced whole.
        testing::internal::CaptureStderr();
        result = w.write(this, target);
        log = testing::internal::GetCapturedStderr();
        if (w.has_result) {
            EXPECT_EQ(result, 0) << w.name;
        }
        EXPECT_EQ(log.find("nable to"), std::string::npos) << w.name << "\n" << log;
        const std::string written = read_file(target);
        // Shows that the first run had to hit the limit: the finished file is larger than LIMIT
        // allows.
        EXPECT_GT(written.size(), LIMIT) << w.name;
        EXPECT_TRUE(written != OLD) << w.name;
        EXPECT_EQ(names(), std::vector<std::string>{w.name}) << w.name;
    }
}

} // namespace
