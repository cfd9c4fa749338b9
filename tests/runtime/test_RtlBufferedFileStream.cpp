/*
 * Runs the buffered file stream on real files and compares what the stream reports with what has
 * reached the file at that moment. Small buffers put the edges of the window where a case needs
 * them, and a separate read of the file tells pending bytes from written ones. The last test
 * drives random sequences of operations, replays them in Python on an unbuffered copy and compares
 * the two logs line by line.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "TestUtil.h"
#include "runtime/PythonOracle.h"
#include "runtime/RtlStreams.h"

using namespace tessaly;
using namespace tessaly::testutil;

namespace {

// Opens the file anew on each call, so it sees what has been written out and none of the bytes a
// stream still holds back. A file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& data) {
    // The temporary closes at the end of the statement, so the data is in the file on return.
    // Truncating keeps the same file, so a stream that already has it open sees the new content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string ReadText(TStream& s, int32_t count) {
    std::string out(static_cast<size_t>(count), '\0');
    // Cut to the number of bytes Read returned, so a short read at the end of the file shows as a
    // shorter text.
    out.resize(static_cast<size_t>(s.Read(out.data(), count)));
    return out;
}

void WriteText(TStream& s, const std::string& text) {
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(s.Write(text.data(), static_cast<int32_t>(text.size())), static_cast<int32_t>(text.size()));
}

} // namespace

TEST(BufferedFileStream, ReadOfBufferSizeGoesStraightToTheFile) {
    TScratchDir dir;
    const std::string path = dir.File("f.bin");
    WriteFile(path, "abcdefgh");
    TBufferedFileStream s(path, fmOpenReadWrite, 4);
    EXPECT_EQ(s.BufferEnd(), 4); // the constructor filled the window
    // Changed behind the stream's back: only a read that bypasses the buffer sees it.
    WriteFile(path, "ABCDEFGH");
    // Three bytes are fewer than the buffer holds, so they come from the window, which still has
    // the old lower-case text.
    EXPECT_EQ(ReadText(s, 3), "abc");
    s.SetPosition(0);
    // Four bytes equal the buffer size, so the read goes past the window and returns the new text.
    // From 4 on, four bytes are left, and the request for 100 gets just those.
    EXPECT_EQ(ReadText(s, 4), "ABCD");
    EXPECT_EQ(ReadText(s, 100), "EFGH");
    // At the end of the file a read through the buffer and one around it both give nothing, and
    // the position stays at 8.
    EXPECT_EQ(ReadText(s, 1), "");
    EXPECT_EQ(ReadText(s, 8), "");
    EXPECT_EQ(s.Position(), 8);
}

TEST(BufferedFileStream, SeekToBufferEndKeepsTheWindowOneFurtherWritesItBack) {
    TScratchDir dir;
    const std::string path = dir.File("f.bin");
    WriteFile(path, "0123456789");
    TBufferedFileStream s(path, fmOpenReadWrite, 8);
    WriteText(s, "ab");
    EXPECT_TRUE(s.Modified());
    // The window covers bytes 0 to 7, and the position just behind it still counts as inside. "ab"
    // therefore stays pending and the file keeps its old content.
    EXPECT_EQ(s.Seek(int64_t(8), soBeginning), 8);
    EXPECT_TRUE(s.Modified());
    EXPECT_EQ(s.BufferEnd(), 8);
    EXPECT_EQ(ReadFile(path), "0123456789");
    EXPECT_EQ(s.Seek(int64_t(1), soCurrent), 9);
    EXPECT_FALSE(s.Modified());
    // An equal start and end mean an empty window: the seek to 9 wrote the changes back and
    // dropped the buffered bytes.
    EXPECT_EQ(s.BufferStart(), s.BufferEnd());
    EXPECT_EQ(ReadFile(path), "ab23456789");
}

TEST(BufferedFileStream, PendingBytesReachTheFileAtFlushSizeAndDestruction) {
    TScratchDir dir;
    const std::string path = dir.File("f.bin");
    {
        TBufferedFileStream s(path, fmCreate, 16);
        WriteText(s, "hello");
        // The file exists but is empty, since five bytes fit into the 16-byte buffer.
        EXPECT_EQ(ReadFile(path), "");
        s.Flush();
        EXPECT_EQ(ReadFile(path), "hello");
        WriteText(s, "!!");
        EXPECT_EQ(s.Size(), 7); // counts the pending bytes
        EXPECT_EQ(s.Position(), 7);
        // Not flushed on purpose: the destructor at the end of the block has to write "!!" and
        // "xy".
        WriteText(s, "xy");
    }
    EXPECT_EQ(ReadFile(path), "hello!!xy");
}

TEST(BufferedFileStream, SetSizeWritesPendingBytesFirstAndMovesToTheNewSize) {
    TScratchDir dir;
    const std::string path = dir.File("f.bin");
    WriteFile(path, "0123456789");
    TBufferedFileStream s(path, fmOpenReadWrite, 8);
    s.SetPosition(2);
    WriteText(s, "AB");
    // "AB" lies in the part that is kept, so it has to reach the file before the cut: 01AB456789
    // shortened to 5 is 01AB4. Writing the window back after the cut could lengthen the file
    // again.
    s.SetSize(5);
    EXPECT_EQ(s.Position(), 5);
    EXPECT_EQ(ReadFile(path), "01AB4");
    s.SetPosition(0);
    WriteText(s, "z");
    s.SetSize(7); // above the window: the pending byte stays pending
    EXPECT_EQ(s.Position(), 7);
    s.Flush();
    // The length 7 is passed because the zero bytes added by growing the file would otherwise end
    // the literal early.
    EXPECT_EQ(ReadFile(path), std::string("z1AB4\0\0", 7));
}

// A write that starts inside the window but past the buffered bytes must not write
// back what the buffer memory held in the gap.
TEST(BufferedFileStream, WritePastTheBufferedBytesLeavesNoStaleBytes) {
    TScratchDir dir;
    const std::string path = dir.File("f.bin");
    WriteFile(path, "01234567");
    {
        TBufferedFileStream s(path, fmOpenReadWrite, 16);
        s.SetSize(4); // empties the window; the buffer memory still holds "01234567"
        // Position 6 lies behind the four bytes of the file but within the 16-byte window. Bytes 4
        // and 5 form the gap, which has to read as zeros and not as the old "45".
        s.SetPosition(6);
        WriteText(s, "Z");
    }
    EXPECT_EQ(ReadFile(path), std::string("0123\0\0Z", 7));
}

TEST(BufferedFileStream, WriteOnlyFileReceivesOnlyWrittenBytes) {
    TScratchDir dir;
    const std::string path = dir.File("f.bin");
    WriteFile(path, "0123456789");
    {
        TBufferedFileStream s(path, fmOpenWrite, 4);
        // The file cannot be read in this mode, so the stream does not know the bytes around a
        // write and must leave them alone. Offsets 2, 3 and 7 change and the rest stays.
        s.SetPosition(2);
        WriteText(s, "ab");
        s.SetPosition(7);
        WriteText(s, "c");
        uint8_t b;
        EXPECT_THROW(s.Read(&b, 1), EReadError);
    }
    EXPECT_EQ(ReadFile(path), "01ab456c89");
}

TEST(BufferedFileStream, FailedWriteBackRaises) {
    // This Linux device refuses writes as if the disk were full, which makes a write-back fail on
    // demand.
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    TBufferedFileStream s("/dev/full", fmOpenReadWrite, 16);
    // Succeeds because three bytes fit into the buffer; the error comes to light at Flush.
    WriteText(s, "abc");
    try {
        s.Flush();
        FAIL() << "a write-back the device refused passed";
    } catch (const EWriteError& e) {
        EXPECT_STREQ(e.what(), "Stream write error");
    }
    EXPECT_TRUE(s.Modified()); // kept: the destructor tries again and stays quiet
}

TEST(BufferedFileStream, CreatedFileGetsReadWriteRightsUnderUmask) {
    TScratchDir dir;
    // The mask belongs to the whole process, so the old one is put back after the block. With 022
    // the expected rights are known: 0666 without those bits is 0644.
    const mode_t mask = ::umask(022);
    {
        TBufferedFileStream s(dir.File("a.bin"), fmCreate, 8);
        // Rights passed explicitly go through the mask too, but 022 clears nothing in 0600.
        TBufferedFileStream t(dir.File("b.bin"), fmCreate, 0600u, 8);
    }
    ::umask(mask);
    struct stat st;
    ASSERT_EQ(::stat(dir.File("a.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(dir.File("b.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BufferedFileStream, ConstructionErrors) {
    TScratchDir dir;
    // The directory "no" does not exist, so neither creating nor opening can succeed. The error
    // class tells which of the two was tried.
    const std::string missing = dir.File("no/such.bin");
    try {
        TBufferedFileStream s(missing, fmCreate, 8);
        FAIL();
    } catch (const EFCreateError& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
    }
    EXPECT_THROW(TBufferedFileStream(missing, fmOpenRead, 8), EFOpenError);
    try {
        // The path is fine here, so the refusal comes from the buffer size alone.
        TBufferedFileStream s(dir.File("z.bin"), fmCreate, 0);
        FAIL();
    } catch (const EStreamError& e) {
        EXPECT_STREQ(e.what(), "Invalid stream buffer size (0)");
    }
}

// Random reads, writes, seeks and size changes against the same operations done by
// Python on an unbuffered file: the same bytes read, the same positions, the same file.
TEST(BufferedFileStream, MatchesPythonFileOperations) {
    if (!PythonAvailable())
        GTEST_SKIP() << "no /usr/bin/python3";
    TScratchDir dir;
    // The fixed seed repeats the same operations in each run of the test.
    std::mt19937 rng(7349);
    std::vector<std::string> args;
    std::vector<std::string> expected;
    int run = 0;
    // With size 1 a transfer of one byte or more already reaches the buffer size; with 4096 many
    // stay within the window.
    for (const int32_t bufferSize : {1, 7, 4096}) {
        for (int seed = 0; seed < 4; ++seed, ++run) {
            // Gives 43, 61 and 12000 for the three buffer sizes; the last would be 12328 without
            // the cap. The initial file is shorter than this and may be empty.
            const int32_t span = std::min(3 * bufferSize + 40, 12000);
            std::string init(rng() % static_cast<uint32_t>(span), '\0');
            for (char& c : init)
                c = static_cast<char>(rng());
            // Both files start with the same bytes. The stream works on the first, Python on the
            // second, following the operations saved under the third name.
            const std::string ours = dir.File("c" + std::to_string(run));
            const std::string theirs = dir.File("p" + std::to_string(run));
            const std::string opsPath = dir.File("o" + std::to_string(run));
            WriteFile(ours, init);
            WriteFile(theirs, init);
            std::ostringstream ops;
            std::ostringstream out;
            {
                TBufferedFileStream s(ours, fmOpenReadWrite, bufferSize);
                for (int i = 0; i < 150; ++i) {
                    // Mostly small transfers; now and then one of the buffer's size or more.
                    const auto count = static_cast<int32_t>(
                        rng() % 8 == 0 ? bufferSize + rng() % (bufferSize + 3) : rng() % (bufferSize + 2));
                    // Lies 64 beyond the span, so seeks and size changes also go past the end of
                    // the initial file.
                    const int64_t size = static_cast<int64_t>(span) + 64;
                    switch (rng() % 9) {
                    case 0:
                    case 1:
                    case 2: {
                        ops << "R " << count << "\n";
                        std::string data(static_cast<size_t>(count), '\0');
                        data.resize(static_cast<size_t>(s.Read(data.data(), count)));
                        out << "r" << ToHex(reinterpret_cast<const uint8_t*>(data.data()), data.size())
                            << "\n";
                        break;
                    }
                    case 3:
                    case 4:
                    case 5: {
                        std::string data(static_cast<size_t>(count), '\0');
                        for (char& c : data)
                            c = static_cast<char>(rng());
                        const std::string hex =
                            ToHex(reinterpret_cast<const uint8_t*>(data.data()), data.size());
                        // The "x" keeps a second word on the line when count is 0. Python splits
                        // the line at blanks and drops this first character before decoding the
                        // hex.
                        ops << "W x" << hex << "\n";
                        EXPECT_EQ(s.Write(data.data(), count), count);
                        break;
                    }
                    case 6: {
                        const int64_t pos = s.Position();
                        const int origin = static_cast<int>(rng() % 3);
                        // Used as it is when seeking from the start. From the current position the
                        // offset is held at -pos or above, because a negative target would make
                        // Python's seek fail.
                        int64_t offset = static_cast<int64_t>(rng() % static_cast<uint32_t>(size));
                        // Relative moves mostly stay near the window.
                        if (origin == 1)
                            offset = std::max<int64_t>(-pos, rng() % 2 == 0
                                                                 ? offset - size / 2
                                                                 : static_cast<int64_t>(rng() % 21) - 10);
                        // In four of nine cases this goes back from the end by up to five bytes,
                        // but not past the start of the file; otherwise it goes up to five bytes
                        // beyond the end.
                        if (origin == 2)
                            offset = static_cast<int64_t>(rng() % 9) - 4 < 0
                                         ? -std::min<int64_t>(s.Size(), rng() % 6)
                                         : static_cast<int64_t>(rng() % 6);
                        // The same number serves both sides: in Python 0, 1 and 2 stand for start,
                        // current position and end.
                        ops << "S " << offset << " " << origin << "\n";
                        out << "s" << s.Seek(offset, static_cast<TSeekOrigin>(origin)) << "\n";
                        break;
                    }
                    case 7: {
                        // Half of the size changes land near the position, inside or by the window.
                        const int64_t newSize =
                            rng() % 2 == 0
                                ? static_cast<int64_t>(rng() % static_cast<uint32_t>(size))
                                : std::max<int64_t>(0, s.Position() + static_cast<int64_t>(rng() % 17) - 8);
                        ops << "Z " << newSize << "\n";
                        // SetSize also moves the position to the new size. Python's truncate
                        // leaves the position alone, so the script seeks there itself.
                        s.SetSize(newSize);
                        out << "z" << s.Position() << "\n";
                        break;
                    }
                    default:
                        ops << "P\n";
                        out << "p" << s.Position() << " " << s.Size() << "\n";
                        break;
                    }
                }
            }
            std::ofstream(opsPath) << ops.str();
            // The stream has left its scope, so its destructor has written the pending bytes. Read
            // any earlier, the file could still lack them.
            const std::string final = ReadFile(ours);
            out << "f" << ToHex(reinterpret_cast<const uint8_t*>(final.data()), final.size()) << "\n";
            std::istringstream lines(out.str());
            // Puts the run number before each line, as the script does, so a mismatch points to
            // its buffer size and round.
            for (std::string line; std::getline(lines, line);)
                expected.push_back(std::to_string(run) + " " + line);
            args.push_back(theirs);
            args.push_back(opsPath);
        }
    }
    bool ok = false;
    // One Python process replays the twelve runs. The arguments come in pairs, file and then
    // operations, and their order gives the same run numbers as above.
    const auto lines =
        RunPython("import os, sys\n"
                  "a = sys.argv[1:]\n"
                  "for run, (path, ops) in enumerate(zip(a[0::2], a[1::2])):\n"
                  "    with open(path, 'r+b', buffering=0) as f:\n"
                  "        for op in open(ops).read().split('\\n'):\n"
                  "            w = op.split()\n"
                  "            if not w: continue\n"
                  "            if w[0] == 'R': print(run, 'r' + f.read(int(w[1])).hex())\n"
                  "            elif w[0] == 'W': f.write(bytes.fromhex(w[1][1:]))\n"
                  "            elif w[0] == 'S': print(run, 's%d' % f.seek(int(w[1]), int(w[2])))\n"
                  "            elif w[0] == 'Z':\n"
                  "                f.truncate(int(w[1])); f.seek(int(w[1]))\n"
                  "                print(run, 'z%d' % f.tell())\n"
                  "            else: print(run, 'p%d %d' % (f.tell(), os.fstat(f.fileno()).st_size))\n"
                  "    print(run, 'f' + open(path, 'rb').read().hex())\n",
                  args, ok);
    ASSERT_TRUE(ok);
    // Checked first, and ends the test on a difference, so that the loop cannot index past the end
    // of expected.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(expected[i], lines[i]) << "line " << i;
}
