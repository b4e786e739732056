// The machine monitor list over a real mapped machine map: columns, rows and the keys.
#include <QHeaderView>
#include <QKeyEvent>
#include <QTreeWidget>
#include <QElapsedTimer>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "interface/mvuiwndmachines.h"
#include "interface/mvuiwndtree.h"
#include "mvguitest.h"
#include "mvnetbiosfake.h"
#include "mvprobelimits.h"
#include "netutils/mvnupinger/mvnupinger.h"

namespace {

class MachinesTest : public mvguitest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    MachineMapRecord alpha = mvtest::MakeMachine("127.0.0.1", "ALPHA", 1, 0);
    std::strcpy(alpha.HostName, "localhost");
    alpha.Online = 1;
    MachineMapRecord beta = mvtest::MakeMachine("127.0.0.2", "", 0, 1);
    MachineMapRecord ftp = mvtest::MakeMachine("127.0.0.3", "FTPSITE", 2, 2);
    std::memset(ftp.HostName, 'h', sizeof ftp.HostName - 1);  // a full field
    ftp.Online = 7;
    // A record that fails its check (no terminator in its field) is passed over: no row.
    MachineMapRecord garbage = mvtest::MakeMachine("127.0.0.4", "GARBAGE", 1, 3);
    std::memset(garbage.HostName, 'g', sizeof garbage.HostName);
    dir.WriteMachineMap({alpha, beta, ftp, garbage});
  }
  QTreeWidget* List() { return View().Machines()->ListControl(); }
  QString Cell(int row, int column) { return List()->topLevelItem(row)->text(column); }
  void ShowList() {
    frame->TreePane()->TreeControl()->setCurrentItem(frame->TreePane()->Item(2000));
    frame->TreePane()->TreeControl()->setCurrentItem(frame->TreePane()->Item(3003));
  }
  void SelectRow(int row) { List()->setCurrentItem(List()->topLevelItem(row)); }
  // Short probe limits for the rest of the test; false when no ICMP socket can be opened here.
  bool ShortProbeLimits(int netbiosTimeoutMs = 200) {
    limits_.emplace(MvProbeLimits{2, 1000, 2, netbiosTimeoutMs});
    MvNuPinger probe;
    return probe.CanEcho();
  }
  void Press(int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(List(), &press);
  }
  // F5 on the selected row: the key returns at once, the row says a look-up runs until it ends.
  void LookUp(int row) {
    QElapsedTimer timer;
    timer.start();
    Press(Qt::Key_F5);
    EXPECT_LT(timer.elapsed(), 150) << "the probe ran on the window's thread";
    EXPECT_EQ(Cell(row, 4), MvUiWndMachines::kLookingUpText);
    EXPECT_TRUE(mvguitest::PumpUntil([&] { return Cell(row, 4) != MvUiWndMachines::kLookingUpText; }));
  }

  std::optional<mvtest::ScopedProbeLimits> limits_;
};

TEST_F(MachinesTest, ColumnsAndRowsFollowTheMachineMap) {
  OpenWindow();
  ShowList();
  const char* headers[] = {"IP Address", "Machine Name", "Domain Name", "Scan Flags", "Status"};
  const int widths[] = {100, 300, 200, 75, 75};
  ASSERT_EQ(List()->columnCount(), 5);
  EXPECT_EQ(List()->objectName(), "10003");
  EXPECT_FALSE(List()->header()->sectionsClickable());
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(List()->headerItem()->text(c), headers[c]);
    EXPECT_EQ(List()->columnWidth(c), widths[c]);
  }
  const char* rows[][5] = {
      {"127.0.0.1", "ALPHA", "localhost", "Normal", "Online"},
      {"127.0.0.2", "", "", "Exception", "Offline"},
      {"127.0.0.3", "FTPSITE", nullptr, "Exception", "Online"},
  };
  ASSERT_EQ(List()->topLevelItemCount(), 3);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 5; ++c) {
      if (rows[r][c] == nullptr) continue;
      EXPECT_EQ(Cell(r, c), rows[r][c]) << r << "," << c;
    }
  }
  EXPECT_EQ(Cell(2, 2), QString(63, 'h'));
}

// Names come from the network and the map as UTF-8; an invalid byte shows as U+FFFD, also where a
// name that fills its field ends inside a character.
TEST_F(MachinesTest, NamesAreShownAsUtf8) {
  MachineMapRecord utf8 = mvtest::MakeMachine("127.0.0.1", "B\xC3\xBC" "CHER", 1, 0);
  std::strcpy(utf8.HostName, "\xE6\x97\xA5\xE6\x9C\xAC.lan");
  MachineMapRecord invalid = mvtest::MakeMachine("127.0.0.2", "PC\xFF" "1", 1, 1);
  std::strcpy(invalid.HostName, "caf\xE9.lan");
  MachineMapRecord cut = mvtest::MakeMachine("127.0.0.3", "", 1, 2);
  std::memset(cut.HostName, 'h', sizeof cut.HostName - 1);
  std::memcpy(cut.HostName + sizeof cut.HostName - 2, "\xC3", 1);  // the name ends inside a character
  dir.WriteMachineMap({utf8, invalid, cut});
  OpenWindow();
  ShowList();
  QTreeWidget* list = List();
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(list->topLevelItem(0)->text(1), QString::fromUtf8("B\xC3\xBC" "CHER"));
  EXPECT_EQ(list->topLevelItem(0)->text(2), QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC.lan"));
  EXPECT_EQ(list->topLevelItem(1)->text(1), QString::fromUtf8("PC\xEF\xBF\xBD" "1"));
  EXPECT_EQ(list->topLevelItem(1)->text(2), QString::fromUtf8("caf\xEF\xBF\xBD.lan"));
  EXPECT_EQ(list->topLevelItem(2)->text(2), QString(62, 'h') + QChar(0xFFFD));
}

TEST_F(MachinesTest, RowsKeepTheirStateUntilTheListIsShownAgain) {
  OpenWindow();
  ShowList();
  host.GetMachineMapRecord(0)->Online = 0;
  EXPECT_EQ(Cell(0, 4), "Online");
  ShowList();
  EXPECT_EQ(Cell(0, 4), "Offline");
}

TEST_F(MachinesTest, ListWithoutAMappedMachineMapIsEmpty) {
  mvguitest::App();
  MvUiWndMachines machines;
  machines.RefreshMachines();  // the host is not started: nothing is mapped
  EXPECT_EQ(machines.ListControl()->topLevelItemCount(), 0);
  EXPECT_EQ(machines.ListControl()->columnCount(), 5);
}

TEST_F(MachinesTest, F6ClearsTheSelectedMachinesNameInTheSharedRecord) {
  OpenWindow();
  ShowList();
  Press(Qt::Key_F6);  // no row selected: nothing changes
  EXPECT_STREQ(host.GetMachineMapRecord(0)->MachineName, "ALPHA");
  SelectRow(2);
  Press(Qt::Key_F6);
  EXPECT_EQ(Cell(2, 1), "");
  EXPECT_STREQ(host.GetMachineMapRecord(2)->MachineName, "");
  EXPECT_STREQ(host.GetMachineMapRecord(0)->MachineName, "ALPHA");
  host.FlushMachineFiles();
  const std::string onDisk = dir.Read("data/ValidMachineMap.dat");
  ASSERT_EQ(onDisk.size(), 4 * sizeof(MachineMapRecord));
  EXPECT_EQ(onDisk[2 * sizeof(MachineMapRecord) + offsetof(MachineMapRecord, MachineName)], '\0');
  ShowList();
  EXPECT_EQ(Cell(2, 1), "");
}

TEST_F(MachinesTest, F9StopsTheSearchMonitor) {
  OpenWindow();
  ShowList();
  ASSERT_TRUE(host.Service(SID_SEARCH_MONITOR)->IsRunning());
  Press(Qt::Key_F9);
  EXPECT_TRUE(mvguitest::PumpUntil([&] { return !host.Service(SID_SEARCH_MONITOR)->IsRunning(); }));
  Press(Qt::Key_F9);  // already stopped: nothing happens
  EXPECT_FALSE(host.Service(SID_SEARCH_MONITOR)->IsRunning());
}

TEST_F(MachinesTest, F5StoresTheNameTheMachineAnswers) {
  mvtest::NetBiosResponderFake responder;
  responder.AnswerNames({{"WORKSTATION7"}, {"WORKGROUP", 0x00, 0x8400}});
  mvtest::ScopedNetBiosPort port(responder.Port());
  if (!ShortProbeLimits()) GTEST_SKIP() << "no ICMP socket: needs root, cap_net_raw or net.ipv4.ping_group_range";
  OpenWindow();
  ShowList();
  SelectRow(0);
  LookUp(0);
  EXPECT_EQ(Cell(0, 1), "WORKSTATION7");
  EXPECT_EQ(Cell(0, 4), "Online");
  char name[17];
  host.CopyMachineName(*host.GetMachineMapRecord(0), name);
  EXPECT_STREQ(name, "WORKSTATION7");

  // A machine that gives no name leaves the row as it was, once its look-up has ended.
  responder.Silent();
  LookUp(0);
  EXPECT_EQ(Cell(0, 1), "WORKSTATION7");
  EXPECT_EQ(Cell(0, 4), "Online");
}

// While a look-up runs the window goes on: other keys act, a second F5 on the same machine starts
// no second probe, and a list shown again meanwhile still shows the look-up and then its answer.
TEST_F(MachinesTest, F5LeavesTheWindowResponsiveWhileTheMachineIsSlowToAnswer) {
  mvtest::NetBiosResponderFake responder;
  responder.AnswerWith([](const std::string& request) -> std::optional<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a slow machine
    return mvtest::BuildNodeStatusReply(request, {{"LATECOMER"}});
  });
  mvtest::ScopedNetBiosPort port(responder.Port());
  if (!ShortProbeLimits(1000)) GTEST_SKIP() << "no ICMP socket: needs root, cap_net_raw or net.ipv4.ping_group_range";
  OpenWindow();
  ShowList();
  SelectRow(0);
  Press(Qt::Key_F5);
  EXPECT_EQ(Cell(0, 4), MvUiWndMachines::kLookingUpText);
  Press(Qt::Key_F5);  // already running: nothing more
  SelectRow(2);
  Press(Qt::Key_F6);  // the window still acts on keys
  EXPECT_EQ(Cell(2, 1), "");
  ShowList();
  EXPECT_EQ(Cell(0, 4), MvUiWndMachines::kLookingUpText);
  EXPECT_TRUE(mvguitest::PumpUntil([&] { return Cell(0, 1) == "LATECOMER"; }));
  EXPECT_EQ(Cell(0, 4), "Online");
  EXPECT_EQ(responder.RequestCount(), 1);
}

// A machine without any reverse name (127.0.0.2 has no hosts entry) is echoed at its own address and
// asked its NetBIOS name once.
TEST_F(MachinesTest, F5NamesAMachineWithoutAReverseName) {
  mvtest::NetBiosResponderFake responder("127.0.0.2");
  responder.AnswerNames({{"NAMELESS"}});
  mvtest::ScopedNetBiosPort port(responder.Port());
  if (!ShortProbeLimits()) GTEST_SKIP() << "no ICMP socket: needs root, cap_net_raw or net.ipv4.ping_group_range";
  OpenWindow();
  ShowList();
  SelectRow(1);
  LookUp(1);
  EXPECT_EQ(Cell(1, 1), "NAMELESS");
  EXPECT_EQ(responder.RequestCount(), 1);
}

}  // namespace
