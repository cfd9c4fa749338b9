// The logger's channels, the Log class with and without a logger, and the log file
// (written in a scratch directory, never in the working tree).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/HxLogger.h"
#include "runtime/QvDateFunctions.h"

namespace tessaly {
namespace {

// Records what the handlers received. LastE only borrows the exception, so it may be compared
// while the exception lives but owns nothing.
struct TCapture {
    std::vector<std::string> Lines;
    const Exception* LastE = nullptr;
    TObject* LastSender = nullptr;
};

// Connects the four channels to one capture, with a prefix for each, so that a message sent to the
// wrong handler shows in Lines. The handlers hold a reference to the capture, which must therefore
// live as long as the logger may call them.
void Attach(THxLogger& logger, TCapture& c) {
    // Returns a new handler for each prefix. The prefix pointer is copied into it, as the
    // parameter is gone once this call returns.
    auto message = [&c](const char* tag) {
        return [&c, tag](TObject* sender, const std::string& m) {
            c.LastSender = sender;
            c.Lines.push_back(std::string(tag) + m);
        };
    };
    logger.OnLogMessage1 = message("1:");
    logger.OnLogMessage2 = message("2:");
    logger.OnLogMessage3 = message("3:");
    logger.OnLogError = [&c](TObject* sender, const std::string& m, const Exception* e) {
        c.LastSender = sender;
        c.LastE = e;
        c.Lines.push_back("E:" + m);
    };
}

TEST(THxLogger, ChannelsReachTheirOwnHandlerWithTheLoggerAsSender) {
    THxLogger logger;
    TCapture c;
    Attach(logger, c);
    Log::Message1(&logger, "a");
    Log::Message2Fmt(&logger, "b%d", 2);
    Log::Message3(&logger, "c");
    const Exception e("y");
    // The message of the exception follows the text on a line of its own, giving "x\r\ny"; with a
    // null exception, as in the next call, only the text is passed on.
    Log::Error(&logger, "x", &e);
    EXPECT_EQ(&e, c.LastE);
    Log::ErrorFmt(&logger, "n%s", nullptr, "o");
    EXPECT_EQ(nullptr, c.LastE);
    EXPECT_EQ((std::vector<std::string>{"1:a", "2:b2", "3:c", "E:x\r\ny", "E:no"}), c.Lines);
    EXPECT_EQ(&logger, c.LastSender);
}

TEST(THxLogger, WithoutHandlersOrWithoutALoggerNothingHappens) {
    THxLogger logger;
    logger.LogMessage1("a");
    logger.LogError("b", nullptr);
    Log::Message1(nullptr, "a");
    Log::Error(nullptr, "a", nullptr);
    // With no logger the text is not even formatted: a bad format cannot raise.
    EXPECT_NO_THROW(Log::Message1Fmt(nullptr, "%d", "not a number"));
    EXPECT_NO_THROW(Log::ErrorFmt(nullptr, "%d", nullptr, "not a number"));
}

// The handler of one channel logs to another while the first call is still running, so the logger
// must not hold a lock that blocks this. After an exception from a handler the logger has to keep
// working, which the third message shows.
TEST(THxLogger, HandlerMayLogThroughTheSameLoggerAndItsExceptionPassesOn) {
    THxLogger logger;
    std::vector<std::string> seen;
    logger.OnLogMessage2 = [&seen](TObject*, const std::string& m) { seen.push_back(m); };
    logger.OnLogMessage1 = [&logger](TObject*, const std::string& m) {
        // Logs before it throws, which is why "inner fail" is among the expected lines.
        logger.LogMessage2("inner " + m);
        if (m == "fail")
            throw EListError("handler failed");
    };
    logger.LogMessage1("ok");
    EXPECT_THROW(logger.LogMessage1("fail"), EListError);
    logger.LogMessage1("again");
    EXPECT_EQ((std::vector<std::string>{"inner ok", "inner fail", "inner again"}), seen);
}

TEST(THxLogger, EachSideHasItsOwnProcessWideLogger) {
    ASSERT_NE(nullptr, DefaultLogger());
    ASSERT_NE(nullptr, TdsDefaultLogger());
    EXPECT_NE(DefaultLogger(), TdsDefaultLogger());
}

TEST(THxLogger, DateTimeTextLeavesOutMidnight) {
    // A value without a time part gives the date alone; the next check adds a time to the same day
    // and gets both.
    EXPECT_EQ("2024-02-29", LogDateTimeText(EncodeDate(2024, 2, 29)));
    EXPECT_EQ("2024-02-29 13:05:09", LogDateTimeText(EncodeDate(2024, 2, 29) + EncodeTime(13, 5, 9, 0)));
}

// Runs the body with the scratch directory as the current directory.
class LogFileTest : public testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/tessaly-log-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        FDir = tmpl;
        // The old folder is saved before the change so that TearDown can return to it.
        ASSERT_NE(nullptr, getcwd(FOld, sizeof(FOld)));
        ASSERT_EQ(0, chdir(FDir.c_str()));
    }
    // Leaves the scratch folder first, then empties it, since rmdir removes only empty folders.
    // The results of unlink are ignored because not each test creates both files.
    void TearDown() override {
        ASSERT_EQ(0, chdir(FOld));
        unlink((FDir + "/log.log").c_str());
        unlink((FDir + "/target").c_str());
        rmdir(FDir.c_str());
    }
    std::string ReadLog() {
        // Binary mode keeps the "\r\n" line ends as they were written.
        std::ifstream in(FDir + "/log.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string FDir;
    char FOld[4096];
};

TEST_F(LogFileTest, CreatesTheFileAndAppendsOneLinePerCall) {
    // The name is relative to the current folder, which is why the fixture changes it before
    // anything is logged.
    EXPECT_EQ("./log.log", GetLogFileName());
    WriteToLogFile("first");
    std::string text = ReadLog();
    ASSERT_EQ(1, std::count(text.begin(), text.end(), '\n'));
    EXPECT_NE(std::string::npos, text.find("\tfirst\r\n"));
    // The two bytes of the accented letter must reach the file unchanged.
    WriteToLogFile("caf\xC3\xA9");
    text = ReadLog();
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(0u, text.find(text.substr(0, text.find('\t'))));
    EXPECT_NE(std::string::npos, text.find("\tfirst\r\n"));
    EXPECT_NE(std::string::npos, text.find("\tcaf\xC3\xA9\r\n"));
    struct stat st;
    ASSERT_EQ(0, stat("log.log", &st));
    // A newly created log can be read and written by its owner only.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
}

TEST_F(LogFileTest, ExistingContentIsKept) {
    {
        // The inner block closes the stream, so the old line is on disk before the logger opens
        // the file.
        std::ofstream out("log.log", std::ios::binary);
        out << "old line\r\n";
    }
    WriteToLogFile("new");
    const std::string text = ReadLog();
    EXPECT_EQ(0u, text.find("old line\r\n"));
    EXPECT_NE(std::string::npos, text.find("\tnew\r\n"));
}

TEST_F(LogFileTest, UnwritableLogIsIgnoredAndNeverEmptied) {
    {
        std::ofstream out("log.log", std::ios::binary);
        out << "keep me\r\n";
    }
    // Makes the file read-only for its owner, so opening it for writing normally fails; the
    // failure must not reach the caller.
    ASSERT_EQ(0, chmod("log.log", 0400));
    EXPECT_NO_THROW(WriteToLogFile("lost"));
    ASSERT_EQ(0, chmod("log.log", 0600));
    // Running as root the write may succeed; what matters is that nothing was lost.
    EXPECT_EQ(0u, ReadLog().find("keep me\r\n"));
}

TEST_F(LogFileTest, SymbolicLinkInPlaceOfTheLogIsNotFollowed) {
    {
        std::ofstream out("target", std::ios::binary);
        out << "precious";
    }
    // The link stands where the log would be created. Writing through it would change the target,
    // whose content is compared afterwards.
    ASSERT_EQ(0, symlink((FDir + "/target").c_str(), "log.log"));
    WriteToLogFile("attack");
    std::ifstream in(FDir + "/target", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ("precious", s.str());
}

} // namespace
} // namespace tessaly
