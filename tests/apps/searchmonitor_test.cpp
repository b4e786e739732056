// The search monitor: the console lines of recorded searches and the slot hand-over.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/mvsearchmonitorline.h"
#include "apps/mvservicehost.h"
#include "apps/mvshareddata.h"
#include "mvtestenv.h"

using mvtest::TempDataDir;
using mvtest::WaitUntil;

namespace {

// Tests the monitor at three levels: the line formatter alone, one pass over an array of slots in
// memory, and the running service inside a started host. MakeSlot builds the slots for all three.
// A slot's InUse byte carries the hand-over: the filler raises it after the text is in place, and
// the monitor lowers it once the line has been taken. The service tests read results from panel 5,
// and a test that needs a predictable first pass stops the worker before it fills any slot.
SearchMonitorSlot MakeSlot(const std::string& origin, const std::string& request) {
  SearchMonitorSlot slot;
  std::memset(&slot, 0, sizeof slot);
  // Text that fills the field leaves no terminator behind; shorter text ends in the zeros set
  // above. The formatter therefore has to stop at the field's end by itself.
  std::memcpy(slot.Origin, origin.data(), std::min(origin.size(), sizeof slot.Origin));
  std::memcpy(slot.Request, request.data(), std::min(request.size(), sizeof slot.Request));
  slot.InUse = 1;
  return slot;
}

std::string LineOf(const SearchMonitorSlot& slot) {
  char line[kSearchMonitorLineSize];
  FormatSearchMonitorLine(slot, line);
  return line;
}

// In the request an ampersand becomes a space, and the text ends at its first "e=" with a marker.
// "page=2 of x" has "e=" at offset 3, so "pag" is what remains.
TEST(SearchMonitorLineTest, Formats) {
  const struct {
    std::string origin, request, line;
  } cases[] = {
      {"10.0.0.1", "abc&def", "&b&10.0.0.1: &0&abc def\n"},
      {"o", "xe=1", "&b&o: &0&x &g&[cont]\n"},
      {"o", "page=2 of x", "&b&o: &0&pag &g&[cont]\n"},
      {"o", "we=1&me=2", "&b&o: &0&w &g&[cont]\n"},  // cut at the first "e="
      {"a&b", "q", "&b&a&b: &0&q\n"},                 // the origin is shown as written
      {"", "", "&b&: &0&\n"},
      {"o\x1b", "two\nlines\t", "&b&o\\x1b: &0&two\\x0alines\\x09\n"},  // control characters as \xNN
      {std::string(17, 'O'), "q", "&b&" + std::string(17, 'O') + ": &0&q\n"},  // no terminator: cut at the field
  };
  for (const auto& c : cases) EXPECT_EQ(LineOf(MakeSlot(c.origin, c.request)), c.line) << c.request;
}

TEST(SearchMonitorLineTest, FullFieldsAreCutToTheLineBuffer) {
  // Uncut, this line would need 25 characters of prefix, 512 of request and a newline, 538 in all.
  // The cut has to come out of the request, with the newline still last.
  const std::string line = LineOf(MakeSlot(std::string(17, 'o'), std::string(512, 'r')));
  ASSERT_EQ(line.size(), kSearchMonitorLineSize - 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.substr(0, 25), "&b&" + std::string(17, 'o') + ": &0&");
  // A full request cut by its marker still fits: 509 characters, " &g&[cont]".
  const std::string cut = LineOf(MakeSlot("o", std::string(509, 'r') + "e=1"));
  EXPECT_EQ(cut.back(), '\n');
  EXPECT_EQ(cut.size(), kSearchMonitorLineSize - 1);
}

// A panel that takes lines until it is told to refuse them.
class RecordingOutput : public SearchMonitorOutput {
 public:
  // The result tells the pass whether the line was taken; on false the pass must neither free the
  // slot nor count the line.
  bool PrintQueued(const char* line) override {
    if (refuse) return false;
    lines.emplace_back(line);
    return true;
  }
  void Clear() override { ++clears; }
  bool refuse = false;
  std::vector<std::string> lines;
  int clears = 0;
};

TEST(SearchMonitorPassTest, ARefusedLineEndsThePassAndKeepsItsSlotForTheNext) {
  std::vector<SearchMonitorSlot> slots(kSearchMonitorSlotCount, MakeSlot("", ""));
  // MakeSlot raises InUse even for empty text, so the unused slots are lowered here.
  for (SearchMonitorSlot& slot : slots) slot.InUse = 0;
  slots[1] = MakeSlot("one", "a");
  slots[3] = MakeSlot("three", "b");
  slots[3].InUse = 0xFF;  // another writer's idea of "in use"
  slots[129] = MakeSlot("upper", "c");  // not watched
  // Slot 2 has no memory at all, and the pass must step over the null to reach slot 3.
  const auto slotAt = [&slots](uint32_t n) { return n == 2 ? nullptr : &slots[n]; };

  RecordingOutput panel;
  // One short of a thousand: the first line taken makes it 1000 and brings the clear, the second
  // makes it 1001.
  uint64_t shown = 999;
  panel.refuse = true;
  EXPECT_FALSE(ShowSearchMonitorSlots(slotAt, panel, &shown));
  EXPECT_EQ(slots[1].InUse, 1) << "a refused line keeps its slot";
  EXPECT_EQ(shown, 999u);

  panel.refuse = false;
  EXPECT_TRUE(ShowSearchMonitorSlots(slotAt, panel, &shown));
  EXPECT_EQ(panel.lines, (std::vector<std::string>{"&b&one: &0&a\n", "&b&three: &0&b\n"}));
  EXPECT_EQ(panel.clears, 1);  // after the thousandth line
  EXPECT_EQ(shown, 1001u);
  EXPECT_EQ(slots[1].InUse, 0);
  EXPECT_EQ(slots[3].InUse, 0);
  EXPECT_EQ(slots[129].InUse, 1);
}

class SearchMonitorServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Panels and timings are set before Start, which already launches the monitor's worker.
    host.SetPanelHost(&panels);
    host.Timings().monitorPollMs = 1;
    host.Timings().stopWaitMs = 1;
    host.Start();
  }
  // The worker may be polling this slot meanwhile, so both fields are written before the flag goes
  // up. With the flag raised first, a half-written line could be shown and the slot freed. The
  // slot must be free when this is called.
  void Fill(uint32_t n, const std::string& origin, const std::string& request) {
    SearchMonitorSlot* slot = host.GetSearchMonitorSlot(n);
    SearchMonitorSlot filled = MakeSlot(origin, request);
    std::memcpy(slot->Origin, filled.Origin, sizeof filled.Origin);
    std::memcpy(slot->Request, filled.Request, sizeof filled.Request);
    MarkSlotInUse(*slot);
  }
  bool Free(uint32_t n) { return !SlotInUse(*host.GetSearchMonitorSlot(n)); }

  TempDataDir dir;
  mvtest::RecordingPanelHost panels;
  MvServiceHost host;
};

TEST_F(SearchMonitorServiceTest, ShowsSlotsInNumberOrderAndLeavesTheUpperHalfAlone) {
  // With the worker running, slots could be shown as they are filled, 5 before 2. Stopped, it
  // finds them together and has to go by number.
  host.StopService(SID_SEARCH_MONITOR);
  ASSERT_TRUE(WaitUntil([&] { return !host.Service(SID_SEARCH_MONITOR)->IsRunning(); }));
  Fill(130, "hi", "upper");
  Fill(5, "five", "b");
  Fill(2, "two", "a");
  Fill(127, "last", "c");
  // Drops the halt line that the stop has just printed, so that the text compared below starts
  // with the first slot.
  panels.Panel(5).Clear();
  host.StartService(SID_SEARCH_MONITOR);  // its first pass finds all four
  ASSERT_TRUE(WaitUntil([&] { return Free(2) && Free(5) && Free(127); }));
  EXPECT_EQ(panels.Panel(5).Text(), "&b&two: &0&a\n&b&five: &0&b\n&b&last: &0&c\n");
  EXPECT_FALSE(Free(130));
}

TEST_F(SearchMonitorServiceTest, ClearsAfterEveryThousandthLine) {
  for (int round = 0; round < 8; ++round) {
    for (uint32_t n = 0; n < 128; ++n) Fill(n, "o", "r" + std::to_string(static_cast<uint32_t>(round) * 128 + n + 1));
    ASSERT_TRUE(WaitUntil([&] {
      for (uint32_t n = 0; n < 128; ++n)
        if (!Free(n)) return false;
      return true;
    }));
  }
  const auto events = panels.Panel(5).Events();
  ASSERT_EQ(events.size(), 1025u);  // 1024 lines and one clear
  EXPECT_EQ(events[999], "P:&b&o: &0&r1000\n");
  EXPECT_EQ(events[1000], "C");
  EXPECT_EQ(panels.Panel(5).Text().rfind("&b&o: &0&r1001\n", 0), 0u);
}

TEST_F(SearchMonitorServiceTest, PrintsItsHaltLine) {
  host.StopService(SID_SEARCH_MONITOR);
  ASSERT_TRUE(WaitUntil([&] { return !host.Service(SID_SEARCH_MONITOR)->IsRunning(); }));
  EXPECT_EQ(panels.Panel(5).Text(), "&R&[ * &0&Search Monitor Halted &R&* ]\n");
  // The ending worker takes the request back; left standing, it would reach into the next run.
  EXPECT_FALSE(host.Service(SID_SEARCH_MONITOR)->IsStopRequested());
}

}  // namespace
