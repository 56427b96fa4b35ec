// Two devices sync the thirteen mail tables through the reference hub over a loopback
// WebSocket. A write that touches four tables is announced table by table while the other
// device is already pulling the first of them; every one of those announcements must be
// pulled then, not left for the run loop's next receive time-out. The time-out is set far
// beyond the test's patience, so an announcement left waiting shows as a write that never
// arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/mail_hub_tables.hpp"
#include "tests/support/mail_sync_device.hpp"
#include "tests/support/reference_hub.hpp"

namespace {

using std::chrono::milliseconds;
using tarnwick_test_support::eventually;
using tarnwick_test_support::four_table_rows;
using tarnwick_test_support::four_table_write;
using tarnwick_test_support::mail_hub_tables;
using tarnwick_test_support::MailSyncDevice;
using tarnwick_test_support::ReferenceHub;

TEST(MailTwoDevices, EveryFourTableWriteReachesTheOtherDeviceWithoutWaitingForATimeout) {
  ReferenceHub hub(mail_hub_tables());
  hub.add_device("dev-a", "tok-a");
  hub.add_device("dev-b", "tok-b");
  ASSERT_TRUE(hub.start());
  vemo_sync_core::RunnerTiming patient;
  patient.recv_timeout = std::chrono::hours(1);
  MailSyncDevice a("dev-a", "tok-a", hub.url(), patient);
  MailSyncDevice b("dev-b", "tok-b", hub.url(), patient);
  ASSERT_TRUE(eventually([&] { return a.synced_idle() && b.synced_idle(); }));

  constexpr int kWrites = 100;
  std::vector<double> latency_ms;
  for (int n = 0; n < kWrites; ++n) {
    a.exec(four_table_write(n));
    const auto written = std::chrono::steady_clock::now();
    a.client().request_sync();
    ASSERT_TRUE(eventually([&] { return b.count(four_table_rows(n)) == 4; }, milliseconds(30000),
                           milliseconds(1)))
        << "write " << n << " holds " << b.count(four_table_rows(n)) << " of its 4 rows on b";
    latency_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written)
            .count());
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  std::cout << "write-to-visible over " << kWrites << " four-table writes: median "
            << latency_ms[kWrites / 2] << " ms, max " << latency_ms.back() << " ms\n";

  // Nothing went missing on the way: both devices and the hub hold every row.
  ASSERT_TRUE(eventually([&] { return a.synced_idle() && b.synced_idle(); }));
  for (const char* table : {"thread", "message", "message_participant", "thread_tag"}) {
    const std::string count = std::string("SELECT COUNT(*) FROM ") + table;
    EXPECT_EQ(a.count(count), kWrites) << table;
    EXPECT_EQ(b.count(count), kWrites) << table;
    EXPECT_EQ(hub.live_ids(table).size(), static_cast<std::size_t>(kWrites)) << table;
  }
}

}  // namespace
