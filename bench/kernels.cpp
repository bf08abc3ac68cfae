// Time per index of the batch fill with each SIMD variant forced, one thread,
// for several block sizes and round counts, all in one run: the Python module
// always takes the widest variant the CPU has, so only this program shows
// what the narrower ones (the paths of machines without AVX-512 or AVX2) cost
// on this machine.
//
//   rvx_bench_kernels [--size N] [--repeats R] [--blocks B1,B2,...] [--rounds R1,R2,...] [--cpu-time]
//
// --cpu-time times with the thread's CPU clock instead of the wall clock:
// on a machine shared with other work, the time the thread actually ran.
// Prints one Markdown table per round count: ns per index for each variant,
// each variant's speed-up over the scalar path, and the fastest variant's
// time over the write floor (std::fill of the same array, already paged in,
// timed in the same rounds of runs). Variants this CPU cannot run show "n/a".
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <rvx/io_block_shuffle.hpp>

#include "batch.hpp"

namespace {

using rvx::batch::Isa;

// Every variant, the scalar one first: each gets its columns.
constexpr auto& isas = rvx::batch::all_isas;
constexpr std::size_t variants = std::size(isas);

std::vector<std::size_t> parse_list(const char* text) {
    std::vector<std::size_t> values;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        values.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') break;
    }
    return values;
}

bool use_cpu_time = false;

// Now in ns, on the clock chosen.
double now_ns() {
    if (use_cpu_time) {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Time of writing the array and nothing else, in ns per index.
double time_floor(std::vector<std::size_t>& out) {
    const double begin = now_ns();
    std::fill(out.begin(), out.end(), std::size_t{0});
    asm volatile("" : : "r"(out.data()) : "memory");  // the stores are the point
    return (now_ns() - begin) / static_cast<double>(out.size());
}

// Time of one fill, in ns per index.
double time_fill(const rvx::IOBlockShuffle& shuffle, Isa isa, std::vector<std::size_t>& out) {
    const double begin = now_ns();
    rvx::batch::fill(shuffle, 0, out.size(), out.data(), isa, 1);
    return (now_ns() - begin) / static_cast<double>(out.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 10'000'000;
    int repeats = 5;
    std::vector<std::size_t> blocks{16, 64, 256, 1000, 1024, 4096, 16384, 65536, 100000, 1048576, 2097152};
    std::vector<std::size_t> round_counts{6, 12};
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--cpu-time") == 0) {
            use_cpu_time = true;
            --i;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return EXIT_FAILURE;
        } else if (std::strcmp(argv[i], "--size") == 0) {
            n = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--repeats") == 0) {
            repeats = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--blocks") == 0) {
            blocks = parse_list(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            round_counts = parse_list(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: %s [--size N] [--repeats R] [--blocks B1,B2,...] [--rounds R1,R2,...] [--cpu-time]\n", argv[0]);
            return EXIT_FAILURE;
        }
    }

    std::vector<std::size_t> out(n, 0);
    std::vector<std::size_t> reference(n);
    for (const std::size_t rounds : round_counts) {
        std::printf("rvx::batch::fill, n = %zu, seed 42, %zu rounds, 1 thread, best of %d (%s); widest variant here: %s\n\n",
                    n, rounds, repeats, use_cpu_time ? "thread CPU time" : "wall time",
                    rvx::batch::name(rvx::batch::best_isa()));
        std::string header = "| block |", rule = "|------:|";
        for (const Isa isa : isas) {
            const std::string column = std::string(" ") + rvx::batch::name(isa) + " ns/index |";
            header += column;
            rule += std::string(column.size() - 2, '-') + ":|";
        }
        for (std::size_t v = 1; v < variants; ++v) {
            const std::string column = std::string(" ") + rvx::batch::name(isas[v]) + " speed-up |";
            header += column;
            rule += std::string(column.size() - 2, '-') + ":|";
        }
        std::printf("%s best / write floor |\n%s-------------------:|\n", header.c_str(), rule.c_str());
        for (const std::size_t block : blocks) {
            const rvx::IOBlockShuffle shuffle(n, block, 42, rounds);
            // Every variant must write what the scalar path writes; this first
            // fill of each also pages in the output, which is then never timed.
            for (std::size_t v = 0; v < variants; ++v) {
                if (!rvx::batch::supported(isas[v])) continue;
                rvx::batch::fill(shuffle, 0, n, out.data(), isas[v], 1);
                if (v == 0) {
                    reference = out;
                } else if (out != reference) {
                    std::fprintf(stderr, "%s differs from scalar at block %zu, %zu rounds\n",
                                 rvx::batch::name(isas[v]), block, rounds);
                    return EXIT_FAILURE;
                }
            }
            // Best of the repeats, the variants and the floor taking turns
            // inside each round so that a burst of other work on the machine
            // hits all of them.
            double ns[variants] = {};
            double floor = 0;
            for (int r = 0; r < repeats; ++r) {
                const double f = time_floor(out);
                floor = r == 0 ? f : std::min(floor, f);
                for (std::size_t v = 0; v < variants; ++v) {
                    if (!rvx::batch::supported(isas[v])) continue;
                    const double t = time_fill(shuffle, isas[v], out);
                    ns[v] = r == 0 ? t : std::min(ns[v], t);
                }
            }
            double best = 0;
            for (const double t : ns) {
                if (t != 0 && (best == 0 || t < best)) best = t;
            }
            const auto cell = [](double value, const char* format) {
                char text[32];
                if (value == 0) return std::string("n/a");
                std::snprintf(text, sizeof text, format, value);
                return std::string(text);
            };
            std::string row = "| " + std::to_string(block) + " |";
            for (std::size_t v = 0; v < variants; ++v) row += " " + cell(ns[v], "%.2f") + " |";
            for (std::size_t v = 1; v < variants; ++v) row += " " + cell(ns[v] == 0 ? 0 : ns[0] / ns[v], "%.2fx") + " |";
            std::printf("%s %s |\n", row.c_str(), cell(best / floor, "%.2fx").c_str());
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    return EXIT_SUCCESS;
}
