/*
 * Tests the text helpers the service manager depends on. encodeLine and decodeLine carry any field
 * list on one line, validServiceName refuses names that could reach another file, splitBinaryPath
 * splits a binary path into words without a shell (quoteProgramPath is its inverse), and
 * formatEventLine writes one log entry.
 */
#include "EventLog.h"
#include "ScmPlaces.h"
#include "ScmWire.h"

#include <gtest/gtest.h>

using namespace talvon::scm;

TEST(ScmWire, FieldsSurviveTheLineWhateverTheyHold)
{
    // Covers an empty field, blanks, quotes, backslashes, CR and LF, a percent sign, control and
    // high bytes, and a NUL kept by the length-10 constructor.
    const Fields fields {"", "plain", "two words", "quote\" back\\slash", "line\nend\r", "per%cent", "\x01\x7f\xff",
        std::string("nul\0inside", 10), "Dienst\xC3\xA9"};
    const std::string line = encodeLine(fields);
    // No newline survives encoding, so one record is always one line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(decodeLine(line), fields);
    // An empty line decodes to no fields at all.
    EXPECT_TRUE(decodeLine("").empty());
    // A broken escape stays as written rather than eating what follows.
    EXPECT_EQ(decodeLine("a%4 b%zz"), Fields({"a%4", "b%zz"}));
}

// The name limit is in bytes: 256 passes and 257 fails. "." and ".." are refused because they name
// folders. Slash, backslash, newline, tab and NUL are refused too.
TEST(ScmPlaces, ServiceNamesThatCouldNameAnotherFileAreRefused)
{
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"DravikTalvonFPService", true},
        {"with blank", true},
        {"Dienst\xC3\xA9", true},
        {std::string(256, 'n'), true},
        {std::string(257, 'n'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"a\nb", false},
        {"tab\there", false},
        {std::string("nul\0", 4), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validServiceName(c.name), c.valid) << c.name;
}

// Quotes group a word, a backslash inside quotes escapes a quote or a backslash, and runs of
// blanks split words. A semicolon is an ordinary character, so "\"/bin/x\";rm" becomes the single
// word /bin/x;rm, followed by -rf and /.
TEST(ScmPlaces, BinaryPathsSplitWithoutAShell)
{
    const struct {
        std::string binaryPath;
        std::vector<std::string> words;
    } cases[] = {
        {"\"/opt/talvon/server\"", {"/opt/talvon/server"}},
        {"\"/opt/with space/server\"", {"/opt/with space/server"}},
        {"\"/opt/q\\\"uote/server\"", {"/opt/q\"uote/server"}},
        {"\"/opt/back\\\\slash/server\"", {"/opt/back\\slash/server"}},
        {"/usr/bin/server -x  \"a b\"", {"/usr/bin/server", "-x", "a b"}},
        {"\"/bin/x\";rm -rf /", {"/bin/x;rm", "-rf", "/"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitBinaryPath(c.binaryPath), c.words) << c.binaryPath;
    // quoteProgramPath followed by splitBinaryPath gives back the path as its one word, even with
    // blanks, quotes or a trailing backslash.
    for (const std::string path : {"/plain/path", "/with space/and \"quotes\"", "/back\\slash\\"})
        EXPECT_EQ(splitBinaryPath(quoteProgramPath(path)), std::vector<std::string>({path})) << path;
}

// Checks the exact line: the tab and newline are escaped, the strings are joined by \0,
// backslashes are doubled, the data is lowercase hex and the line ends in a newline.
TEST(EventLog, OneEntryIsOneLineWithItsFieldsInOrder)
{
    EventEntry entry {"Source\tName", 1, 70000, 3, {"first\nline", "second\\"}, std::string("\x00\xff\x10", 3)};
    // 2021-01-02T03:04:05.678Z
    EXPECT_EQ(formatEventLine(entry, 1609556645678LL),
        "2021-01-02T03:04:05.678Z\tSource\\tName\t1\t70000\t3\tfirst\\nline\\0second\\\\\t00ff10\n");
}
