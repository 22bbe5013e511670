/*
 * Checks the decisions behind a scheduled scan: whether to run today, what today is called, and
 * which files are recent enough. Time and weekday are passed in as values, so the results don't
 * depend on the day the tests run.
 */
#include "cronscan/cronscan.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

TEST(PlanCronScan, first_run_then_the_configured_schedule) {
  using cronscan::CronPlan;
  // Without the marker the first full scan wins, even over "disabled". After that the comparison
  // is exact: "tuesday" never equals "Tuesday", and a schedule that is neither "weekly" nor
  // "disabled", such as "Weekly" or an empty one, means daily.
  const struct {
    bool marker;
    const char* run_full_scan;
    const char* weekly_day;
    const char* today;
    CronPlan plan;
  } cases[] = {
      {false, "disabled", "Tuesday", "Tuesday", CronPlan::first_full_scan},
      {false, "weekly", "Monday", "Tuesday", CronPlan::first_full_scan},
      {true, "disabled", "Tuesday", "Tuesday", CronPlan::disabled},
      {true, "weekly", "Tuesday", "Tuesday", CronPlan::weekly},
      {true, "weekly", "Tuesday", "Wednesday", CronPlan::not_today},
      {true, "weekly", "tuesday", "Tuesday", CronPlan::not_today},
      {true, "daily", "Tuesday", "Wednesday", CronPlan::daily},
      {true, "", "", "Wednesday", CronPlan::daily},
      {true, "Weekly", "Tuesday", "Tuesday", CronPlan::daily},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.marker << " " << c.run_full_scan << " " << c.weekly_day << " " << c.today);
    config::Config config;
    config.RunFullScan = c.run_full_scan;
    config.WeeklyScanDay = c.weekly_day;
    EXPECT_EQ(cronscan::plan_cron_scan(c.marker, config, c.today), c.plan);
  }
}

TEST(WeekdayName, names_the_local_weekday_in_english) {
  // Noon UTC keeps the date in every time zone within twelve hours.
  EXPECT_EQ(cronscan::weekday_name(1'700'049'600), "Wednesday");  // 2023-11-15
  // Four days of 86,400 seconds after a Wednesday is a Sunday.
  EXPECT_EQ(cronscan::weekday_name(1'700'049'600 + 4 * 86'400), "Sunday");
}

TEST(ModifiedWithin, lists_files_younger_than_the_day_limit) {
  const std::time_t now = 1'700'000'000;
  const std::int64_t day = 86'400;
  // The limit itself is excluded: with 3 days, an age of 259,199 seconds is listed and 259,200 is
  // not. Zero days means no limit, and a negative age counts as young.
  const struct {
    std::int64_t age;
    std::int64_t days;
    bool listed;
  } cases[] = {
      {2 * day, 3, true},  {4 * day, 3, false},  {3 * day - 1, 3, true},
      {3 * day, 3, false}, {400 * day, 0, true}, {-day, 2, true},  // from the future
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.age << " " << c.days);
    struct stat st {};
    st.st_mtime = now - c.age;
    EXPECT_EQ(cronscan::modified_within(st, c.days, now), c.listed);
  }
}
