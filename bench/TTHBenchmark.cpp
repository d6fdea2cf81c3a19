// Hashing speed: calculateTTH on a file (by default from the page cache) beside
// `rhash --uppercase --tth` on the same file, plus the in-memory speed of the tree and of
// plain Tiger. The file is named by QUARN_TTH_BENCH_FILE; scripts/bench-tth.sh makes it.
#include <cstdlib>
#include <string>
#include <vector>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "File.h"
#include "Path.h"
#include "TTHValue.h"
#include "Tiger.h"
#include "TigerTree.h"

extern char** environ;

namespace
{
std::string benchFile()
{
    const char* path = std::getenv("QUARN_TTH_BENCH_FILE");
    return path ? path : "";
}

// Runs rhash on the file without a shell (the path is passed as one argument) and returns
// the TTH it prints, or the empty text.
std::string rhashTTH(const std::string& path)
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"rhash", "--uppercase", "--tth", "--", path};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "rhash", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (spawned == 0 && (n = read(out[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return text.substr(0, text.find(' '));
}

std::string ourTTH(const std::string& path)
{
    return calculateTTH(Path(path, Path::File)).toBase32();
}

// Hashes the benchmark file with the given hasher; the TTH it gives becomes the label.
void BM_FileTTH(benchmark::State& state, std::string (*hasher)(const std::string&))
{
    const std::string path = benchFile();
    const int64_t size = File::getSizeOf(path);
    if (size < 0) {
        state.SkipWithError("set QUARN_TTH_BENCH_FILE to an existing file");
        return;
    }
    std::string tth;
    for (auto _ : state)
        tth = hasher(path);
    if (tth.empty()) {
        state.SkipWithError("hashing failed (rhash needs the package rhash)");
        return;
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.SetLabel(tth);
}

void BM_TigerTreeInMemory(benchmark::State& state)
{
    const std::vector<uint8_t> data(64 << 20, 0x5A);
    for (auto _ : state) {
        TigerTree tree;
        tree.update(data.data(), data.size());
        benchmark::DoNotOptimize(tree.finish());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_TigerInMemory(benchmark::State& state)
{
    const std::vector<uint8_t> data(16 << 20, 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(Tiger::hash(data.data(), data.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
} // namespace

// Wall time: a subprocess spends no CPU time of ours, and reading the file counts too.
BENCHMARK_CAPTURE(BM_FileTTH, calculateTTH, &ourTTH)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_FileTTH, rhash, &rhashTTH)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TigerTreeInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TigerInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
