// Newcomers while every remote slot is taken by masters nobody is logged in on, idle a second and
// more: the listener's hand-over, and the trial of a newcomer whose first request logs in. A
// newcomer takes a slot only once its login has succeeded; otherwise it is closed, every master
// keeps its slot, and the console says why.
#include "manager_fixture.h"
#include "mbtcp/newcomers.h"

namespace {

class LoginTrial : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        for (int slot = 7; slot <= 10; ++slot)
            ASSERT_EQ(connect_from(("198.51.100." + std::to_string(slot)).c_str()), slot);
        masters_ = peers_;
        advanceSeconds(5);
    }
    // Every master still holds its slot and its connection.
    void expectMastersUnharmed() {
        for (int slot = 7; slot <= 10; ++slot) {
            EXPECT_TRUE(manager_->slotBusy(static_cast<u8>(slot))) << slot;
            EXPECT_TRUE(openToMaster(masters_[slot - 7])) << slot;
        }
    }
    // The newcomer's end of a socket pair, the manager's end in *instrument.
    int newcomer(int* instrument) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peers_.push_back(fds[1]);
        *instrument = fds[0];
        return fds[1];
    }
    // Begins a trial and enters the User Id; the newcomer's end.
    int userIdEntered(const char* peer) {
        int instrument = -1;
        const int master = newcomer(&instrument);
        EXPECT_EQ(manager_->beginLoginTrial(instrument, peer, 40000), CONNECTION_SLOT_TRIAL);
        send_all(master, kUserIdWrite);
        EXPECT_TRUE(answerAsInstrument(enterUserId));
        EXPECT_FALSE(next_reply(master).empty());
        return master;
    }

    std::vector<int> masters_;
};

const std::string kTaken = "refused: every slot for masters on the network is taken, and ";

// The listener's hand-over of the newcomers it held: one that only reads, or sends nothing whole
// within a second, is refused without an answer; only one whose first request writes the User Id
// is served on trial.
TEST_F(LoginTrial, OnlyANewcomerWhoseFirstRequestLogsInIsServedOnTrial) {
    mbtcp::Newcomers held(manager_.get());
    int instrument = -1;
    const int reader = newcomer(&instrument);
    send_all(reader, kRead);
    testing::internal::CaptureStdout();
    held.hold(instrument, "203.0.113.1", 40001);
    held.decide();
    const int silent = newcomer(&instrument);
    held.hold(instrument, "203.0.113.2", 40002);
    held.decide();
    EXPECT_TRUE(held.any()) << "a second to send its first request";
    advanceSeconds(1);
    held.decide();
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(held.any());
    EXPECT_TRUE(next_reply(reader).empty()) << "closed unanswered";
    EXPECT_TRUE(next_reply(silent).empty());
    EXPECT_FALSE(manager_->slotBusy(CONNECTION_SLOT_TRIAL)) << "no trial for either";
    EXPECT_EQ(said, "Modbus: 203.0.113.1 " + kTaken + "its first request does not log in; nobody gave way\n" +
                        "Modbus: 203.0.113.2 " + kTaken +
                        "it sent no whole request within a second; nobody gave way\n");
    expectMastersUnharmed();

    const int login = newcomer(&instrument);
    send_all(login, kUserIdWrite);
    held.hold(instrument, "203.0.113.3", 40003);
    held.decide();
    EXPECT_TRUE(manager_->slotBusy(CONNECTION_SLOT_TRIAL));
    ASSERT_TRUE(answerAsInstrument(enterUserId));
    EXPECT_FALSE(next_reply(login).empty()) << "its login is served";
}

// A trial that ends without a login: the newcomer is closed (a failed password check's status is
// answered first), every master keeps its slot and the console says why.
TEST_F(LoginTrial, ANewcomerWhoseLoginDoesNotSucceedIsClosedAndNobodyGivesWay) {
    struct Case {
        const char* what;
        std::function<void(int master)> after;  // what the newcomer does once its User Id is entered
        const char* said;
    };
    const Case cases[] = {
        {"a wrong password",
         [this](int master) {
             send_all(master, kPasswordWrite);
             EXPECT_TRUE(answerAsInstrument([](u8 c) { checkPassword(c, false); }));
             EXPECT_FALSE(next_reply(master).empty()) << "the status is answered";
         },
         "its login failed (wrong password, or no such user)"},
        {"a read before its password",
         [](int master) {
             send_all(master, kRead);
             EXPECT_TRUE(next_reply(master).empty()) << "unanswered";
         },
         "it sent another request before its password"},
        {"nothing more",
         [this](int master) {
             advanceSeconds(14.9);
             manager_->manageInactiveConnections();
             EXPECT_TRUE(openToMaster(master));
             advanceSeconds(0.1);
             manager_->manageInactiveConnections();
             EXPECT_TRUE(next_reply(master).empty());
         },
         "it did not log in within 15 s"},
    };
    int peer = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string from = "203.0.113." + std::to_string(peer++);
        testing::internal::CaptureStdout();
        const int master = userIdEntered(from.c_str());
        c.after(master);
        endedTrial();
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(said, "Modbus: " + from + " " + kTaken + c.said + "; nobody gave way\n");
        expectMastersUnharmed();
    }
    EXPECT_EQ(login_from("203.0.113.9"), 7) << "and then one that logs in";
}

// A request that is no step of the login, sent while the password is being checked, waits for the
// check; once the login succeeded it is served in the slot the newcomer took, with its context.
TEST_F(LoginTrial, ARequestAfterThePasswordIsServedInTheSlotTheLoginTook) {
    const int master = userIdEntered("203.0.113.1");
    send_all(master, kPasswordWrite);
    ASSERT_TRUE(answerAsInstrument());  // the check has not ended
    EXPECT_FALSE(next_reply(master).empty());
    send_all(master, kRead);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ExchangeBuffer in{};
    EXPECT_NE(request_x(driver_, &in, 1, 0), EXCH_OK) << "not executed while the check runs";
    EXPECT_EQ(connectionGetLoggedInUser(CONNECTION_SLOT_TRIAL, USER_SESSION), 0);

    checkPassword(CONNECTION_SLOT_TRIAL, true);  // as the check task ends
    u8 servedOn = 0xFF;
    std::atomic<bool> answered{false};
    std::thread executor([&] { answered.store(answerAsInstrument([&](u8 c) { servedOn = c; })); });
    for (int i = 0; i < 5000 && !answered.load(); ++i) advanceSeconds(1.0 / 8);
    executor.join();
    EXPECT_EQ(servedOn, 7) << "the slot of the master idle longest";
    EXPECT_FALSE(next_reply(master).empty());
    EXPECT_TRUE(closedByInstrument(masters_[0]));
    EXPECT_EQ(slotLoggedInFrom("203.0.113.1"), 7);
    EXPECT_FALSE(connectionSlotOccupied(CONNECTION_SLOT_TRIAL));
    EXPECT_EQ(g_managerAudit, (std::vector<std::pair<char, u16>>{{'i', kNewcomer}})) << "one session, not ended";
}

// One newcomer is on trial at a time, and none while every master in the slots is logged in.
TEST_F(LoginTrial, ATrialBeginsOnlyWhenItCanEndInASlot) {
    userIdEntered("203.0.113.1");
    int instrument = -1;
    newcomer(&instrument);
    testing::internal::CaptureStdout();
    EXPECT_EQ(manager_->beginLoginTrial(instrument, "203.0.113.2", 40000), -1);
    for (u8 slot = 7; slot <= 10; ++slot) login(slot);
    close(peers_[4]);  // the first newcomer goes
    endedTrial();
    newcomer(&instrument);
    EXPECT_EQ(manager_->beginLoginTrial(instrument, "203.0.113.3", 40000), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Modbus: 203.0.113.2 " + kTaken + "another newcomer is logging in; nobody gave way\n" +
                  "Modbus: 203.0.113.3 " + kTaken + "every master there is logged in; nobody gave way\n");
    EXPECT_TRUE(next_reply(peers_.back()).empty());
    expectMastersUnharmed();
}

}  // namespace
