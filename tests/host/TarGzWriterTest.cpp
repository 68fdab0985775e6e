// The packer's archives against GNU tar and gzip, which nobody here wrote: they
// list, check and unpack what the packer writes, as the report's receiver would.
#include "report/delivery/TarGzWriter.h"

#include "tests/host/RunCommand.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Some bytes of a file of `size`: text lines, or noise for a picture.
std::string Contents(size_t size, unsigned seed) {
    // Text lines are built up past size and cut to exactly size. For odd seeds every byte is then
    // overwritten with random values, so those files hold noise that barely compresses.
    std::string bytes;
    std::mt19937 random(seed);
    while (bytes.size() < size)
        bytes += "Line " + std::to_string(random() % 100000) + ": Access violation\r\n";
    bytes.resize(size);
    if (seed % 2)
        for (char& c : bytes)
            c = static_cast<char>(random());
    return bytes;
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "2021-03-04 05:06:07" for seconds since 1970, as tar --full-time shows it in UTC.
std::string UtcText(int64_t seconds) {
    // gmtime_r keeps the result independent of the local zone, to match the TZ=UTC listing.
    const time_t t = static_cast<time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// One line of `tar -tv --full-time`.
struct TListed {
    std::string Mode, Owner, Date, Name;
    // Only the fields the tests compare; the link count and other columns are not in this listing
    // form.
    size_t Size = 0;
};

std::vector<TListed> ParseListing(const std::string& listing) {
    std::vector<TListed> members;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        TListed m;
        std::string day, time;
        // The columns of tar -tv --full-time: mode, owner/group, size, date, time, then the name.
        fields >> m.Mode >> m.Owner >> m.Size >> day >> time;
        // Drops the single separator before the name, so getline keeps any spaces inside the name
        // itself.
        fields.get();
        std::getline(fields, m.Name);
        m.Date = day + " " + time;
        members.push_back(m);
    }
    return members;
}

// Finish where no file may grow past 4 KiB; whether it raised.
bool FinishOnAFullDisk(const TTGZWriter& writer) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &small);
    try {
        writer.Finish();
    } catch (const ETarGzError&) {
        return true;
    }
    return false;
}

// A folder of each test's own, removed afterwards. Everyone may enter it, so that
// an unprivileged user can unpack from it.
class TarGzWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The pid and test name keep concurrent runs and tests apart. A leftover folder from an
        // earlier run is removed before the input folder is made.
        folder_ =
            fs::temp_directory_path() / ("tgz-" + std::to_string(getpid()) + "-" + test->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "in");
        // 0755 on the folder lets the unprivileged unpacker of GnuTarAndGzipReadEveryArchive reach
        // out/ below it.
        fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_exec |
                                     fs::perms::others_exec | fs::perms::group_read |
                                     fs::perms::others_read);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // A file in the input folder, last written at `date`.
    std::string MakeFile(const std::string& name, const std::string& bytes, int64_t date) {
        const fs::path file = folder_ / "in" / name;
        std::ofstream(file, std::ios::binary) << bytes;
        // Access and modification times are both set to date, in whole seconds, for the listing's
        // date check.
        const timeval times[2] = {{static_cast<time_t>(date), 0}, {static_cast<time_t>(date), 0}};
        EXPECT_EQ(utimes(file.c_str(), times), 0);
        return file.string();
    }
    std::string Archive() const { return (folder_ / "CompressFiles.tgz").string(); }

    // The archive's members as GNU tar lists them, dates in UTC.
    std::vector<TListed> Listing() const {
        int status = 0;
        // TZ=UTC with --full-time gives the seconds-exact UTC text that UtcText builds.
        const std::string out =
            RunCommand("TZ=UTC tar --full-time -tvzf '" + Archive() + "'", status);
        EXPECT_EQ(status, 0) << out;
        return ParseListing(out);
    }

    fs::path folder_;
};

TEST_F(TarGzWriterTest, GnuTarAndGzipReadEveryArchive) {
    struct TFile {
        std::string ArchiveName; // as AddFile gets it
        std::string Stored;      // the member's name; also the file's own name
        size_t Size;
    };
    struct TCase {
        const char* What;
        std::vector<TFile> Files;
        size_t TarBlocks; // headers, data and the two end blocks
    };
    // 7 + 113 + 4 = 124 characters, of which the member keeps the first 100. 700 bytes need two
    // blocks, so 1 + 2 + 2 = 5.
    const std::string longName = "Report-" + std::string(113, 'x') + ".txt";
    // The last case's blocks: a header and ceil(3000/512) = 6, a header and ceil(20000/512) = 40,
    // a header for the empty file, and the two end blocks, 51 in all. A folder in ArchiveName is
    // dropped, whether written with backslashes or not.
    const TCase cases[] = {
        {"an empty file has a header only", {{"", "Empty.log", 0}}, 3},
        {"a small file takes one block", {{"", "Report.txt", 100}}, 4},
        {"512 bytes take exactly one block", {{"", "Report.txt", 512}}, 4},
        {"513 bytes take two", {{"", "Report.txt", 513}}, 5},
        {"a 120-character name is cut to 100", {{longName, longName.substr(0, 100), 700}}, 5},
        {"a report's files, in order, named without folder",
         {{"C:\\Temp\\Report_20261206142005.txt", "Report_20261206142005.txt", 3000},
          {"", "Screenshot.png", 20000},
          {"Report.xml", "Report.xml", 0}},
         1 + 6 + 1 + 40 + 1 + 2},
    };
    // Unpacking switches to uid and gid 65534 only when running as root and setpriv is installed;
    // otherwise the current user unpacks.
    const bool asNobody = geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0;
    const std::string nobody =
        asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    int64_t date = 1614834367; // 2021-03-04 05:06:07 UTC
    // Pre-incremented, so the first file uses seed 1 (noise), and files alternate between noise
    // and text.
    unsigned seed = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        fs::remove_all(folder_ / "in");
        fs::remove_all(folder_ / "out");
        fs::create_directories(folder_ / "in");
        fs::create_directories(folder_ / "out");
        // out/ is open to all, so the unprivileged user can create files in it.
        fs::permissions(folder_ / "out", fs::perms::all);
        std::vector<std::string> originals;
        {
            TTGZWriter writer(Archive());
            for (const TFile& f : c.Files) {
                originals.push_back(Contents(f.Size, ++seed));
                writer.AddFile(MakeFile(f.Stored, originals.back(), ++date), f.ArchiveName);
            }
            writer.Finish();
        }

        int status = 0;
        std::string out = RunCommand("gzip -t '" + Archive() + "'", status);
        EXPECT_EQ(status, 0) << out;
        // -N makes gzip list the name kept in the archive's own header. The first output line is
        // column titles, then compressed size, uncompressed size, ratio and name.
        out = RunCommand("gzip -lN '" + Archive() + "'", status);
        EXPECT_EQ(status, 0) << out;
        std::istringstream gzipList(out.substr(out.find('\n') + 1));
        size_t packed = 0, tarSize = 0;
        std::string ratio, name;
        gzipList >> packed >> tarSize >> ratio >> name;
        EXPECT_EQ(tarSize, c.TarBlocks * 512);
        EXPECT_EQ(fs::path(name).filename(), "CompressFiles.tar") << out;

        const std::vector<TListed> listed = Listing();
        ASSERT_EQ(listed.size(), c.Files.size());
        const int64_t first = date - static_cast<int64_t>(c.Files.size()) + 1;
        for (size_t i = 0; i < listed.size(); ++i) {
            EXPECT_EQ(listed[i].Name, c.Files[i].Stored);
            EXPECT_EQ(listed[i].Size, c.Files[i].Size);
            EXPECT_EQ(listed[i].Date, UtcText(first + static_cast<int64_t>(i)));
            // The expected mode and owner do not depend on the input files' own owner or mode.
            EXPECT_EQ(listed[i].Mode, "-rw-r--r--");
            EXPECT_EQ(listed[i].Owner, "0/0");
        }

        // Unpacked by someone who is not root, the files are theirs to read.
        const fs::path unpacked = folder_ / "out";
        out = RunCommand(nobody + "tar -xzf '" + Archive() + "' -C '" + unpacked.string() + "'",
                         status);
        EXPECT_EQ(status, 0) << out;
        for (size_t i = 0; i < c.Files.size(); ++i) {
            const fs::path file = unpacked / c.Files[i].Stored;
            EXPECT_EQ(ReadFile(file), originals[i]) << file;
            EXPECT_EQ(static_cast<int>(fs::status(file).permissions() & fs::perms::all), 0644);
            // Reading as the unprivileged user shows the unpacked files are readable by someone
            // other than root.
            out = RunCommand(nobody + "cat '" + file.string() + "' >/dev/null", status);
            EXPECT_EQ(status, 0) << out;
        }
    }
}

TEST_F(TarGzWriterTest, AStreamGivesItsBytesFromItsPosition) {
    const std::string bytes = "not this|but this";
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), bytes.size());
    // Skips the 9 bytes of "not this|", so only the 8 bytes after it are packed.
    stream.Seek(9, TSeekOrigin::Beginning);
    {
        TTGZWriter writer(Archive());
        writer.AddStream(stream, "Custom.txt", -86400); // before 1970
        writer.Finish();
    }
    const std::vector<TListed> listed = Listing();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Name, "Custom.txt");
    EXPECT_EQ(listed[0].Size, 8u);
    // A date before 1970 is expected to list as the epoch itself.
    EXPECT_EQ(listed[0].Date, "1970-01-01 00:00:00");
    int status = 0;
    // -O writes the member to standard output instead of unpacking it.
    EXPECT_EQ(RunCommand("tar -xOzf '" + Archive() + "'", status), "but this");
}

TEST_F(TarGzWriterTest, HeaderFieldsKeepTheirForm) {
    TMemoryStream empty;
    {
        TTGZWriter writer(Archive());
        writer.AddStream(empty, "Empty.log", 0);
        writer.Finish();
    }
    // The gzip header is 10 fixed bytes, followed by the stored file name and its terminating
    // null.
    const std::string packed = ReadFile(Archive());
    const std::string name = "CompressFiles.tar";
    const size_t body = 10 + name.size() + 1;
    ASSERT_GT(packed.size(), body + 8);
    EXPECT_EQ(packed.substr(10, name.size() + 1), name + '\0');
    int status = 0;
    const std::string tar = RunCommand("gzip -dc '" + Archive() + "'", status);
    // An empty member needs only its header block and the two end blocks: 3 * 512.
    ASSERT_EQ(tar.size(), 1536u);
    // Offsets follow the ustar header layout: mode at 100, owner and group at 108 and 116, size at
    // 124, and the checksum ending at 155 before the type byte at 156. The numbers are padded with
    // spaces, not zeros.
    EXPECT_EQ(tar.substr(100, 8), std::string("   644 \0", 8)) << "mode";
    EXPECT_EQ(tar.substr(108, 16), std::string("     0 \0     0 \0", 16)) << "owner, group";
    EXPECT_EQ(tar.substr(124, 12), "          0 ") << "size";
    EXPECT_EQ(tar.substr(154, 3), std::string(" \0"
                                              "0",
                                              3))
        << "checksum end, type";
    EXPECT_EQ(tar.substr(257, 8), "ustar   ");
}

TEST_F(TarGzWriterTest, NothingReachesTheDiskUnlessFinished) {
    const std::string report = MakeFile("Report.txt", Contents(2000, 2), 1614834367);
    {
        TTGZWriter writer(Archive());
        // The writer is destroyed without Finish, which is expected to leave no file behind.
        writer.AddFile(report, "");
    }
    EXPECT_FALSE(fs::exists(Archive())) << "destroyed unfinished";

    // A file that is missing fails the adding; the unwinding writes nothing.
    try {
        TTGZWriter writer(Archive());
        writer.AddFile(report, "");
        writer.AddFile((folder_ / "in" / "Missing.txt").string(), "");
        ADD_FAILURE() << "a missing file was packed";
    } catch (const ETarGzError& e) {
        EXPECT_NE(std::string(e.what()).find("Missing.txt"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(Archive())) << "destroyed by an exception";
}

TEST_F(TarGzWriterTest, FinishReplacesAFileAndFailsLoudly) {
    const std::string picture = MakeFile("Screenshot.png", Contents(200000, 1), 1614834367);
    // A larger file of junk already stands where the archive goes; gzip -t passes only if none of
    // it is left over.
    std::ofstream(Archive(), std::ios::binary) << std::string(300000, 'x');
    TTGZWriter writer(Archive());
    writer.AddFile(picture, "");
    writer.Finish();
    int status = 0;
    const std::string out = RunCommand("gzip -t '" + Archive() + "'", status);
    EXPECT_EQ(status, 0) << "the old file is replaced whole: " << out;

    // The folder does not exist, so the failure is expected from Finish.
    TTGZWriter nowhere((folder_ / "missing" / "CompressFiles.tgz").string());
    nowhere.AddFile(picture, "");
    EXPECT_THROW(nowhere.Finish(), ETarGzError);

    // A disk that fills up midway: the cut archive is deleted, not left to pass
    // for a whole one.
    fs::remove(Archive());
    // EXPECT_EXIT runs this in a child process, so the size limit and the ignored signal do not
    // reach the rest of the run. _Exit leaves the child without running destructors. 200000 bytes
    // of noise cannot fit in 4 KiB, so the limit is reached. Status 0 requires both that Finish
    // threw and that no archive remains.
    EXPECT_EXIT(std::_Exit(FinishOnAFullDisk(writer) && !fs::exists(Archive()) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

} // namespace
