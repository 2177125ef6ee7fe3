// What the vault's safety costs per call, against libsecret's own one-call convenience
// functions (which unlock by prompt and have no time limit), timed in the same run.
//
//   tests/vault/with-keyring.sh build-dir/bench/vault/vault_bench
//
// Each iteration runs the vault call and the baseline call once, alternately; the
// benchmark's time is the vault call's, `baseline_us` the baseline's mean and `ratio`
// vault over baseline. The window's thread is blocked for the vault call's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include <libsecret/secret.h>

#include "vault/vault.h"

namespace {

using Clock = std::chrono::steady_clock;

const SecretSchema schema = {
    "dev.bastionanvil.console.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check(bool ok, const char *what) {
  if (!ok)
    throw std::runtime_error(what);
}

template <class Ours, class Baseline> void compare(benchmark::State &state, Ours ours, Baseline baseline) {
  double baseline_total = 0;
  double ours_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    baseline();
    baseline_total += seconds_since(start);
    start = Clock::now();
    ours();
    double elapsed = seconds_since(start);
    ours_total += elapsed;
    state.SetIterationTime(elapsed);
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["baseline_us"] = baseline_total / n * 1e6;
  state.counters["ratio"] = ours_total / baseline_total;
}

void prepare() {
  static bool done = [] {
    check(bool(anvil::vault::store_key("bench-present", "sk-bench-0123456789")), "store failed");
    return true;
  }();
  (void)done;
}

void KeyHintPresent(benchmark::State &state) {
  prepare();
  compare(
      state, [] { check(anvil::vault::key_hint("bench-present").has_value(), "no hint"); },
      [] {
        gchar *value = secret_password_lookup_sync(&schema, nullptr, nullptr, "service", "bastion-anvil", "account",
                                                   "bench-present", nullptr);
        check(value != nullptr, "no value");
        secret_password_free(value);
      });
}

void HasKeyMissing(benchmark::State &state) {
  prepare();
  compare(
      state, [] { check(!anvil::vault::has_key("bench-missing"), "unexpected value"); },
      [] {
        gchar *value = secret_password_lookup_sync(&schema, nullptr, nullptr, "service", "bastion-anvil", "account",
                                                   "bench-missing", nullptr);
        check(value == nullptr, "unexpected value");
      });
}

void StoreOverwrite(benchmark::State &state) {
  prepare();
  compare(
      state, [] { check(bool(anvil::vault::store_key("bench-store", "sk-store-0123456789")), "store failed"); },
      [] {
        GError *error = nullptr;
        secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "bench", "sk-store-0123456789", nullptr, &error,
                                   "service", "bastion-anvil", "account", "bench-store-baseline", nullptr);
        check(error == nullptr, "baseline store failed");
      });
}

BENCHMARK(KeyHintPresent)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(HasKeyMissing)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreOverwrite)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
