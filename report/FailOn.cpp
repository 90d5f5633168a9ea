/*
 * Reads the conditions of --fail-on and judges a finished run by them. parseGates turns the
 * comma-separated list into Gate values, keeping the text of each for the messages; judgeGates
 * tests them against the figures in RunGates, reports on err and returns the exit code. Limits are
 * percentages while the figures are fractions, so each comparison multiplies by 100.
 */
#include "FailOn.h"

#include <charconv>
#include <cmath>

#include "Compare.h"
#include "LineWriter.h"

namespace vsk::out {

namespace {

// Accepts a plain decimal number that fills the whole text. "5" and "2.5" pass; an empty text,
// "5%", "1e3", "inf" and negative numbers do not.
bool parsePercent(std::string_view s, double& v) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(v) && v >= 0;
}

std::string percentText(double fraction) {
    std::string s;
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, fraction * 100.0, std::chars_format::fixed, 2);
    s.assign(b, r.ptr);
    return s;
}

}  // namespace

// Stops at the first item that is no condition and sets error; gates read before it stay in the
// vector. An empty list or a trailing comma yields an empty item and so fails as well.
bool parseGates(const std::string& list, std::vector<Gate>& gates, std::string& error) {
    size_t from = 0;
    while (true) {
        const size_t comma = list.find(',', from);
        const std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        Gate g;
        g.text = item;
        if (item == "findings") {
            g.kind = Gate::Kind::findings;
        } else if (item.rfind("wait>", 0) == 0 && parsePercent(std::string_view(item).substr(5), g.percent)) {
            g.kind = Gate::Kind::wait;
        } else if (item.rfind("slower>", 0) == 0 && parsePercent(std::string_view(item).substr(7), g.percent)) {
            g.kind = Gate::Kind::slower;
        } else {
            error = "Error: " + item + " is not a --fail-on condition (findings, wait>P, slower>P)";
            return false;
        }
        gates.push_back(g);
        if (comma == std::string::npos) return true;
        from = comma + 1;
    }
}

// Goes through all gates even after one has failed, so that each failed or undecidable condition
// gets its own message.
int judgeGates(const std::vector<Gate>& gates, const RunGates& f, std::FILE* err) {
    bool holds = false, unknown = false;
    for (const Gate& g : gates) {
        LineWriter w(err);
        switch (g.kind) {
        case Gate::Kind::findings:
            if (f.findings > 0) {
                w.text("Failed condition ")
                    .text(g.text)
                    .text(": ")
                    .uint(f.findings)
                    .text(" finding(s) of the checks")
                    .end();
                holds = true;
            }
            break;
        case Gate::Kind::wait:
            if (!f.waitShare) {
                w.text("Error: condition ")
                    .text(g.text)
                    .text(" needs the wait figures of -w, which this run has not computed")
                    .end();
                unknown = true;
            } else if (*f.waitShare * 100.0 > g.percent) {
                // The limit itself is still allowed: a share of 0.25 passes wait>25.
                w.text("Failed condition ").text(g.text).text(": the wait time is ").text(percentText(*f.waitShare));
                w.text(" % of the run").end();
                holds = true;
            }
            break;
        case Gate::Kind::slower: {
            if (!f.runTime || !f.baseRunTime || !f.mpiTime || !f.baseMpiTime) {
                w.text("Error: condition ").text(g.text).text(" needs --compare").end();
                unknown = true;
                break;
            }
            // Growth from nothing counts as growth beyond every limit.
            const auto grew = [&](double base, double value, std::optional<double>& by) {
                by = change(base, value);
                // From 0 to 0 is no growth. From 0 to 5 is, whatever the limit, and by stays
                // empty, which selects the wording without a percentage below.
                if (!by) return value > base;
                return *by * 100.0 > g.percent;
            };
            std::optional<double> byRun, byMpi;
            // Both times are tested before anything is printed, so one message can name both;
            // either one is enough for the condition to hold.
            const bool run = grew(*f.baseRunTime, *f.runTime, byRun);
            const bool mpi = grew(*f.baseMpiTime, *f.mpiTime, byMpi);
            if (run || mpi) {
                w.text("Failed condition ").text(g.text).text(": ");
                if (run)
                    w.text("the run time grew by ").text(byRun ? percentText(*byRun) + " %" : "more than any limit");
                if (run && mpi) w.text(", ");
                if (mpi)
                    w.text("the MPI time grew by ").text(byMpi ? percentText(*byMpi) + " %" : "more than any limit");
                w.end();
                holds = true;
            }
            break;
        }
        }
    }
    // A condition that could not be judged outranks one that holds: with one of each the result is
    // 2, not 4.
    return unknown ? 2 : holds ? 4 : 0;
}

}  // namespace vsk::out
