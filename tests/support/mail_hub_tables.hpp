// The reference hub's side of the application's synced mail tables, from the application's
// own table configuration, for tests that sync the mail store through a hub.
#pragma once

#include <cstdint>
#include <vector>

#include "src/vemo/sync_tables.hpp"
#include "tests/support/reference_hub.hpp"

namespace tarnwick_test_support {

inline std::vector<HubTableConfig> mail_hub_tables() {
  std::vector<HubTableConfig> out;
  for (const auto& t : vemo::synced_table_configs()) {
    out.push_back(
        {t.name, static_cast<std::int64_t>(t.schema_version), t.primary_key, t.depends_on});
  }
  return out;
}

}  // namespace tarnwick_test_support
