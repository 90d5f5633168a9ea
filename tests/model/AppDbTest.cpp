// The application database: its line rules, lookups, the derived names and the viewer's loading.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "Fixture.h"

namespace {

// One query with its expected answer. The loop sends 'f' to fileName and any other letter to
// sectionName.
struct Lookup {
    char table;  // 'f' files, 's' sections
    uint32_t n;
    std::string name;
};

// Results as the cases use them: 1 for a text read to its end, -1 for a bad header, a missing or
// too large number or an overlong line, -2 when the number was read but what follows it, or its
// place before any block, is wrong. So "io.c" gives -1 and "2 b" gives -2.
struct DbCase {
    const char* name;
    std::string text;
    int result;
    std::vector<Lookup> lookups;
    // A count is the highest number plus one, not the number of entries: files 1 and 2 give 3. It
    // stops at 0xFFFFFFFF, where one more would not fit 32 bits. Sections start from 1, since
    // read() supplies section 0 itself.
    uint32_t files = 0, sections = 0;  // expected entry counts
};

TEST(AppDb, LinesAndLookups) {
    const std::string longName(5000, 'x');
    const size_t mib = size_t{1} << 20;
    const std::string mibName(mib - 2, 'y');  // "1:" + this is a line of exactly 1 MiB
    // Lookups tell a gap from a number past the end: with files 1 and 2 stored, file 0 is "" but
    // file 3 is "Unknown". The cases near 4000000000 expect the same, which a table with one slot
    // per number could meet only with gigabytes of memory.
    const std::vector<DbCase> cases = {
        {"example",
         "[files]\n1:solver.c\n2:io.c\n[sections]\n1:init_phase\n2:exchange\n",
         1,
         {{'f', 1, "solver.c"},
          {'f', 2, "io.c"},
          {'f', 0, ""},
          {'f', 3, "Unknown"},
          {'s', 0, "VSKR_MAIN_SECT"},
          {'s', 2, "exchange"},
          {'s', 3, "Unknown (3)"}},
         3,
         3},
        {"header case and missing bracket",
         "[FILES]\n1:a\n[Sections]\n1:s\n[files\n2:b\n",
         1,
         {{'f', 1, "a"}, {'f', 2, "b"}, {'s', 1, "s"}},
         3,
         2},
        {"header letters then anything", "[files1]x\n1:a\n", 1, {{'f', 1, "a"}}, 2, 1},
        {"unknown header", "[filesystem]\n1:a\n", -1, {}, 0, 1},
        {"blank before bracket", " [files]\n", -1, {}, 0, 1},
        {"bracket without letter", "[files]\n[1]\n", -1, {}, 0, 1},
        {"blanks around the colon", "[files]\n3 : io.c\n", -2, {}, 0, 1},
        {"no number", "[files]\nio.c\n", -1, {}, 0, 1},
        {"sign is no number", "[files]\n+3:io.c\n", -1, {}, 0, 1},
        {"nothing after colon", "[files]\n3:\n", -2, {}, 0, 1},
        {"only blanks after colon", "[files]\n3: \t\r\n", -2, {}, 0, 1},
        {"name ends at a blank", "[files]\n3:my file.c\n", 1, {{'f', 3, "my"}}, 4, 1},
        {"blanks before number and name", "[files]\n \t3:\t a.c\tb\n", 1, {{'f', 3, "a.c"}}, 4, 1},
        {"entry before any block", "1:a\n[files]\n2:b\n", -2, {{'f', 2, "Unknown"}}, 0, 1},
        {"only sections 5",
         "[sections]\n5:exchange\n",
         1,
         {{'s', 0, "VSKR_MAIN_SECT"}, {'s', 4, ""}, {'s', 5, "exchange"}, {'s', 6, "Unknown (6)"}, {'f', 0, "Unknown"}},
         0,
         6},
        {"section 0 replaces the main section", "[sections]\n0:all\n", 1, {{'s', 0, "all"}}, 0, 1},
        {"later entry replaces", "[files]\n1:a\n2:c\n1:b\n", 1, {{'f', 1, "b"}, {'f', 2, "c"}}, 3, 1},
        {"entries before an error stay", "[files]\n1:a\n2 b\n3:c\n", -2, {{'f', 1, "a"}, {'f', 3, "Unknown"}}, 2, 1},
        {"blank lines skipped", "\n[files]\n\n  \t \n1:a\n\r\n", 1, {{'f', 1, "a"}}, 2, 1},
        {"blank line before any block", "  \n[files]\n1:a\n", 1, {{'f', 1, "a"}}, 2, 1},
        {"crlf line ends", "[files]\r\n1:a.c\r\n2:b\r\n", 1, {{'f', 1, "a.c"}, {'f', 2, "b"}}, 3, 1},
        {"carriage return ends the name", "[files]\n1:a\rb\n", 1, {{'f', 1, "a"}}, 2, 1},
        {"last line without line end", "[files]\n1:a", 1, {{'f', 1, "a"}}, 2, 1},
        {"long line read whole", "[files]\n1:" + longName + "\n2:b\n", 1, {{'f', 1, longName}, {'f', 2, "b"}}, 3, 1},
        {"line of 1 MiB read whole", "[files]\n1:" + mibName + "\n2:b", 1, {{'f', 2, "b"}}, 3, 1},
        {"line beyond 1 MiB", "[files]\n1:a\n2:" + mibName + "z\n3:c\n", -1, {{'f', 1, "a"}}, 2, 1},
        {"2 MiB of zero bytes", std::string(2 * mib, '\0'), -1, {}, 0, 1},
        {"leading zeros", "[files]\n007:a\n", 1, {{'f', 7, "a"}}, 8, 1},
        {"largest 32-bit number",
         "[files]\n4294967295:big\n",
         1,
         {{'f', 4294967295u, "big"}, {'f', 4294967294u, ""}},
         0xFFFFFFFFu,
         1},
        {"number beyond 32 bits", "[files]\n1:a\n4294967296:big\n", -1, {{'f', 1, "a"}}, 2, 1},
        {"many digits beyond 32 bits", "[files]\n99999999999999999999999:x\n", -1, {}, 0, 1},
        {"sparse 4000000000",
         "[sections]\n4000000000:far\n[files]\n4000000000:f.c\n",
         1,
         {{'s', 4000000000u, "far"},
          {'s', 3999999999u, ""},
          {'s', 4000000001u, "Unknown (4000000001)"},
          {'f', 4000000000u, "f.c"},
          {'f', 0, ""}},
         4000000001u,
         4000000001u},
        {"empty file", "", 1, {{'s', 0, "VSKR_MAIN_SECT"}, {'s', 1, "Unknown (1)"}}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile(c.text, ".fdb");
        // A new database for each case, so no entry of an earlier text can answer a lookup.
        TAppDb db;
        EXPECT_EQ(db.read(path), c.result);
        // The file goes before the lookups, so the names have to come from memory.
        std::remove(path.c_str());
        // Lookups run after failed reads too, because entries stored before the error must still
        // be found.
        for (const Lookup& l : c.lookups)
            EXPECT_EQ(l.table == 'f' ? db.fileName(l.n) : db.sectionName(l.n), l.name) << l.table << l.n;
        // Counted after the lookups, so this also shows that asking for an absent number adds no
        // entry.
        EXPECT_EQ(db.fileCount(), c.files);
        EXPECT_EQ(db.sectionCount(), c.sections);
    }
}

TEST(AppDb, MissingFileAndNoRead) {
    // Section 0 gets its name from read(), not from construction: without a read it is unknown,
    // while even a read that finds no file sets it.
    TAppDb none;
    EXPECT_EQ(none.sectionName(0), "Unknown (0)");
    EXPECT_EQ(none.fileName(0), "Unknown");
    TAppDb db;
    EXPECT_EQ(db.read("/nonexistent/x.fdb"), 0);
    EXPECT_EQ(db.sectionName(0), "VSKR_MAIN_SECT");
    EXPECT_EQ(db.sectionCount(), 1u);
    TAppDb dir;
    // On Linux a directory can be opened for reading and only the read itself fails; the result
    // must still be 0, not a format error.
    EXPECT_EQ(dir.read(testing::TempDir()), 0);
}

// Input that never ends is read line by line and given up after 1 MiB without a line end or
// 64 MiB in all, instead of being collected whole.
TEST(AppDb, EndlessInputIsAFormatError) {
    std::vector<std::string> devices;
    for (const char* d : {"/dev/zero", "/dev/urandom"})
        if (std::filesystem::exists(d)) devices.push_back(d);
    const std::string link = tempPath(".fdb");
    std::filesystem::remove(link);  // a file left by an earlier run under the same process id
    if (!devices.empty()) {
        std::filesystem::create_symlink(devices.front(), link);
        devices.push_back(link);
    }
    for (const std::string& d : devices) {
        // Zero bytes hold no line end, so the 1 MiB line bound stops that read.
        TAppDb db;
        // Random bytes may break the format (-2) before the size bound ends the read (-1).
        const int r = db.read(d);
        if (d == "/dev/urandom")
            EXPECT_TRUE(r == -1 || r == -2) << d << " " << r;
        else
            EXPECT_EQ(r, -1) << d;
        EXPECT_EQ(db.fileCount(), 0u) << d;
    }
    // Removes the link itself, not the device it points to.
    std::remove(link.c_str());

    // A pipe of valid entries that never ends: the entries within the bound stay.
    const std::string fifo = tempPath(".fdb");
    std::filesystem::remove(fifo);
    // Checked before the thread starts: leaving the test with an unjoined std::thread would
    // terminate the program.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // By default this signal would kill the whole test process once the reader closes its end.
    std::signal(SIGPIPE, SIG_IGN);  // the writer learns of the closed pipe from write()
    // Opening a pipe blocks until the other end is opened as well, so writer and reader need
    // separate threads.
    std::thread writer([&fifo] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        std::string stream = "[files]\n", body;
        while (body.size() < 65536) body += "1:a\n7:b\n";
        for (size_t done = 0;;) {
            // The header is sent once, then the body over and over. The body holds only whole
            // lines, so each repeat begins at a line start.
            if (done == stream.size()) stream = body, done = 0;
            const ssize_t n = write(fd, stream.data() + done, stream.size() - done);
            if (n <= 0) break;
            // write() may take only part of the buffer; the next round continues from here.
            done += static_cast<size_t>(n);
        }
        close(fd);
    });
    TAppDb db;
    // Every entry line is 4 bytes, so only the 64 MiB total can end this read.
    EXPECT_EQ(db.read(fifo), -1);
    // The writer ends only when a write fails, which happens once read() has closed the pipe.
    writer.join();
    std::remove(fifo.c_str());
    EXPECT_EQ(db.fileName(1), "a");
    EXPECT_EQ(db.fileName(7), "b");
    // Millions of repeated entries still give 7 + 1.
    EXPECT_EQ(db.fileCount(), 8u);
}

TEST(AppDb, DerivedNames) {
    // A dot before exactly three last characters is replaced with them, whatever they are.
    // Otherwise ".fdb" is appended if the path has a dot anywhere, even in a directory, as in
    // "a.b/trace". Without a dot, or with nothing before ".vsk", the name is empty.
    const std::vector<std::pair<std::string, std::string>> viewer = {
        {"run7.vsk", "run7.fdb"},
        {"dir/a.b.VSK", "dir/a.b.fdb"},
        {"x.abc", "x.fdb"},
        {"a.b/trace", "a.b/trace.fdb"},
        {"run.vs", "run.vs.fdb"},
        {"run.vskk", "run.vskk.fdb"},
        {"trace", ""},
        {".vsk", ""},
        {"", ""},
        {"a.", "a..fdb"},
    };
    for (const auto& [trace, db] : viewer) EXPECT_EQ(TAppDb::viewerDbName(trace), db) << trace;
    // Here only a final lower-case ".vsk" is dropped and ".fdb" is added in every case, so the
    // result is never empty.
    const std::vector<std::pair<std::string, std::string>> console = {
        {"run.vsk", "run.fdb"}, {"run.VSK", "run.VSK.fdb"},   {"run", "run.fdb"}, {"sk", "sk.fdb"},
        {".vsk", ".fdb"},       {"a.vsk.gz", "a.vsk.gz.fdb"}, {"", ".fdb"},
    };
    for (const auto& [trace, db] : console) EXPECT_EQ(TAppDb::consoleDbName(trace), db) << trace;
}

// The viewer's constructor: trace, then the database under the derived name, reported on stdout.
TEST(AppDb, ViewerLoadsTheDatabase) {
    TraceWriter w;
    w.header(0, 1).call(1, 5, 6).section(2, 1);
    const std::string dir = tempPath("_dir");
    std::filesystem::create_directories(dir);
    struct Case {
        const char* name;
        std::string trace;
        const char* db;  // written beside it under the viewer's name, if not null
        std::string out;
        std::string section2;
    };
    std::vector<Case> cases = {
        {"good", dir + "/run.vsk", "[sections]\n2:loop\n", "", "loop"},
        {"missing", dir + "/gone.vsk", nullptr,
         "Can't open file: " + dir + "/gone.fdb. No information context avalable\n", "Unknown (2)"},
        {"bad", dir + "/bad.vsk", "[nonsense]\n",
         "Wrong file format: " + dir + "/bad.fdb. No information context avalable\n", "Unknown (2)"},
        {"long extension", dir + "/t.trace", "[sections]\n2:x\n", "", "x"},
    };
    // A dot in the temporary directory's own path would be enough to derive a name, and another
    // message would be printed.
    if (dir.find('.') == std::string::npos)
        cases.push_back({"no extension to derive from", dir + "/plain", nullptr,
                         "Can't find application Db file. No information context avalable\n", "Unknown (2)"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(w.save(c.trace));
        const std::string dbName = TAppDb::viewerDbName(c.trace);
        if (c.db) {
            std::FILE* f = std::fopen(dbName.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fputs(c.db, f);
            std::fclose(f);
        }
        // Capturing starts before the constructor, which does the loading and the printing.
        testing::internal::CaptureStdout();
        TTrace t(c.trace);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        // The trace stays loaded whatever became of its database.
        EXPECT_EQ(t.processCount(), 1u);
        EXPECT_EQ(t.sectionName(2), c.section2);
        std::remove(c.trace.c_str());
        if (c.db) std::remove(dbName.c_str());
    }
    // A trace that fails to load reads no database and prints nothing on stdout.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    TTrace t(dir + "/absent.vsk");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't open file " + dir + "/absent.vsk\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(t.isEmpty());
    // Any read would have named section 0, so "Unknown (0)" shows that none took place.
    EXPECT_EQ(t.sectionName(0), "Unknown (0)");
    std::filesystem::remove_all(dir);
}

}  // namespace
