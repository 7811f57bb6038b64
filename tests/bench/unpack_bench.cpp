// The decompression step (stub_unpack_image) on a kernel-sized payload,
// against the library's own one-shot decode of the same frame into the same
// pages and against a plain copy of the same output size. Prints the three
// throughputs and the ratios; the step's ratio to the library's decode comes
// from runs of the two back to back, which a busy machine disturbs least, and
// is the last line printed.
//
// Built without sanitizers and with optimisation (CMake target bench_unpack,
// build/host/bench/bench_unpack); Google Benchmark's flags apply.
#define ZSTD_STATIC_LINKING_ONLY
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "firmware/system_table.h"
#include "image/unpack.h"
#include "testkernel/pattern.h"
#include "tools/zstd_frame.h"
#include "tests/sim/cpu_fake.h"
#include "tests/sim/firmware.h"
#include "tests/sim/payload_fake.h"

namespace {

constexpr size_t kImageSize = 48u << 20;
constexpr uint32_t kCodeLength = 32u << 20;
constexpr size_t kZeroTail = 8u << 20;  // the kernel's zero-initialised data
constexpr uint64_t kWorkspacePages = (STUB_UNPACK_WORKSPACE_SIZE + 0xffff) / 0x10000 * 16;

// A kernel-like image, built from the test kernel's generator: short
// literal runs (skewed, one byte in four any value), short matches near and
// far (up to 4 MiB back), now and then a byte run; then a zero tail. It
// compresses about 3.9 : 1 at the packer's settings, as a kernel does.
std::vector<uint8_t> make_image() {
    std::vector<uint8_t> out(kImageSize, 0);
    const size_t filled = kImageSize - kZeroTail;
    uint64_t s = 0x9e3779b97f4a7c15ull;
    size_t i = 0, last_offset = 1;
    while (i < filled) {
        const uint64_t r = tk_pattern_next(&s);
        const unsigned kind = r & 15;
        if (kind < 9 || i == 0) {
            const size_t n = 1 + ((r >> 4) & 15);
            for (size_t k = 0; k < n && i < filled; k++) {
                const uint64_t x = tk_pattern_next(&s);
                out[i++] = (x & 3) ? tk_pattern_literal(&s) : static_cast<uint8_t>(x >> 24);
            }
        } else if (kind < 15) {
            size_t offset = last_offset;
            if (kind < 13) {
                static const unsigned char reach_log2[4] = {6, 12, 16, 22};
                size_t reach = size_t{1} << reach_log2[(r >> 4) & 3];
                if (reach > i) reach = i;
                offset = 1 + static_cast<size_t>((r >> 8) % reach);
            }
            last_offset = offset;
            const size_t n = 3 + static_cast<size_t>((r >> 32) % 24);
            for (size_t k = 0; k < n && i < filled; k++, i++) out[i] = out[i - offset];
        } else {
            const size_t n = 4 + static_cast<size_t>((r >> 16) % 60);
            for (size_t k = 0; k < n && i < filled; k++) out[i++] = static_cast<uint8_t>(r >> 8);
        }
    }
    return out;
}

// As the packer makes the payload.
std::vector<uint8_t> compress(const std::vector<uint8_t>& image) {
    const char* error = "";
    std::vector<uint8_t> frame = zstd_frame::compress(
        image.data(), image.size(), zstd_frame::kPackerLevel, zstd_frame::kPackerWindowLog, &error);
    if (frame.empty()) {
        std::fprintf(stderr, "compression failed: %s\n", error);
        std::exit(1);
    }
    return frame;
}

struct Setup {
    std::vector<uint8_t> image;
    std::vector<uint8_t> frame;
    uint64_t kernel = 0;  // pages of the simulated firmware, as the placement gives them
    void* workspace = nullptr;
};
Setup g;

void check(bool ok, benchmark::State& state, const char* what) {
    if (!ok) state.SkipWithError(what);
}

// The workspace as the entry has it when the step runs.
uint64_t prepare() {
    uint64_t size = 0;
    if (stub_unpack_prepare(&size) != EFI_SUCCESS) std::abort();
    sim::cpu().events.clear();
    return size;
}

bool step(uint64_t size) { return stub_unpack_image(g.kernel, size) == EFI_SUCCESS; }

bool one_shot() {
    ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(g.workspace, STUB_UNPACK_WORKSPACE_SIZE);
    return ZSTD_decompressDCtx(dctx, reinterpret_cast<void*>(g.kernel), g.image.size(),
                               g.frame.data(), g.frame.size()) == g.image.size();
}

void unpack_step(benchmark::State& state, uint64_t ctr_el0) {
    sim::cpu().ctr_el0 = ctr_el0;
    for (auto _ : state) {
        state.PauseTiming();
        const uint64_t size = prepare();
        state.ResumeTiming();
        check(step(size), state, "stub_unpack_image failed");
    }
    check(std::memcmp(reinterpret_cast<void*>(g.kernel), g.image.data(), g.image.size()) == 0,
          state, "wrong output");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.image.size()));
}

void library_one_shot(benchmark::State& state) {
    for (auto _ : state) check(one_shot(), state, "ZSTD_decompressDCtx failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.image.size()));
}

void copy(benchmark::State& state) {
    for (auto _ : state) {
        std::memcpy(reinterpret_cast<void*>(g.kernel), g.image.data(), g.image.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g.image.size()));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The step and the library's decode back to back, in turns, so that both
// see the same machine: the median of the pairs' ratios resists the noise
// that separate runs pick up. The time reported is the step's.
void paired(benchmark::State& state, uint64_t ctr_el0) {
    sim::cpu().ctr_el0 = ctr_el0;
    std::vector<double> ratios;
    bool step_first = true;
    for (auto _ : state) {
        const uint64_t size = prepare();
        double ours = 0, theirs = 0;
        for (int turn = 0; turn < 2; turn++) {
            const auto t0 = std::chrono::steady_clock::now();
            if ((turn == 0) == step_first) {
                check(step(size), state, "stub_unpack_image failed");
                ours = seconds_since(t0);
            } else {
                check(one_shot(), state, "ZSTD_decompressDCtx failed");
                theirs = seconds_since(t0);
            }
        }
        step_first = !step_first;
        state.SetIterationTime(ours);
        ratios.push_back(ours / theirs);
    }
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty()) state.counters["step/one-shot"] = ratios[ratios.size() / 2];
}

// The console table as usual, and the medians kept for the summary.
struct Reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> ms;     // real time per iteration
    std::map<std::string, double> ratio;  // paired: step / one-shot
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const std::string name = r.run_name.function_name;
            if (!median && ms.count(name)) continue;
            ms[name] = r.GetAdjustedRealTime();
            auto c = r.counters.find("step/one-shot");
            if (c != r.counters.end()) ratio[name] = c->second.value;
        }
    }
    double get(const std::map<std::string, double>& m, const std::string& name) const {
        auto it = m.find(name);
        return it != m.end() ? it->second : 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    g.image = make_image();
    g.frame = compress(g.image);
    std::printf("payload: %zu bytes -> frame of %zu bytes (%.2f : 1), code %u bytes\n",
                g.image.size(), g.frame.size(),
                static_cast<double>(g.image.size()) / static_cast<double>(g.frame.size()),
                kCodeLength);

    sim::Firmware fw(g.image.size() + (16u << 20));
    stub_system_table_ref = fw.system_table();
    sim::payload() = {g.frame.data(), g.frame.size(), static_cast<uint32_t>(g.image.size()),
                      kCodeLength};
    EFI_PHYSICAL_ADDRESS kernel = 0;
    if (fw.bs.AllocatePages(AllocateAnyPages, EfiLoaderCode, g.image.size() / 4096, &kernel) !=
        EFI_SUCCESS)
        return 1;
    g.kernel = kernel;
    std::memset(reinterpret_cast<void*>(g.kernel), 0, g.image.size());
    // The library's own context in pages like the step's, so that placement
    // does not tell them apart.
    EFI_PHYSICAL_ADDRESS workspace = 0;
    if (fw.bs.AllocatePages(AllocateAnyPages, EfiLoaderData, kWorkspacePages, &workspace) !=
        EFI_SUCCESS)
        return 1;
    g.workspace = reinterpret_cast<void*>(workspace);

    // The fake processor records each cleaned line as a test needs it, one
    // call per line; with IDC set nothing is cleaned and the step is the
    // decode and its bookkeeping alone.
    const sim::FakeCpu processor;
    const uint64_t cleaning = processor.ctr_el0, idc = processor.ctr_el0 | (1ull << 28);
    const std::vector<benchmark::internal::Benchmark*> timed = {
        benchmark::RegisterBenchmark("unpack_step", unpack_step, idc),
        benchmark::RegisterBenchmark("unpack_step_cleaning", unpack_step, cleaning),
        benchmark::RegisterBenchmark("zstd_one_shot", library_one_shot),
        benchmark::RegisterBenchmark("memcpy", copy)};
    const std::vector<benchmark::internal::Benchmark*> pairs = {
        benchmark::RegisterBenchmark("paired", paired, idc),
        benchmark::RegisterBenchmark("paired_cleaning", paired, cleaning)};
    for (benchmark::internal::Benchmark* b : timed) b->UseRealTime();
    for (benchmark::internal::Benchmark* b : pairs) b->UseManualTime();
    // --benchmark_repetitions decides how often each runs (the library's
    // default: once); with several, the medians are summed up below.
    for (const auto* list : {&timed, &pairs})
        for (benchmark::internal::Benchmark* b : *list)
            b->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);

    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const double step_ms = reporter.get(reporter.ms, "unpack_step"),
                 clean_ms = reporter.get(reporter.ms, "unpack_step_cleaning"),
                 zstd_ms = reporter.get(reporter.ms, "zstd_one_shot"),
                 copy_ms = reporter.get(reporter.ms, "memcpy");
    const double ratio = reporter.get(reporter.ratio, "paired"),
                 clean_ratio = reporter.get(reporter.ratio, "paired_cleaning");
    const double mib = static_cast<double>(g.image.size()) / (1 << 20);
    auto rate = [&](double t) { return t > 0 ? mib / (t / 1e3) : 0.0; };
    std::printf("\nthroughput, MiB/s of output: step %.0f, library one-shot %.0f, memcpy %.0f "
                "(step with every line cleaned through the fake: %.0f)\n",
                rate(step_ms), rate(zstd_ms), rate(copy_ms), rate(clean_ms));
    if (zstd_ms > 0 && copy_ms > 0 && step_ms > 0)
        std::printf("one-shot / memcpy time: %.2f; step / memcpy time: %.2f\n",
                    zstd_ms / copy_ms, step_ms / copy_ms);
    fw.bs.FreePages(workspace, kWorkspacePages);
    fw.bs.FreePages(g.kernel, g.image.size() / 4096);
    if (ratio <= 0) {
        std::fprintf(stderr, "bench_unpack: no paired round ran\n");
        return 1;
    }
    std::printf("step / one-shot time with the fake's line cleaning, paired: %.4f\n", clean_ratio);
    std::printf("step within 2%% of the library's one-shot decode: %s\n",
                ratio <= 1.02 ? "yes" : "NO");
    // Last, for scripts: the step's time over the library's one-shot decode,
    // paired in each round (the median of the rounds' ratios).
    std::printf("step / one-shot time, paired: %.4f\n", ratio);
    return 0;
}
