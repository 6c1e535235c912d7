// The main of every test executable. A test executable runs its tests in
// one process (by hand, whole or in any order) or a file's tests at a time
// (ctest); either way each test suite starts from the engine's start state:
// the compiler set up first, as the runtime's start does (its token atoms
// must be the first names interned), and an empty class registry at the
// start of every suite (with none of the destroy hooks the class modules
// add for their classes), so that the classes a suite registers, or the
// test classes of the suite before, never reach the next one. A suite that needs
// the program's classes registers them in its own set-up.
#include "engine/compiler/compile.h"
#include "engine/machine/classes.h"
#include "engine/machine/object.h"

#include <gtest/gtest.h>

namespace
{

// Added after the environments of the test files, so that one that needs
// a fresh atom table (the atom tests, run on their own) has it first.
struct compiler_first : testing::Environment {
    void SetUp() override { compiler_init(); }
};

struct fresh_registry_per_suite : testing::EmptyTestEventListener {
    void OnTestSuiteStart(const testing::TestSuite &) override
    {
        classes_reset();
        object_drop_class_destroy_hooks();
    }
};

} // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new compiler_first);
    testing::UnitTest::GetInstance()->listeners().Append(new fresh_registry_per_suite);
    return RUN_ALL_TESTS();
}
