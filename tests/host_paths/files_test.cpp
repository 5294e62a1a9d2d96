// Whole-file reads of inputs that someone else may have put in place: only
// regular files within the size bound are read; a pipe, a device or a
// folder is refused at once rather than waited on or read without end.
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "host/embed.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

struct ReadCase {
    const char *what;
    int expected;   // 0 or the errno value
};

TEST(HostFiles, OnlyRegularFilesWithinTheBoundAreRead)
{
    TempDir tmp;
    testsupport::write_file(tmp / "small", "twelve bytes");
    testsupport::write_file(tmp / "large", std::string(4097, 'x'));
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_directory(tmp / "folder");
    fs::create_symlink("/dev/zero", tmp / "zero");
    fs::create_symlink(tmp / "small", tmp / "link");

    const ReadCase cases[] = {
        {"small", 0},        {"link", 0},       {"large", EFBIG},   {"fifo", EINVAL},
        {"zero", EINVAL},    {"folder", EINVAL}, {"missing", ENOENT},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.what);
        char *text = reinterpret_cast<char *>(1);
        size_t length = 99;
        int err = host_read_regular_file((tmp / c.what).c_str(), 4096, &text, &length);
        EXPECT_EQ(err, c.expected) << host_read_error_text(err);
        if (c.expected == 0) {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text, length), "twelve bytes");
            EXPECT_EQ(text[length], '\0');
        } else {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(length, 0u);
        }
        sysmem_freeptr(text);
    }
    EXPECT_STREQ(host_read_error_text(EINVAL), "not a regular file");
}

}  // namespace
