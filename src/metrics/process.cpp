// The process's own figures, read from /proc/self when the registry is written.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "metrics/metrics.h"

namespace metrics {
namespace {

// The fields of /proc/self/stat after the command name (which may hold spaces and parentheses,
// so the text after its last ')' is split): index 0 is the state, the third field of the file.
std::vector<std::string> StatFields() {
  std::ifstream f("/proc/self/stat");
  std::string line;
  std::getline(f, line);
  std::vector<std::string> out;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) out.push_back(std::move(field));
  return out;
}

// Field `n` (1-based, as proc(5) numbers them) of /proc/self/stat, or 0.
double StatField(const std::vector<std::string>& fields, size_t n) {
  const size_t i = n - 3;
  if (n < 3 || i >= fields.size()) return 0;
  return std::strtod(fields[i].c_str(), nullptr);
}

double OpenFDs() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

double BootTime() {
  std::ifstream f("/proc/stat");
  for (std::string key; f >> key;) {
    if (key == "btime") {
      double t = 0;
      f >> t;
      return t;
    }
    f.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

void AddProcessMetrics(Registry& r) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  r.AddCounterFunc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                   {}, [ticks] {
                     auto f = StatFields();
                     return (StatField(f, 14) + StatField(f, 15)) / ticks;  // utime + stime
                   });
  r.AddGaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                 [page] { return StatField(StatFields(), 24) * page; });  // rss, in pages
  r.AddGaugeFunc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
                 [] { return StatField(StatFields(), 23); });  // vsize
  r.AddGaugeFunc("process_threads", "Number of OS threads in the process.", {},
                 [] { return StatField(StatFields(), 20); });  // num_threads
  r.AddGaugeFunc("process_open_fds", "Number of open file descriptors.", {}, OpenFDs);
  r.AddGaugeFunc("process_max_fds", "Maximum number of open file descriptors.", {}, [] {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 0.0;
    return static_cast<double>(l.rlim_cur);
  });
  // starttime is in clock ticks after boot.
  const double start = BootTime() + StatField(StatFields(), 22) / ticks;
  r.AddGaugeFunc("process_start_time_seconds",
                 "Start time of the process since unix epoch in seconds.", {},
                 [start] { return start; });
}

}  // namespace metrics
