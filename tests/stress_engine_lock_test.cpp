// Many processes on one lock name: no two may ever hold it at once. Each
// holder writes an enter and a leave mark into a shared file (O_APPEND), so
// the file shows any overlap.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "forked_child.h"
#include "halvo_test_peer.h"
#include "lock_file.h"
#include "temp_dir.h"
#include "test_home.h"

namespace fs = std::filesystem;
using halvo_test::ForkedChild;

namespace {

void Mark(int fd, char what, int who)
{
    const std::string line = std::string(1, what) + " " + std::to_string(who) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot write mark");
}

// Runs `holders` children, each calling `run(marks fd, its number)`, and
// checks that the marks pair up without overlap.
void ExpectNoOverlap(const fs::path& marks, int holders, int rounds, const std::function<void(int, int)>& run)
{
    std::vector<std::unique_ptr<ForkedChild>> children;
    for (int who = 0; who < holders; ++who)
        children.push_back(std::make_unique<ForkedChild>([&, who](ForkedChild&) {
            const int fd = ::open(marks.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                throw std::runtime_error("cannot open marks");
            run(fd, who);
        }));
    for (auto& child : children)
        EXPECT_EQ(child->Wait(), 0);

    std::istringstream in(halvo_test::ReadFile(marks));
    std::string line;
    std::string inside;  // the holder's enter mark, empty when nobody holds the lock
    int pairs = 0;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (inside.empty()) {
            ASSERT_EQ(line[0], 'E') << "line " << lineNo << ": leave without enter";
            inside = line;
        } else {
            ASSERT_EQ(line, "L" + inside.substr(1)) << "line " << lineNo << ": overlaps " << inside;
            inside.clear();
            ++pairs;
        }
    }
    EXPECT_TRUE(inside.empty());
    EXPECT_EQ(pairs, holders * rounds);
}

}  // namespace

// The raw lock operations in a tight loop make the race between a release
// (removal, then close) and the waiters' opens as likely as it gets.
TEST(StressEngineLock, TightLockLoopsNeverOverlap)
{
    halvo_test::TempDir tmp;
    const std::string user = halvo_test::UniqueUser("tight");
    const fs::path lock = halvo_test::LockFileOf(user);
    constexpr int Holders = 8;
    constexpr int Rounds = 300;
    ExpectNoOverlap(tmp.Path() / "marks", Holders, Rounds, [&](int fd, int who) {
        Halvo bare("");  // fails at once, holding nothing: a frame for the lock calls
        for (int round = 0; round < Rounds; ++round) {
            // A hang guard for one lock, however slow the machine.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (HalvoTestPeer::TryGetLock(bare, lock) < 0) {
                if (std::chrono::steady_clock::now() > giveUp)
                    throw std::runtime_error("lock never obtained");
                ::sched_yield();
            }
            Mark(fd, 'E', who);
            Mark(fd, 'L', who);
            HalvoTestPeer::ReleaseLock(bare);
        }
    });
    EXPECT_TRUE(halvo_test::Missing(lock));
}

// Whole engines, as the programs build them.
TEST(StressEngineLock, EnginesOfOneUserNeverOverlap)
{
    const halvo_test::TestHome fresh;
    const fs::path home = fresh.Home();
    const std::string user = fresh.User();
    constexpr int Holders = 5;
    constexpr int Rounds = 3;
    ExpectNoOverlap(fresh.Root() / "marks", Holders, Rounds, [&](int fd, int who) {
        for (int round = 0; round < Rounds; ++round) {
            Halvo h(home.string());
            if (!h.error().empty())
                throw std::runtime_error(h.error());
            Mark(fd, 'E', who);
            ::usleep(20000);
            Mark(fd, 'L', who);
        }
    });
    EXPECT_TRUE(halvo_test::Missing(halvo_test::LockFileOf(user)));
}
