/*
 * Each check takes one reading, turns its CPU time into a timed sample for the windowed average,
 * and compares resident bytes and that average with the limits. The flags memory_over_ and
 * cpu_over_ carry each episode from one check to the next, and the holders callback runs only
 * inside the two WARNING branches.
 */
#include "agent/resource_budget.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace agent {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// An episode ends once its figure is this far under the limit.
constexpr double kRecovery = 0.9;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

}  // namespace

ResourceBudget::ResourceBudget(Holders holders, ResourceLimits limits, Reading reading, Clock clock)
    : holders_(std::move(holders)),
      limits_(limits),
      reading_(std::move(reading)),
      clock_(std::move(clock)),
      log_(common::logging::get_logger("halvex.resources")) {}

void ResourceBudget::check() {
  const auto usage = reading_();
  if (!usage) {
    log_.debug("Resource reading failed; the budget is checked again in a minute");
    return;
  }
  // The sample is pushed on every check, even when nothing is logged, so the history that the
  // window needs keeps growing.
  const Sample now{clock_(), usage->cpu_time};
  const auto average = cpu_average(now);
  const double resident = mib(usage->resident_bytes);
  const double resident_limit = mib(limits_.resident_bytes);
  const long long window_minutes = limits_.cpu_window.count() / 60;

  // With the default 200 MiB limit, an episode starts above 209715200 bytes and ends at or below
  // 188743680 bytes (0.9 × 209715200).
  if (!memory_over_ && usage->resident_bytes > limits_.resident_bytes) {
    memory_over_ = true;
    char cpu[64] = "not measured yet";
    if (average) std::snprintf(cpu, sizeof cpu, "%.1f%% of one core", *average);
    log_.warning(
        "Resident memory %.0f MB is over the agent's budget of %.0f MB (CPU over %lld minutes: "
        "%s); largest holders: %s",
        resident, resident_limit, window_minutes, cpu, holders_text().c_str());
  } else if (memory_over_ &&
             static_cast<double>(usage->resident_bytes) <= kRecovery * limits_.resident_bytes) {
    memory_over_ = false;
    log_.info("Resident memory back within budget: %.0f MB (budget %.0f MB)", resident,
              resident_limit);
  }

  // Memory is judged before this return. With checks every 60 s and a 300 s window, the first
  // sample at t=0 yields an average only at t=300, which is the sixth check.
  if (!average) return;
  if (!cpu_over_ && *average > limits_.cpu_percent) {
    cpu_over_ = true;
    log_.warning(
        "CPU use %.1f%% of one core over the last %lld minutes is over the agent's budget of "
        "%.0f%% (resident memory %.0f MB); largest holders: %s",
        *average, window_minutes, limits_.cpu_percent, resident, holders_text().c_str());
  } else if (cpu_over_ && *average <= kRecovery * limits_.cpu_percent) {
    cpu_over_ = false;
    log_.info(
        "CPU use back within budget: %.1f%% of one core over the last %lld minutes (budget "
        "%.0f%%)",
        *average, window_minutes, limits_.cpu_percent);
  }
}

// Samples at 0, 60, …, 360 with a 300 s window give start=60. The sample at 0 is popped because
// samples_[1] at 60 is not after the start. The loop then stops at 120, which leaves first at 60
// and a span of 300 s.
std::optional<double> ResourceBudget::cpu_average(const Sample& now) {
  samples_.push_back(now);
  const auto start = now.at - limits_.cpu_window;
  // Keep the newest sample at or before the window's start: the average spans the window.
  while (samples_.size() >= 2 && samples_[1].at <= start) samples_.pop_front();
  const Sample& first = samples_.front();
  // The oldest sample is still inside the window, so the readings do not yet cover it.
  if (first.at > start) return std::nullopt;
  const auto span = std::chrono::duration<double>(now.at - first.at).count();
  // A zero span, such as two samples at the same instant, would divide by zero.
  if (span <= 0) return std::nullopt;
  // CPU time that runs backwards between readings counts as zero, not as a negative use.
  const auto used =
      std::chrono::duration<double>(std::max(std::chrono::nanoseconds(0), now.cpu - first.cpu));
  // For example, 45 s of CPU over a 300 s span gives 15.0.
  return 100.0 * used.count() / span;
}

std::string ResourceBudget::holders_text() const {
  std::vector<ResourceHolder> holders;
  if (holders_) holders = holders_();
  // A stable sort keeps the callback's own order among holders with equal amounts.
  std::stable_sort(
      holders.begin(), holders.end(),
      [](const ResourceHolder& a, const ResourceHolder& b) { return a.amount > b.amount; });
  std::string text;
  for (const auto& h : holders) {
    if (!text.empty()) text += ", ";
    text += h.name + " " + std::to_string(h.amount) + " " + h.unit;
  }
  // The text is empty when no callback was given or when it named no holder.
  return text.empty() ? "none named" : text;
}

}  // namespace agent
