// libFuzzer target: raw mail bytes through the engine's verdict, incoming log
// and Maildir delivery, with the invariants every mail must keep: among them,
// the stored file is the input as it came.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "halvo.h"

namespace fs = std::filesystem;

namespace {

struct World {
    fs::path home;
    std::unique_ptr<Halvo> engine;
};

World* world = nullptr;

[[noreturn]] void Fail(const std::string& what, const std::string& detail = "")
{
    std::fprintf(stderr, "INVARIANT BROKEN: %s\n%s\n", what.c_str(), detail.substr(0, 2000).c_str());
    std::abort();
}

void Write(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        Fail("cannot write " + path.string());
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void TearDown()
{
    if (world == nullptr)
        return;
    world->engine.reset();  // releases the lock file
    std::error_code ec;
    fs::remove_all(world->home, ec);
    delete world;
    world = nullptr;
}

// One engine for the whole run, on a home of its own with filled lists.
World* SetUp()
{
    auto* w = new World;
    // Memory-backed when possible: every delivery is flushed to disk.
    std::string pattern = fs::is_directory("/dev/shm") ? "/dev/shm/halvo-fuzz-XXXXXX" : "/tmp/halvo-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        Fail("mkdtemp");
    w->home = pattern;
    fs::create_directories(w->home / ".halvo" / "lists");
    Write(w->home / ".halvo" / "lists" / "bouncelist", "bounce.*@spam\\.example\n");
    Write(w->home / ".halvo" / "lists" / "blacklist", ".*@black\\.example\nspam[0-9]*@.*\n");
    Write(w->home / ".halvo" / "lists" / "whitelist", ".*@good\\.example\n[a-z]*\\.[a-z]*@friends\\.example\n");
    Write(w->home / ".halvo" / "incoming.log", "");
    ::setenv("USER", ("halvo-fuzz-" + std::to_string(::getpid())).c_str(), 1);
    w->engine = std::make_unique<Halvo>(w->home.string());
    if (!w->engine->error().empty())
        Fail("engine start-up", w->engine->error());
    world = w;
    std::atexit(TearDown);
    return w;
}

std::vector<fs::path> Entries(const fs::path& dir)
{
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir))
        entries.push_back(entry.path());
    return entries;
}

// What the filter stores of an input: every carriage return gone, then a
// leading postmark line ("From " at the very start) left out.
std::string AsStored(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    if (text.compare(0, 5, "From ") == 0) {
        const std::size_t end = text.find('\n');
        text.erase(0, end == std::string::npos ? text.size() : end + 1);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static World* w = SetUp();
    Halvo& engine = *w->engine;
    const fs::path log = engine.GetLogFilePath();
    const fs::path maildir = w->home / "Maildir";
    const fs::path pendingLog = w->home / ".halvo" / "pending.log";

    const std::string mail(reinterpret_cast<const char*>(data), size);
    std::istringstream input(mail);
    int result = 0;
    try {
        result = engine.ProcessMail(input, false, false);
    } catch (const std::exception& e) {
        // Only the header reaches the mail library, and what it gives up on
        // is judged field by field: no mail may end a run unjudged.
        Fail(std::string("exception: ") + e.what(), mail);
    }

    // Lists, Maildir and log are all in order: nothing may fail, and an error
    // text would stay and spoil every later input.
    if (!engine.error().empty())
        Fail("engine error", engine.error());

    // One whole record of five lines with a known status.
    const std::string record = Read(log);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < record.size();) {
        const std::size_t end = record.find('\n', at);
        if (end == std::string::npos)
            Fail("record does not end with a line feed", record);
        lines.push_back(record.substr(at, end - at));
        at = end + 1;
    }
    static const char* const Labels[] = {"Date: ", "From: ", "Subject: ", "Status: "};
    if (lines.size() != 5 || !lines[4].empty())
        Fail("record is not five lines", record);
    for (int i = 0; i < 4; ++i)
        if (lines[i].rfind(Labels[i], 0) != 0)
            Fail(std::string("record line does not begin with ") + Labels[i], record);
    for (const std::string& line : lines)
        for (const char c : line)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
                Fail("control byte in the record", record);
    const std::string status = lines[3].substr(8);
    const std::string word = status.substr(0, status.find(' '));
    const bool noFrom = status == word + " (Invalid message: No FROM field.)";
    if ((word != "accept" && word != "bounce" && word != "defer" && word != "drop") || (status != word && !noFrom))
        Fail("unknown status", record);
    if (noFrom && word != "defer")
        Fail("a mail without sender must be deferred", record);
    // The note stands for a From field without any address, whose line is
    // empty, or shows the field as written when its brackets hold nothing.
    // An address judged is never hidden behind an empty line.
    if (noFrom && lines[1] != "From: " && lines[1].find('<') == std::string::npos)
        Fail("the note does not fit the From line", record);
    if (!noFrom && lines[1] == "From: ")
        Fail("an address was judged, but the From line is empty", record);
    if ((result == -1) != (word == "bounce"))
        Fail("result " + std::to_string(result) + " does not fit the verdict", record);

    // Exactly the verdict's folder holds one new file, whole and without CR.
    const std::vector<fs::path> inbox = Entries(maildir / "new");
    const std::vector<fs::path> pending = Entries(maildir / ".Pending" / "new");
    const std::size_t wantInbox = word == "accept" ? 1 : 0;
    const std::size_t wantPending = word == "defer" ? 1 : 0;
    if (inbox.size() != wantInbox || pending.size() != wantPending)
        Fail("stored files do not fit the verdict " + word, record);
    if (!Entries(maildir / "tmp").empty() || !Entries(maildir / ".Pending" / "tmp").empty())
        Fail("file left in tmp");
    for (const auto& files : {inbox, pending}) {
        for (const fs::path& file : files) {
            if (engine.GetDeliveredFileName() != file)
                Fail("delivered file name is not the stored file", file.string());
            if (Read(file) != AsStored(mail))
                Fail("the stored mail is not the mail as it came", file.string());
        }
    }
    if (wantPending == 1 && Read(pendingLog) != pending[0].filename().string() + "\n")
        Fail("pending log does not name the deferred mail", Read(pendingLog));

    // Start the next input from a clean slate.
    for (const auto& files : {inbox, pending})
        for (const fs::path& file : files)
            fs::remove(file);
    std::error_code ec;
    fs::remove(pendingLog, ec);
    Write(log, "");
    return 0;
}
