#include "platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/read_file.h"

namespace platform::metrics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The entry's text; empty when it cannot be read, which leaves its figures NaN.
std::string ReadFile(const char* path) { return os::ReadFile(path).value_or(""); }

// The fields of /proc/self/stat after the command name (which may hold spaces and parentheses,
// so the split starts after its last ')'). Field 3 of proc(5), the state, is element 0.
std::vector<std::string> StatFields() {
  std::string stat = ReadFile("/proc/self/stat");
  // For "7 (a) b) S 1" the last ')' leaves " S 1", so element 0 is S.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// The value of proc(5) field `number` of /proc/self/stat (1-based, as the manual numbers them).
double StatField(const std::vector<std::string>& fields, size_t number) {
  // Field 14 is element 11. Below 3 the unsigned subtraction wraps, so number is tested before
  // index is used.
  size_t index = number - 3;
  if (number < 3 || index >= fields.size()) return kNaN;
  return std::strtod(fields[index].c_str(), nullptr);
}

double ClockTicks() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
double BootTime() {
  std::istringstream stat(ReadFile("/proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return kNaN;
}

// Returns bytes, not pages. `field` counts from 0: the loop reads field + 1 numbers and keeps the
// last, so 1 gives the second.
double StatmPages(int field) {
  std::istringstream statm(ReadFile("/proc/self/statm"));
  double pages = kNaN;
  for (int i = 0; i <= field; ++i) {
    if (!(statm >> pages)) return kNaN;
  }
  return pages * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double MaxFileDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kNaN;
  // No limit is reported as infinity, which stays distinct from the NaN of a failed call.
  return limit.rlim_cur == RLIM_INFINITY ? HUGE_VAL : static_cast<double>(limit.rlim_cur);
}

double CpuSeconds() {
  auto fields = StatFields();
  // User and system time are counted in clock ticks: at 100 ticks a second, 250 and 50 make 3
  // seconds.
  return (StatField(fields, 14) + StatField(fields, 15)) / ClockTicks();
}

}  // namespace

// Field 22 counts ticks from boot to the start of the process, so adding the boot time turns it
// into seconds since the epoch.
double ProcessStartTimeSeconds() { return BootTime() + StatField(StatFields(), 22) / ClockTicks(); }

double ResidentMemoryBytes() { return StatmPages(1); }

double OpenFileDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  // Out of descriptors, the count is the limit (less the one this listing would take).
  if (dir == nullptr) return errno == EMFILE ? MaxFileDescriptors() : kNaN;
  double count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

namespace {

// A reader that answers its last good value when /proc cannot be read now (no descriptor left
// to open it with, say), so that a scrape never shows NaN for a value it showed before. The
// first value is read at registration, when the process has descriptors to spare.
std::function<double()> KeepingLastGood(double (*read)()) {
  auto last = std::make_shared<std::atomic<double>>(read());
  return [read, last] {
    double value = read();
    if (std::isnan(value)) return last->load(std::memory_order_relaxed);
    last->store(value, std::memory_order_relaxed);
    return value;
  };
}

double VirtualMemoryBytes() { return StatmPages(0); }

}  // namespace

void RegisterProcessMetrics(Registry& registry) {
  registry
      .AddGauge("process_start_time_seconds",
                "Start time of the process since the Unix epoch in seconds.")
      .Set(ProcessStartTimeSeconds());
  registry.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.",
                        KeepingLastGood(ResidentMemoryBytes));
  registry.AddGaugeFunc("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                        KeepingLastGood(VirtualMemoryBytes));
  registry.AddGaugeFunc("process_open_fds", "Number of open file descriptors.",
                        KeepingLastGood(OpenFileDescriptors));
  registry.AddGaugeFunc("process_max_fds", "Maximum number of open file descriptors.",
                        KeepingLastGood(MaxFileDescriptors));
  registry.AddCounterFunc("process_cpu_seconds_total",
                          "Total user and system CPU time spent in seconds.",
                          KeepingLastGood(CpuSeconds));
}

}  // namespace platform::metrics
