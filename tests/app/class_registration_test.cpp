// Every class module's registrations are taken by the registry, and one the
// registry refuses says so on the log, naming the class and the member.
#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/types.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Type number of the class that the log lines below call image_source; the tests use it both as
// the lookup key and as a type word.
constexpr int32_t IMAGE_SOURCE_TYPE = 89;

// Gives the refused registrations a function address to pass; no test here calls it.
void native_nothing() {}

int32_t atom(const char *name)
{
    return atom_intern_name(name);
}

// The warning lines of a piece of log text.
std::string warnings_in(const std::string &log)
{
    std::string out;
    size_t at = 0;
    // A match counts anywhere in a line, and the copy runs from "warn: " through the newline, so
    // any text before the match is dropped.
    while ((at = log.find("warn: ", at)) != std::string::npos) {
        size_t end = log.find('\n', at);
        out += log.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        // Moving past the copied text keeps the loop advancing; a last line without a newline sets
        // the position to the log's size, where the next search finds nothing.
        at = end == std::string::npos ? log.size() : end;
    }
    return out;
}

class ClassRegistration : public ::testing::Test
{
  protected:
    static std::string start_up_log;

    // Runs once before the suite's first test, so registration happens a single time and its log
    // is kept for StartUpRefusesNothing. The other tests rely on the classes registered here.
    static void SetUpTestSuite()
    {
        testing::internal::CaptureStderr();
        register_all_classes();
        start_up_log = testing::internal::GetCapturedStderr();
    }
};

std::string ClassRegistration::start_up_log;

TEST_F(ClassRegistration, StartUpRefusesNothing)
{
    EXPECT_EQ(warnings_in(start_up_log), "");
}

// The two methods whose word lists once did not match their counts.
TEST_F(ClassRegistration, DistortWithTwoMapsTakesFourteenArguments)
{
    for (const char *name : {"do_distort2", "do_distort_vector2"}) {
        method_descriptor *m = find_method(atom(name), IMAGE_SOURCE_TYPE);
        // Stops the test on a null result, since the checks below dereference it.
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->param_count, 14) << name;
        EXPECT_EQ(m->result_count, 0) << name;
        // The mask leaves just the element type, so other bits in the word do not affect the
        // comparison.
        EXPECT_EQ(m->self_type & TYPE_ELEMENT_MASK, IMAGE_SOURCE_TYPE) << name;
        EXPECT_EQ(m->param_types[0] & TYPE_ELEMENT_MASK, IMAGE_SOURCE_TYPE) << name;
        // Index 13 is the last of the 14 parameters; it is compared unmasked, so an extra bit
        // would fail.
        EXPECT_EQ(m->param_types[13], TYPE_INT32) << name;
    }
}

TEST_F(ClassRegistration, RefusalsAreLogged)
{
    struct row {
        const char *label;
        bool (*attempt)();
        const char *line;
    };
    const row rows[] = {
        {"parameters run out",
         [] {
             // Zero results and three parameters call for three type words, but two follow.
             return register_method("broken", native_nothing, 0, 3, IMAGE_SOURCE_TYPE, TYPE_INT32) != nullptr;
         },
         "warn: method image_source.broken not registered: its type words do not match their counts\n"},
        {"words left over",
         [] {
             // One parameter uses up IMAGE_SOURCE_TYPE, which leaves TYPE_INT32 over.
             return register_method("spare", native_nothing, 0, 1, IMAGE_SOURCE_TYPE, TYPE_INT32) != nullptr;
         },
         "warn: method image_source.spare not registered: its type words do not match their counts\n"},
        {"self without class", [] { return register_method("lost", native_nothing, 0, 1, 175) != nullptr; },
         "warn: method lost of type 175 not registered: its class is not registered\n"},
        {"property without class",
         [] { return register_property("lost", 175, 0, TYPE_INT32, nullptr, 0) != nullptr; },
         "warn: property lost of type 175 not registered: its class is not registered\n"},
        {"constant without class", [] { return register_constant("LOST", 175, TYPE_INT32, 1) != nullptr; },
         "warn: constant LOST of type 175 not registered: its class is not registered\n"},
    };
    for (const row &r : rows) {
        // Each attempt gets its own capture, so the exact comparison below also fails on a second
        // warning.
        testing::internal::CaptureStderr();
        bool registered = r.attempt();
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(registered) << r.label;
        EXPECT_EQ(warnings_in(log), r.line) << r.label;
    }
}

} // namespace
