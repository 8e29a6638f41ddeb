// The local directory calls of the platform layer: the current directory and directory creation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>

#include "k7TestSupport.h"
#include "sys/os/k7sysDirectory.h"
#include "sys/os/k7sysError.h"

using namespace k7sys;
namespace fs = std::filesystem;

namespace {

// Runs the directory calls against a real temporary directory. Each test first makes that
// directory current, so the relative names it passes resolve there and the results can be compared
// with the disk. The current directory belongs to the whole process, so the fixture records it
// before a test and returns to it afterwards.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char buffer[PATH_MAX];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        m_Saved = buffer;
        // The system reports the current directory with symbolic links resolved, so the expected
        // path is resolved too; otherwise a temporary directory reached through a link would
        // compare unequal.
        m_Root = fs::canonical(m_Dir.Path()).string();
    }
    // Runs before the fixture's members are destroyed, so the process has left the temporary
    // directory by the time m_Dir goes.
    void TearDown() override { EXPECT_EQ(chdir(m_Saved.c_str()), 0); }

    k7test::TempDir m_Dir;
    std::string m_Saved;
    std::string m_Root;
};

TEST_F(DirectoryTest, CurrentDirectoryFollowsSetCurrentDirectory) {
    ASSERT_TRUE(SetCurrentDirectoryA(m_Root.c_str()));
    char buffer[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(sizeof buffer, buffer);
    EXPECT_EQ(length, m_Root.size());
    EXPECT_EQ(std::string(buffer), m_Root);
}

TEST_F(DirectoryTest, TooSmallBufferGetsTheNeededSizeAndNothingWritten) {
    ASSERT_TRUE(SetCurrentDirectoryA(m_Root.c_str()));
    char buffer[8] = "keep";
    DWORD needed = GetCurrentDirectoryA(static_cast<DWORD>(m_Root.size()), buffer);  // no room for '\0'
    // A refusal counts the terminator and a success does not: for a 7-character path, size 7
    // returns 8, while a large enough buffer returns 7.
    EXPECT_EQ(needed, m_Root.size() + 1);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(GetCurrentDirectoryA(0, nullptr), m_Root.size() + 1);
}

TEST_F(DirectoryTest, CreateDirectoryMakesOneLevelRelativeToTheCurrentDirectory) {
    ASSERT_TRUE(SetCurrentDirectoryA(m_Root.c_str()));
    EXPECT_TRUE(CreateDirectoryA("made", nullptr));
    EXPECT_TRUE(fs::is_directory(m_Root + "/made"));
    EXPECT_TRUE(SetCurrentDirectoryA("made"));
    EXPECT_TRUE(CreateDirectoryA("inner", nullptr));
    EXPECT_TRUE(fs::is_directory(m_Root + "/made/inner"));
}

TEST_F(DirectoryTest, FailuresCarryTheirCodes) {
    ASSERT_TRUE(SetCurrentDirectoryA(m_Root.c_str()));
    ASSERT_TRUE(CreateDirectoryA("twice", nullptr));
    k7test::WriteFile(m_Root + "/file", "x");
    struct Case {
        const char* what;
        std::function<BOOL()> call;
        DWORD error;
    };
    // The rows depend on the state made above: "twice" exists as a directory and "file" as a
    // regular file.
    const Case cases[] = {
        {"create existing", [] { return CreateDirectoryA("twice", nullptr); }, ERROR_ALREADY_EXISTS},
        {"create without parent", [] { return CreateDirectoryA("no/parent", nullptr); }, ERROR_PATH_NOT_FOUND},
        {"create empty", [] { return CreateDirectoryA("", nullptr); }, ERROR_PATH_NOT_FOUND},
        {"set missing", [] { return SetCurrentDirectoryA("missing"); }, ERROR_PATH_NOT_FOUND},
        {"set a file", [] { return SetCurrentDirectoryA("file"); }, ERROR_PATH_NOT_FOUND},
        {"set null", [] { return SetCurrentDirectoryA(nullptr); }, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Five of the six rows expect the same code, so one left over from the row before could
        // pass for a fresh one.
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    char buffer[MAX_PATH];
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), m_Root.size());  // unchanged by the failures
}

}  // namespace
