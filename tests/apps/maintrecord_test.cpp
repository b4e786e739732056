// The maintenance record: a run's result read from its own lines, and the schedule of
// MaintenanceEvery counted from the console's start and from each run's end.
#include <gtest/gtest.h>

#include <chrono>

#include "apps/mvmaintrecord.h"

namespace {

using Clock = MvMaintenanceRecord::Clock;
using std::chrono::seconds;

TEST(MaintenanceRecordTest, AFailedRunKeepsItsErrorLinesWithoutMarkup) {
  MvMaintenanceRecord record;
  record.SetNextStartedBy("schedule");
  record.Begin(1000);
  record.NoteLine("&R&*&0& Terminated all scanning applications\n");
  record.NoteLine("&R&*&0& Couldn't create category database musicname.dat: No such file or directory\n");
  record.NoteLine("&R&*&0& Maintenance stopped: the Search Machine DB and the category databases stay as they were\n");
  EXPECT_TRUE(record.Last().inProgress);
  record.End(1010, 5, 50, Clock::now());
  const MvMaintenanceRun run = record.Last();
  EXPECT_EQ(run.number, 1u);
  EXPECT_FALSE(run.inProgress);
  EXPECT_FALSE(run.succeeded);
  EXPECT_EQ(run.startedBy, "schedule");
  EXPECT_EQ(run.startTime, 1000);
  EXPECT_EQ(run.endTime, 1010);
  EXPECT_EQ(run.failure,
            "Couldn't create category database musicname.dat: No such file or directory / Maintenance stopped: the "
            "Search Machine DB and the category databases stay as they were");
  EXPECT_EQ(run.machines, 0u);  // nothing was compiled
}

TEST(MaintenanceRecordTest, ASuccessfulRunCountsWhatItCompiled) {
  MvMaintenanceRecord record;
  record.NoteLine("&R&*&0& a line before any run is not noted\n");
  record.Begin(2000);
  record.NoteLine("&R&* &b&Maintenance completed successfully&0& at 04:07PM on Monday May 21, 2001\n");
  record.End(2001, 3, 42, Clock::now());
  const MvMaintenanceRun run = record.Last();
  EXPECT_TRUE(run.succeeded);
  EXPECT_EQ(run.startedBy, "request");
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.machines, 3u);
  EXPECT_EQ(run.files, 42u);
  // A run that ends without any result line is a failure that says so.
  record.Begin(3000);
  record.End(3001, 3, 42, Clock::now());
  EXPECT_FALSE(record.Last().succeeded);
  EXPECT_EQ(record.Last().failure, "the run ended without a result line");
  EXPECT_EQ(record.Last().number, 2u);
}

TEST(MaintenanceRecordTest, TheScheduleCountsFromTheStartAndFromEachRunsEnd) {
  MvMaintenanceRecord record;
  const Clock::time_point start = Clock::now();
  record.ConsoleStarted(start);
  EXPECT_EQ(record.SecondsToScheduledRun(0, start), -1);  // only on request
  EXPECT_FALSE(record.ScheduledRunDue(0, start + seconds(100000)));
  EXPECT_EQ(record.SecondsToScheduledRun(60, start), 60);
  EXPECT_FALSE(record.ScheduledRunDue(60, start + seconds(59)));
  EXPECT_TRUE(record.ScheduledRunDue(60, start + seconds(60)));
  // A long run: the next one is due 60 s after it ended, not after it started.
  record.Begin(0);
  record.End(0, 0, 0, start + seconds(200));
  EXPECT_FALSE(record.ScheduledRunDue(60, start + seconds(259)));
  EXPECT_EQ(record.SecondsToScheduledRun(60, start + seconds(230)), 30);
  EXPECT_TRUE(record.ScheduledRunDue(60, start + seconds(260)));
}

}  // namespace
