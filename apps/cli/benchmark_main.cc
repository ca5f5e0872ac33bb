// main() of the programs built on Google Benchmark: the library's own flags
// (--benchmark_filter=REGEX, --benchmark_format=console|json|csv, ...), and
// --help and --version as every program of the project has them; any other
// argument is a bad flag. The program's name is its file name.
#include <benchmark/benchmark.h>

#include <string>

#include "apps/cli/program_flags.h"

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "benchmark";
  program = program.substr(program.find_last_of('/') + 1);
  const std::string usage =
      "usage: " + program +
      " [--benchmark_filter=REGEX] [--benchmark_format=console|json|csv]\n"
      "       [--benchmark_repetitions=N] [other --benchmark_* flags]\n"
      "       " + program + " --help | --version\n"
      "Runs the program's benchmarks and prints their figures.\n";
  int status = 0;
  if (veq::cli::HandleInfoFlags(argc, argv, program.c_str(), usage.c_str(), &status)) {
    return status;
  }
  benchmark::Initialize(&argc, argv);
  if (argc > 1) {
    return veq::cli::UsageError(program.c_str(), std::string("unknown argument ") + argv[1],
                                usage.c_str());
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
