// Connection slots by peer, idle logout on the instrument's clock, and reaping.
#include <sys/syscall.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "manager_fixture.h"

namespace {

TEST_F(ManagerTest, SlotsByPeer) {
    struct Case {
        const char* peer;  // null: one of the instrument's own bridges
        int slot;
    };
    const Case cases[] = {
        {nullptr, 0},         {nullptr, 1},         {"198.51.100.1", 7}, {nullptr, 2},
        {nullptr, 3},         {nullptr, 4},         {nullptr, -1},  // a sixth bridge although 7-10 are free
        {"127.0.0.1", 8},                                           // a program on the host: any peer
        {"192.0.2.5", 5},                                           // the preferred master
        {"192.0.2.5", 9},                                           // ... while slot 5 is taken
        {"198.51.100.3", 10}, {"198.51.100.4", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.peer == nullptr ? connect_bridge() : connect_from(c.peer), c.slot)
            << (c.peer == nullptr ? "bridge" : c.peer);
    }
    EXPECT_FALSE(manager_->slotBusy(6));
    EXPECT_EQ(connectionGetLoggedInUser(6, USER_SESSION), 0);
    char peer[18];
    net_get_slave_peer(5, peer, sizeof peer);
    EXPECT_EQ(std::string(peer), "192.0.2.5");
}

// Programs on the host holding every slot they may take (the preferred master's among them) keep
// no bridge out, nor does a bridge's slot go to them.
TEST_F(ManagerTest, LocalProgramsTakeThePeersSlotsNotTheBridges) {
    NetSettings net;
    net.preferred_master_ip = [] { return "127.0.0.1"; };
    net_set_settings(net);
    for (const int slot : {5, 7, 8, 9, 10}) EXPECT_EQ(connect_from("127.0.0.1"), slot);
    EXPECT_EQ(connect_from("127.0.0.1"), -1);
    for (int slot = 0; slot <= 4; ++slot) EXPECT_EQ(connect_bridge(), slot);
    for (u8 slot = 0; slot <= 10; ++slot) EXPECT_EQ(connectionIsOwnBridge(slot), slot <= 4) << int{slot};
}

TEST_F(ManagerTest, IdleSessionsAreLoggedOutOnTheInstrumentsClock) {
    ASSERT_EQ(connect_from("198.51.100.1"), 7);
    login(7);
    g_timeout_minutes = 0;
    maintain_system_ticks(8 * 60 * 100);
    manager_->manageInactiveConnections();
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 3);  // time-out 0: never

    g_timeout_minutes = 2;
    connectionSetLoggedInTime(7, get_ticks());  // a write refreshes the time
    maintain_system_ticks(8 * 60 * 2);
    manager_->manageInactiveConnections();
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 3);
    maintain_system_ticks(1);
    manager_->manageInactiveConnections();
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 0);
    EXPECT_EQ(connectionGetSecurityStatus(7, 0), 5);
    EXPECT_EQ(g_managerAudit, (std::vector<std::pair<char, u16>>{{'i', 3}, {'o', 3}}));
}

TEST_F(ManagerTest, AClockSetBackMoreThanAMinuteLogsOut) {
    ASSERT_EQ(connect_from("198.51.100.1"), 7);
    g_manager_record_logins = 0;
    login(7);
    g_timeout_minutes = 30;
    connectionSetLoggedInTime(7, get_ticks() + 8 * 59);
    manager_->manageInactiveConnections();
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 3);
    connectionSetLoggedInTime(7, get_ticks() + 8 * 61);
    manager_->manageInactiveConnections();
    EXPECT_EQ(connectionGetLoggedInUser(7, USER_SESSION), 0);
    EXPECT_TRUE(g_managerAudit.empty());  // logins not recorded
}

TEST_F(ManagerTest, AClosedConnectionIsReapedWithItsLogout) {
    ASSERT_EQ(connect_from("198.51.100.1"), 7);
    login(7);
    closeAndReap(7);
    EXPECT_FALSE(manager_->slotBusy(7));
    EXPECT_EQ(g_managerAudit, (std::vector<std::pair<char, u16>>{{'i', 3}, {'o', 3}}));
    EXPECT_EQ(connect_from("198.51.100.9"), 7);  // the slot is free again, its context empty
    EXPECT_EQ(connectionGetUser(7, USER_SESSION), 0);
}

// A master that begins a frame and goes silent loses its connection once the frame has had its
// five seconds; one that sends nothing at all keeps it.
TEST_F(ManagerTest, AFrameLeftHalfSentClosesItsConnection) {
    ASSERT_EQ(connect_from("198.51.100.1"), 7);
    const int silent = peers_.back();
    ASSERT_EQ(connect_from("198.51.100.2"), 8);
    const int halfway = peers_.back();
    const unsigned char head[] = {0x00, 0x01, 0x00};
    ASSERT_EQ(send(halfway, head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
    // The connection task reads the bytes outside the kernel's clock: wait until they are taken.
    for (int i = 0, queued = 1; i < 5000 && queued != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(ioctl(halfway, SIOCOUTQ, &queued), 0);
    }
    advanceSeconds(4.5);
    EXPECT_TRUE(openToMaster(halfway));
    advanceSeconds(1);
    EXPECT_TRUE(closedByInstrument(halfway));
    advanceSeconds(60);
    EXPECT_TRUE(openToMaster(silent)) << "no frame begun: no bound while a slot is free";
}

// A header announcing more than the largest frame ends its connection at once: nothing more it
// might send is waited for.
TEST_F(ManagerTest, AHeaderAnnouncingMoreThanAFrameClosesItsConnectionAtOnce) {
    ASSERT_EQ(connect_from("198.51.100.3"), 7);
    const int peer = peers_.back();
    const unsigned char head[] = {0x00, 0x01, 0x00, 0x00, 0x00, MB_LENGTH_MAX + 1, 0x01, 0x03};
    ASSERT_EQ(send(peer, head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
    EXPECT_TRUE(closedByInstrument(peer));
}

// While every remote slot is taken, a newcomer is refused, however long the masters there have
// been idle and whether they have logged in or not. Only a newcomer whose login succeeds takes a
// slot: of a master nobody is logged in on, the one longest without a request, and only once that
// has been a second, so that a master polling keeps its slot. The bridges' slots are never given
// up, nor does a bridge take a master's.
TEST_F(ManagerTest, OnlyANewcomerWhoseLoginSucceedsTakesASlotFromAMasterNobodyIsLoggedInOn) {
    for (int slot = 7; slot <= 10; ++slot) {
        ASSERT_EQ(connect_from(("198.51.100." + std::to_string(slot)).c_str()), slot);
        advanceSeconds(0.3);
    }
    const int first = peers_[0];
    login(10);
    // Without a request since they connected 1.2, 0.9, 0.6 and 0.3 s ago.
    EXPECT_EQ(connect_from("203.0.113.1"), -1) << "a newcomer that does not log in";
    EXPECT_EQ(login_from("203.0.113.2"), 7) << "nobody logged in, 1.2 s without a request";
    EXPECT_TRUE(closedByInstrument(first));
    connectionSetUser(7, USER_SESSION, 0);  // logged out, its last request just now
    EXPECT_EQ(login_from("203.0.113.3"), -1) << "the others connected less than a second ago, without a request since";
    advanceSeconds(0.2);
    EXPECT_EQ(login_from("203.0.113.4"), 8) << "1.1 s";
    advanceSeconds(100);
    EXPECT_EQ(connect_from("203.0.113.5"), -1) << "all idle long, but the newcomer does not log in";
    EXPECT_EQ(login_from("203.0.113.6"), 9) << "not 10 nor 8, logged in; of 7 and 9 the one idle longest";

    for (int k = 0; k < 5; ++k) ASSERT_EQ(connect_bridge(), k);
    advanceSeconds(61);
    EXPECT_EQ(connect_bridge(), -1) << "bridge slots are never given up";
    for (u8 slot = 7; slot <= 10; ++slot) EXPECT_TRUE(manager_->slotBusy(slot)) << "nor a master's for a bridge";
    EXPECT_EQ(connect_from("127.0.0.1"), -1) << "a program on the host is a newcomer like any";
    EXPECT_EQ(login_from("127.0.0.1"), 7);
}

// A master whose request is being executed keeps its slot, however long ago it connected: its task
// cannot leave before the executor has answered.
TEST_F(ManagerTest, AMasterBeingServedKeepsItsSlot) {
    ASSERT_EQ(connect_from("198.51.100.7"), 7);
    const int served = peers_.back();
    // Read one register, unit 255: handed to the executor, which holds it unanswered.
    send_all(served, kRead);
    ExchangeBuffer in{};
    for (int i = 0; i < 5000 && request_x(driver_, &in, 1, 0) != EXCH_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(in.message.word[1], 0u);
    advanceSeconds(5);
    for (int slot = 8; slot <= 10; ++slot)
        ASSERT_EQ(connect_from(("198.51.100." + std::to_string(slot)).c_str()), slot);
    advanceSeconds(11);
    EXPECT_EQ(login_from("203.0.113.1"), 8) << "not slot 7, whose request is still being executed";
    EXPECT_TRUE(openToMaster(served));
    // The executor gives the frame back without a reply.
    ExchangeBuffer out{};
    EXPECT_EQ(send_x(reinterpret_cast<xcb*>(in.message.word[1]), &out), EXCH_OK);
}

// A loopback connection is one of the instrument's own bridges only when it comes from a socket a
// bridge registered; any other program on 127.0.0.1 is a peer like any other, whatever its address.
// A bridge slot's task that waits for its next connection is taken over by a bridge only.
TEST_F(ManagerTest, OwnBridgesAreKnownByTheirSocketsNotTheirAddress) {
    ASSERT_EQ(connect_bridge(), 0);
    const TASK_ID task = taskNameToId("MBC00");
    ASSERT_EQ(connect_from("127.0.0.1", static_cast<u16>(bridge_.port() + 1)), 7);
    ASSERT_EQ(connect_from("192.0.2.9", bridge_.port()), 8);
    EXPECT_TRUE(connectionIsOwnBridge(0));
    EXPECT_FALSE(connectionIsOwnBridge(7));
    EXPECT_FALSE(connectionIsOwnBridge(8));

    // The bridge's connection goes; its task waits for the bridges' next connection.
    close(peers_.front());
    peers_.erase(peers_.begin());
    for (int i = 0; i < 5000 && connectionSlotOccupied(0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        manager_->manageInactiveConnections();
    }
    ASSERT_FALSE(connectionSlotOccupied(0));
    EXPECT_EQ(connect_from("127.0.0.1", static_cast<u16>(bridge_.port() + 1)), 9) << "not the waiting task";
    ASSERT_EQ(connect_bridge(), 0);
    EXPECT_EQ(taskNameToId("MBC00"), task);
    EXPECT_TRUE(connectionIsOwnBridge(0));
}

// A bridge slot's task outlives its connection: once that has ended (its logout recorded, the
// slot's context gone), the bridges' next connection takes the same task over with a fresh
// context; after ten seconds without one the slot is reaped as any other.
TEST_F(ManagerTest, ABridgeSlotsTaskServesTheBridgesNextConnection) {
    ASSERT_EQ(connect_bridge(), 0);
    const TASK_ID task = taskNameToId("MBC00");
    ASSERT_NE(task, TASK_ID(ERROR));
    login(0);
    const auto endAndWaitForContextGone = [this] {
        close(peers_.back());
        peers_.pop_back();
        // The task sees the close in its socket read, outside the kernel's clock.
        for (int i = 0; i < 5000 && connectionSlotOccupied(0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            manager_->manageInactiveConnections();
        }
        return !connectionSlotOccupied(0);
    };
    ASSERT_TRUE(endAndWaitForContextGone());
    EXPECT_EQ(g_managerAudit, (std::vector<std::pair<char, u16>>{{'i', 3}, {'o', 3}}));
    EXPECT_FALSE(manager_->slotBusy(0)) << "a waiting task holds no connection";

    ASSERT_EQ(connect_bridge(), 0);
    EXPECT_EQ(taskNameToId("MBC00"), task);
    EXPECT_TRUE(connectionSlotOccupied(0));
    EXPECT_EQ(connectionGetUser(0, USER_SESSION), 0);
    EXPECT_EQ(connect_bridge(), 1) << "a task serving a connection is not taken over";
    EXPECT_EQ(connect_from("198.51.100.1"), 7);
    close(peers_.back());
    peers_.pop_back();
    close(peers_.back());
    peers_.pop_back();
    ASSERT_TRUE(endAndWaitForContextGone()) << "the resumed task reads the new connection";

    advanceSeconds(11);
    for (int cycle = 0; cycle < 2; ++cycle) manager_->manageInactiveConnections();
    ASSERT_EQ(connect_bridge(), 0);
    EXPECT_NE(taskNameToId("MBC00"), task) << "reaped after ten seconds: a new task";
}

class ManagerRaceTest : public ManagerTest {
protected:
    kernel::ClockMode clockMode() const override { return kernel::ClockMode::Real; }
};

// Other tasks ask whether a slot is taken while the listener fills it and the engine reaps it.
TEST_F(ManagerRaceTest, ASlotIsAskedAboutWhileAnotherTaskFillsAndReapsIt) {
    std::atomic<bool> done{false};
    std::atomic<bool> ended{false};
    testsupport::spawnTask([&] {
        while (!done.load()) manager_->slotBusy(7);
        ended.store(true);
    });
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(connect_from("198.51.100.1"), 7) << round;
        closeAndReap(7);
    }
    done.store(true);
    while (!ended.load()) {
    }
    EXPECT_FALSE(manager_->slotBusy(7));
}

// Holds host threads in a signal handler until released: a task that has ended its connection
// but gets no processor to finish, as on a loaded machine.
class ThreadHold {
public:
    ThreadHold() {
        EXPECT_EQ(pipe(release_), 0);
        struct sigaction action {};
        action.sa_handler = [](int) {
            const int saved = errno;
            held_.fetch_add(1);
            char byte;
            while (read(release_[0], &byte, 1) < 0 && errno == EINTR) {
            }
            errno = saved;
        };
        sigemptyset(&action.sa_mask);
        sigaction(kSignal(), &action, &previous_);
    }
    ~ThreadHold() {
        releaseAll();
        sigaction(kSignal(), &previous_, nullptr);
        close(release_[0]);
        close(release_[1]);
        held_.store(0);
    }
    // Holds the thread; returns once it is held.
    bool hold(pid_t tid) {
        const int before = held_.load();
        if (syscall(SYS_tgkill, getpid(), tid, kSignal()) != 0) return false;
        ++holding_;
        for (int i = 0; i < 20000 && held_.load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return held_.load() > before;
    }
    void releaseAll() {
        for (; holding_ > 0; --holding_) EXPECT_EQ(write(release_[1], "r", 1), 1);
    }

private:
    static int kSignal() { return SIGRTMIN + 1; }
    static inline std::atomic<int> held_{0};
    static inline int release_[2] = {-1, -1};
    struct sigaction previous_ {};
    int holding_ = 0;
};

// The host threads of this process named name (a kernel task's name, as the host keeps it).
std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> named;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (comm == name) named.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
    return named;
}

bool sleepsInTheHostKernel(pid_t thread) {
    std::string stat;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(thread) + "/stat"), stat);
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// The thread of the task named name that is not among those already there, once it sleeps; 0 when
// none does.
pid_t newSleepingThreadNamed(const std::string& name, const std::vector<pid_t>& already) {
    for (int i = 0; i < 20000; ++i) {
        for (const pid_t thread : threadsNamed(name)) {
            if (std::find(already.begin(), already.end(), thread) == already.end() && sleepsInTheHostKernel(thread))
                return thread;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

int tasksNamed(const char* name) {
    TaskInfo tasks[64];
    const int n = taskListGet(tasks, 64);
    int named = 0;
    for (int i = 0; i < n; ++i) named += std::string(tasks[i].name) == name ? 1 : 0;
    return named;
}

// A remote master finds its range full of connections that have ended but whose tasks get no
// processor to finish: the listener gives it a slot at once instead of waiting for them, and the
// engine reaps the old tasks once they have finished.
TEST_F(ManagerRaceTest, ANewMasterIsNotKeptWaitingByEndedConnectionsSlowToFinish) {
    const auto taskName = [](int slot) { return "MBC" + std::to_string(slot / 10) + std::to_string(slot % 10); };
    // Tasks of earlier tests may still be leaving.
    std::vector<pid_t> earlier;
    for (int slot = 7; slot <= 10; ++slot) {
        for (const pid_t thread : threadsNamed(taskName(slot))) earlier.push_back(thread);
    }
    for (int slot = 7; slot <= 10; ++slot)
        ASSERT_EQ(connect_from(("198.51.100." + std::to_string(slot)).c_str()), slot);
    login(7);
    while (!peers_.empty()) {
        close(peers_.back());
        peers_.pop_back();
    }
    ThreadHold hold;
    for (int slot = 7; slot <= 10; ++slot) {
        // Ended: its peer shown as gone, its task asleep until it is stopped.
        char peer[18] = "";
        for (int i = 0; i < 20000 && std::string(peer) != "0.0.0.0"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            net_get_slave_peer(static_cast<u8>(slot), peer, sizeof peer);
        }
        ASSERT_STREQ(peer, "0.0.0.0") << slot;
        const pid_t thread = newSleepingThreadNamed(taskName(slot), earlier);
        ASSERT_NE(thread, 0) << slot;
        ASSERT_TRUE(hold.hold(thread)) << slot;
    }

    std::atomic<bool> answered{false};
    int slot = -2;
    std::thread listener([&] {
        slot = connect_from("203.0.113.1");
        answered.store(true);
    });
    // Generous: an answer that does not wait for the old tasks comes at once.
    for (int i = 0; i < 20000 && !answered.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool answeredWhileHeld = answered.load();
    hold.releaseAll();
    listener.join();
    EXPECT_TRUE(answeredWhileHeld) << "the listener waited for the ended connections' tasks";
    EXPECT_EQ(slot, 7);
    EXPECT_EQ(connectionGetUser(7, USER_SESSION), 0) << "a fresh context";
    EXPECT_EQ(g_managerAudit, (std::vector<std::pair<char, u16>>{{'i', 3}, {'o', 3}}));

    const auto oldTasksGone = [] {
        return tasksNamed("MBC07") == 1 && tasksNamed("MBC08") == 0 && tasksNamed("MBC09") == 0 &&
               tasksNamed("MBC10") == 0;
    };
    for (int i = 0; i < 20000 && !oldTasksGone(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        manager_->manageInactiveConnections();
    }
    EXPECT_TRUE(oldTasksGone());
    char peer[18];
    net_get_slave_peer(7, peer, sizeof peer);
    EXPECT_STREQ(peer, "203.0.113.1") << "the old task leaves the new connection's peer shown";
    EXPECT_TRUE(manager_->slotBusy(7));
    for (int s = 8; s <= 10; ++s) EXPECT_FALSE(manager_->slotBusy(static_cast<u8>(s))) << s;
}

}  // namespace
