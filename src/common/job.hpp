#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace dederu {

// One item of a list that has been handled since the last report passed on, so the
// caller can act on it (file it, show its line) before the whole list is done.
struct ItemEnd {
  std::uint64_t index = 0;  // its place in the list the caller gave
  std::string_view name;
  bool succeeded = false;
  std::string_view error;  // the item's line when it failed
};

// How far a long operation has come: what it is doing, how many units (bytes or
// files) it has done of how many, and the item in hand.
struct Progress {
  std::string_view phase;  // "download", "extract", "send", "scan"
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;  // unknown while not given
  std::string_view name;
  std::span<const ItemEnd> ended = {};
  // The TLS version the items went over ("TLS 1.3"); empty over plain TCP.
  std::string_view tls_version = {};
};

// The link between a long operation and whoever started it: a cancel flag the
// operation checks at its safe points, and a progress sink it reports to. Reports
// are passed on at most once per interval, so the operation may report as often as
// it likes; checking the flag is one relaxed load. Progress is reported from the
// operation's thread only; cancel may come from any thread.
class Job {
 public:
  using Sink = std::function<void(const Progress&)>;
  static constexpr std::chrono::milliseconds default_interval{100};

  explicit Job(Sink sink = {}, std::chrono::steady_clock::duration interval = default_interval)
      : sink_(std::move(sink)), interval_(interval) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

  // Passes `progress` on unless the last report passed on is less than the interval
  // ago. A forced report (the last one of a phase) always passes. Whether it passed:
  // what only this report carried must then go with a later one.
  bool report(const Progress& progress, bool force = false) {
    if (!sink_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!force && passed_any_ && now - last_passed_ < interval_) return false;
    passed_any_ = true;
    last_passed_ = now;
    sink_(progress);
    return true;
  }
  bool reports() const { return static_cast<bool>(sink_); }

 private:
  std::atomic<bool> cancelled_{false};
  Sink sink_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point last_passed_{};
  bool passed_any_ = false;
};

// What a cancelled operation that has no partial result fails with.
inline constexpr std::string_view cancelled_text = "Abgebrochen";

// The two checks for operations whose job is optional (null: none).
inline bool cancelled(const Job* job) noexcept {
  return job != nullptr && job->cancelled();
}
inline bool report(Job* job, const Progress& progress, bool force = false) {
  return job != nullptr && job->report(progress, force);
}

}  // namespace dederu
