// The one machine-readable form of a benchmark's figures. Every figure with a
// goal (and every comparison worth a row) ends the program's output as one
// line on standard output:
//
//   ZORVIK_BENCH {"benchmark":"...","ours":2.91,"unit":"ms","peer":1.02,
//                 "peer_name":"...","ratio":2.85,"goal":"≤ 2.5 ms","met":false}
//
// "peer" and "ratio" are null when the figure has no peer or floor measured
// beside it; "met" is null when it has no goal. A figure that could not be
// measured is {"benchmark":"...","skipped":"reason"}. bench/run gathers these
// lines from every program into one table; the readable lines before them
// stay as they were.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "zorvik/platform/json.hpp"

namespace zorvik::bench {

// What the figure is compared with: another program or path timed in the
// same run, or a floor (an ideal, a fixed time-out). Same unit as the figure.
struct Peer {
  std::string name;
  std::optional<double> value;
};

struct Figure {
  std::string benchmark;
  double ours = 0;
  std::string unit;
  Peer peer;
  std::string goal;         // readable, empty when there is none
  std::optional<bool> met;  // nothing when there is no goal
};

inline void report(const Figure& figure) {
  Json line = Json::object();
  line["benchmark"] = figure.benchmark;
  line["ours"] = figure.ours;
  line["unit"] = figure.unit;
  line["peer_name"] = figure.peer.name;
  line["peer"] = figure.peer.value ? Json(*figure.peer.value) : Json(nullptr);
  line["ratio"] = figure.peer.value && *figure.peer.value > 0 ? Json(figure.ours / *figure.peer.value) : Json(nullptr);
  line["goal"] = figure.goal;
  line["met"] = figure.met ? Json(*figure.met) : Json(nullptr);
  std::printf("ZORVIK_BENCH %s\n", json::dump(line).c_str());
  std::fflush(stdout);
}

inline void report_skipped(const std::string& benchmark, const std::string& reason) {
  std::printf("ZORVIK_BENCH %s\n", json::dump(Json{{"benchmark", benchmark}, {"skipped", reason}}).c_str());
  std::fflush(stdout);
}

// "1.25", "2", "0.5": a limit as a reader writes it, with its unit if any.
inline std::string plain(double value, const std::string& unit = "") {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return unit.empty() ? text : text + (" " + unit);
}

// The figure may be at most `limit`.
inline void at_most(std::string benchmark, double ours, std::string unit, double limit, Peer peer = {}) {
  std::string goal = "≤ " + plain(limit, unit);
  report({std::move(benchmark), ours, std::move(unit), std::move(peer), std::move(goal), ours <= limit});
}

// The figure may be at most `factor` times the peer's.
inline void ratio_at_most(std::string benchmark, double ours, std::string unit, Peer peer, double factor) {
  const bool met = peer.value && ours <= factor * *peer.value;
  report({std::move(benchmark), ours, std::move(unit), std::move(peer), "≤ " + plain(factor) + "× peer", met});
}

// The figure may be at most `margin` above the peer's.
inline void over_at_most(std::string benchmark, double ours, std::string unit, Peer peer, double margin) {
  const bool met = peer.value && ours - *peer.value <= margin;
  std::string goal = "≤ peer + " + plain(margin, unit);
  report({std::move(benchmark), ours, std::move(unit), std::move(peer), std::move(goal), met});
}

// A figure shown for comparison only.
inline void shown(std::string benchmark, double ours, std::string unit, Peer peer = {}) {
  report({std::move(benchmark), ours, std::move(unit), std::move(peer), "", std::nullopt});
}

}  // namespace zorvik::bench
