// In-memory speed of each conversion kernel on each input shape: no I/O,
// the input already in memory, the output to a buffer.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dialect.hpp"
#include "engines.hpp"
#include "io_sizes.hpp"
#include "csv_shapes.hpp"

namespace {

constexpr std::size_t INPUT_SIZE = 8 << 20;

const std::string &input(csv_shape shape)
{
    static std::string cache[4];
    std::string &s = cache[static_cast<int>(shape)];
    if (s.empty()) {
        csv_generator gen(shape, 1);
        gen.append_records(s, INPUT_SIZE);
        s.resize(INPUT_SIZE);
    }
    return s;
}

// Records of one quoted field of some thousand bytes with line breaks but no
// quote, and a number: nearly every chunk is quote-free inside quotes, many
// in a row, which none of the four shapes has.
const std::string &long_fields_input()
{
    static std::string s;
    if (s.empty()) {
        static const char *const words[] = {"alpha", "river", "stone", "paper", "light", "north", "quiet", "delta"};
        std::mt19937 rng(1);
        while (s.size() < INPUT_SIZE) {
            s += '"';
            for (unsigned w = 0; w < 500; w++) {
                s += words[rng() % 8];
                s += rng() % 20 == 0 ? "\r\n" : " ";
            }
            s += "\",";
            s += std::to_string(rng() % 100000);
            s += '\n';
        }
        s.resize(INPUT_SIZE);
    }
    return s;
}

// What a kernel is asked to do beside converting: nothing, strict checking
// (-c), LF record ends (-l), or escaping (-e, which ends records so too).
enum class mode { plain, strict, lf_ends, escaped };

void run_kernel(benchmark::State &state, kernel_fn kernel, const std::string &in, mode m)
{
    dialect d;
    d.strict = m == mode::strict;
    d.escapes = m == mode::escaped;
    d.lf_record_ends = m == mode::lf_ends || m == mode::escaped;
    d.settle();
    std::vector<unsigned char> out_storage(kernel_room(in.size(), d.kernel) + 4096);
    // Input and output at different offsets within a page, as in the program,
    // where they are separate buffers.
    unsigned char *out = out_storage.data() + 1024;
    auto bytes = reinterpret_cast<const unsigned char *>(in.data());
    // In spans of a block, as the program hands them over: what a kernel does
    // after its loop then works on bytes still in the first-level cache.
    for (auto _ : state) {
        scan_bits bits;
        unsigned char *dst = out;
        for (std::size_t at = 0; at < in.size(); at += BLOCK_SIZE) {
            kernel_result r = kernel(bytes + at, std::min(BLOCK_SIZE, in.size() - at), dst, &bits, &d.kernel);
            benchmark::DoNotOptimize(r.used);
            dst += r.written;
        }
        benchmark::DoNotOptimize(dst);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void register_all()
{
    std::vector<const engine *> kernels;
    for (const engine &e : all_engines())
        if (e.kernel && runs_here(e))
            kernels.push_back(&e);
    const std::pair<const char *, const std::string &(*)()> shapes[] = {
        {"numeric", [] () -> const std::string & { return input(csv_shape::numeric); }},
        {"mixed", [] () -> const std::string & { return input(csv_shape::mixed); }},
        {"quoted", [] () -> const std::string & { return input(csv_shape::quoted); }},
        {"text", [] () -> const std::string & { return input(csv_shape::text); }},
        {"long_fields", long_fields_input}};
    // Strict checking (-c), LF record ends (-l) and escaping (-e) beside each
    // kernel's plain conversion.
    const std::pair<mode, const char *> modes[] = {
        {mode::plain, "/"}, {mode::strict, "_strict/"}, {mode::lf_ends, "_lf/"}, {mode::escaped, "_escaped/"}};
    for (const auto &[m, suffix] : modes)
        for (const auto &k : kernels)
            for (const auto &[name, make] : shapes)
                benchmark::RegisterBenchmark((std::string(k->name) + suffix + name).c_str(),
                                             [fn = k->kernel, make = make, m = m](benchmark::State &s) {
                                                 run_kernel(s, fn, make(), m);
                                             });
}

}  // namespace

int main(int argc, char **argv)
{
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
