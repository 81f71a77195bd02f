// Growth of the portable registry under the two loads that once grew faster than their size: a
// catalogue key of N values, loaded from .reg text and read back as the catalogue reads it, and
// a registry script that creates N sibling keys. Each runs for N and 4N; after the table the
// 4N/N ratio of each is printed, which should be about 4 for linear growth (quadratic gives 16).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "handler/command.h"
#include "platform/reg_file.h"
#include "platform/testing.h"
#include "platform/win32.h"
#include "registrar/script_parser.h"

namespace {

constexpr std::int64_t kValues = 5000;
constexpr std::int64_t kKeys = 10000;

std::string CatalogueFile(std::int64_t values) {
  std::string file =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Kestrane\\Tool]\n"
      "@=\"Tool\"\n\"Command\"=\"tool.exe %1\"\n";
  for (std::int64_t i = 0; i < values; ++i) {
    file += "\"Extra" + std::to_string(i) + "\"=\"value " + std::to_string(i) + "\"\n";
  }
  return file;
}

// Loads the file and the catalogue, as `lumbrisk catalogue --registry` does.
void LoadCatalogueKey(benchmark::State& state) {
  const std::string file = CatalogueFile(state.range(0));
  for (auto _ : state) {
    platform::testing::ResetRegistry();
    if (platform::regfile::Load(file)) {
      state.SkipWithError("the .reg text did not load");
      return;
    }
    CommandCatalogue catalogue;
    LoadCatalogue(catalogue);
    if (catalogue.size() != 1) {
      state.SkipWithError("the catalogue should hold one command");
      return;
    }
    benchmark::DoNotOptimize(catalogue);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

WString SiblingScript(std::int64_t keys) {
  std::string script = "HKCU\n{\n NoRemove Software\n {\n  Siblings\n  {\n";
  for (std::int64_t i = 0; i < keys; ++i) script += "   K" + std::to_string(i) + " = s 'x'\n";
  script += "  }\n }\n}\n";
  return platform::FromUtf8(script);
}

void ScriptSiblingKeys(benchmark::State& state) {
  const WString script = SiblingScript(state.range(0));
  for (auto _ : state) {
    platform::testing::ResetRegistry();
    CRegScriptParser parser(nullptr);
    if (parser.RunScript(script.c_str(), true) != S_OK) {
      state.SkipWithError("the script failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(LoadCatalogueKey)->Arg(kValues)->Arg(4 * kValues)->Unit(benchmark::kMillisecond);
BENCHMARK(ScriptSiblingKeys)->Arg(kKeys)->Arg(4 * kKeys)->Unit(benchmark::kMillisecond);

// The console table, then each benchmark's time at 4N over its time at N (CPU time: the steadier
// figure on a shared machine).
class Reporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double cpu = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      const std::string& name = run.run_name.function_name;
      const std::string& arg = run.run_name.args;
      auto& best = Best[name][arg];
      best = best == 0 ? cpu : std::min(best, cpu);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\ngrowth, CPU time at 4N over N (linear: 4, quadratic: 16):\n");
    for (const auto& [name, byArg] : Best) {
      if (byArg.size() != 2) continue;
      const auto& [small, smallTime] = *byArg.begin();
      const auto& [large, largeTime] = *byArg.rbegin();
      // The arguments sort as text: the larger count is the longer one, or the later one.
      const bool ordered = small.size() < large.size() || (small.size() == large.size() && small < large);
      const double ratio = ordered ? largeTime / smallTime : smallTime / largeTime;
      std::printf("  %-20s %s -> %s: %.2fx\n", name.c_str(), ordered ? small.c_str() : large.c_str(),
                  ordered ? large.c_str() : small.c_str(), ratio);
    }
    std::fflush(stdout);
  }

private:
  std::map<std::string, std::map<std::string, double>> Best;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
