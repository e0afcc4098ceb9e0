// The cost of the include and exclude rules on a walk: the questions a walk
// of 10,000 files in 100 directories asks (each directory once, each file
// once) against 20 rules of the usual kinds that match nothing, so every
// rule is tried every time (the worst case for a kept path).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tree/filter.h"

namespace ostrel {
namespace {

const char* const kRules[] = {
    "*.tmp",  "*.bak",   "*.swp",     "*~",           ".cache/",  "node_modules/", "/build",
    "/dist/", "**/.git/**", "target/", "*.o",         "*.pyc",    "__pycache__/",  ".DS_Store",
    "Thumbs.db", "[Tt]mp*/", "core.[0-9]*", "log/*.log", "/.idea/", "*.class",
};

void BM_WalkQuestions(benchmark::State& state) {
  PathFilter f;
  for (const char* r : kRules) (void)f.AddExclude(r);
  std::vector<std::string> dirs, files;
  for (int d = 0; d < 100; ++d) {
    const std::string dir = "home/user/project/d" + std::to_string(d);
    dirs.push_back(dir);
    for (int i = 0; i < 100; ++i) files.push_back(dir + "/f" + std::to_string(i) + ".dat");
  }
  int64_t kept = 0;
  for (auto _ : state) {
    for (const std::string& d : dirs) kept += f.Keeps(d, true);
    for (const std::string& p : files) kept += f.Keeps(p, false);
  }
  benchmark::DoNotOptimize(kept);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}
BENCHMARK(BM_WalkQuestions)->Unit(benchmark::kMillisecond);

// A hostile rule on a deep path that it does not match: four "**" and a
// component glob of many "*" over a path 300 components deep, each
// component a run of the letter the glob looks for. Trying every split of
// the path over the "**" (and every split of a name over the "*") would
// take hours; the whole question must stay far under 0.1 s.
void BM_HostileGlobDeepPath(benchmark::State& state) {
  PathFilter f;
  if (!f.AddExclude("**/**/**/**/*a*a*a*a*b").ok()) state.SkipWithError("rule refused");
  std::string path;
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (!path.empty()) path += '/';
    path += std::string(30, 'a');
  }
  int64_t kept = 0;
  for (auto _ : state) kept += f.Keeps(path, false);
  if (kept != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("the path was left out");
  }
  benchmark::DoNotOptimize(kept);
}
BENCHMARK(BM_HostileGlobDeepPath)->Arg(80)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
