#pragma once
// The benchmarks' timing of one step: the best and the median of several runs, measured in this
// one process (the machines are shared, so both are printed).
#include <algorithm>
#include <chrono>
#include <ratio>
#include <vector>

namespace bench {

struct Figures {
    double best = 0, median = 0;
};

// Time since `from`, in milliseconds.
inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs fn `runs` times (at least once); the figures are in Unit (milliseconds by default,
// std::ratio<1> for seconds).
template <class Unit = std::milli, class Fn>
Figures measure(int runs, Fn&& fn) {
    std::vector<double> t;
    for (int k = 0; k < std::max(runs, 1); ++k) {
        const auto a = std::chrono::steady_clock::now();
        fn();
        t.push_back(std::chrono::duration<double, Unit>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return Figures{t.front(), t[t.size() / 2]};
}

}  // namespace bench
