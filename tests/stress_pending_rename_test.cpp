// The pending report while a mail reader keeps renaming a deferred mail in
// another thread: a mail that is in ".Pending" at every moment is never
// called gone, whatever its name is when its entry is looked up, also when a
// name comes back (flags set, then cleared) or the mail moves between "new"
// and "cur".

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvo.h"
#include "test_home.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::HomeTree;
using halvo_test::TestHome;

TEST(PendingRenames, MailRenamedWithoutPauseIsNeverGone)
{
    const std::string mail = "1700000000.M1P1.host";
    const struct {
        const char* what;
        std::vector<std::string> names;  // "new/NAME" or "cur/NAME", taken in turn
    } cases[] = {
        {"flags set and cleared", {"cur/" + mail + ":2,S", "cur/" + mail + ":2,FS"}},
        {"three flag sets in turn", {"cur/" + mail + ":2,", "cur/" + mail + ":2,S", "cur/" + mail + ":2,RS"}},
        {"between new and cur", {"new/" + mail, "cur/" + mail + ":2,S"}},
    };
    const int entries = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TestHome h(HomeTree::Full);
        const auto at = [&](const std::string& name) { return h.Pending() / name; };
        h.AddMail(at(c.names[0]).parent_path(), at(c.names[0]).filename().string(), "Subject: moving");
        // Other mails around it, so that the folders are no single name.
        for (int i = 0; i < 200; ++i)
            h.AddMail(i % 2 ? h.PendingNew() : h.PendingCur(), "1600000000.M" + std::to_string(i) + ".other:2,S",
                      "Subject: other");
        std::string log;
        for (int i = 0; i < entries; ++i)
            log += mail + "\n";
        h.SetPendingLog(log);

        halvo_test::SetUser(halvo_test::UniqueUser("renames"));
        Halvo engine(h.Home().string());
        ASSERT_EQ(engine.error(), "");
        std::atomic<bool> stop{false};
        std::atomic<long> renames{0};
        std::thread reader([&] {
            for (std::size_t i = 0; !stop; ++i) {
                const fs::path from = at(c.names[i % c.names.size()]);
                const fs::path to = at(c.names[(i + 1) % c.names.size()]);
                if (std::rename(from.c_str(), to.c_str()) != 0) {
                    ADD_FAILURE() << "rename " << from << ": " << std::strerror(errno);
                    return;
                }
                ++renames;
            }
        });
        std::ostringstream out, notes;
        const int result = engine.DoListPendingLog({"-s"}, true, out, notes);
        stop = true;
        reader.join();

        EXPECT_EQ(result, 0) << engine.error();
        EXPECT_EQ(notes.str(), "");
        std::string expected;
        for (int i = 0; i < entries; ++i)
            expected += "moving\n";
        EXPECT_EQ(out.str(), expected);
        EXPECT_EQ(h.PendingLogText(), log);
        EXPECT_GT(renames.load(), 0);
        std::cout << c.what << ": " << renames.load() << " renames during the report\n";
    }
}

}  // namespace
