// What the access checker and the scopes cost on every plugin call: reading a URL and
// matching it against the HTTP scope, and admitting an operation for a caller.
#include <benchmark/benchmark.h>

#include "src/lib/capability/checker.hpp"
#include "src/lib/capability/scope.hpp"

namespace {

using namespace app_lib::capability;

void BM_HttpScopeCheck(benchmark::State& state) {
  const auto& entries = app_checker().permissions().command_scopes.at(1);
  auto scope = HttpScope::from_patterns(entries.allow, entries.deny).value();
  (void)scope.allow_server("https://mail.example.org:8443");
  const std::string url =
      "https://mail.example.org:8443/mail/thread/6f1c2a9e-41b7-4c7e-9d55-0b1f0c3e2a11?page=1";
  for (auto _ : state) {
    auto admitted = scope.check(url);
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_HttpScopeCheck);

void BM_CheckerAdmitsOperation(benchmark::State& state) {
  const AccessChecker& checker = app_checker();
  const OperationKey op{"http", "fetch_send"};
  const Caller caller{"main", kAppOrigin};
  for (auto _ : state) {
    auto admitted = checker.check(op, caller);
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_CheckerAdmitsOperation);

void BM_CheckerRefusesRemotePage(benchmark::State& state) {
  const AccessChecker& checker = app_checker();
  const Caller caller{"main", "https://evil.test"};
  for (auto _ : state) {
    auto refused = checker.check_own_command("vemo_sign_request", caller);
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_CheckerRefusesRemotePage);

}  // namespace

BENCHMARK_MAIN();
