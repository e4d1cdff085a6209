// The cost of the password work one request can do: checking a typed
// password against a stored yescrypt hash (libxcrypt's default cost) and
// against an older DES hash, making a new hash, and sealing and opening a
// session token. Only the modes that check a password pay any of it.
#include <benchmark/benchmark.h>
#include <crypt.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "siteconf/password.h"
#include "siteconf/session.h"

namespace {

void BM_CheckYescrypt(benchmark::State& state) {
  const std::string stored = newPasswordHash("correct horse");
  for (auto _ : state) benchmark::DoNotOptimize(passwordMatches("correct horse", stored));
}
BENCHMARK(BM_CheckYescrypt)->Unit(benchmark::kMillisecond);

void BM_CheckDes(benchmark::State& state) {
  const std::string stored = crypt("admin", "pl");
  for (auto _ : state) benchmark::DoNotOptimize(passwordMatches("admin", stored));
}
BENCHMARK(BM_CheckDes)->Unit(benchmark::kMicrosecond);

void BM_NewHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(newPasswordHash("correct horse"));
}
BENCHMARK(BM_NewHash)->Unit(benchmark::kMillisecond);

// Tokens use the site secret of the working directory: a scratch one.
void BM_SealAndOpenToken(benchmark::State& state) {
  const std::filesystem::path home = std::filesystem::current_path();
  char dir[] = "/tmp/palaver-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::filesystem::current_path(dir);
  SiteConfig site;
  const Session session{boardScope("demo"), sessionExpiry(site), hashProof("$y$j9T$stored")};
  for (auto _ : state) {
    std::string token = sealSession(session);
    benchmark::DoNotOptimize(openSession(site, token));
  }
  std::filesystem::current_path(home);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SealAndOpenToken)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
