// kafka-broker: a one-broker Kafka cluster on 127.0.0.1 for tests and the local
// stack, hosted by librdkafka's mock cluster (a real broker protocol, plaintext only,
// data kept in memory).
//
//   kafka-broker [--port N] [--partitions N] [--retention-mb N] [--label TEXT]
//                [TOPIC[:PARTITIONS] ...]
//
// Creates the topics named (default: "InsightsEvents"), each with --partitions
// partitions (default 1, so a consumer sees a topic's messages in the order they were
// produced) unless the name carries its own ":N". --label is ignored: it only marks the
// process in the process list (scripts/test-servers.sh passes its run directory so it can
// find a broker whose pid file was lost). Prints the bootstrap list
// ("127.0.0.1:PORT") as one line on standard output once the broker accepts
// connections, then runs until SIGTERM or SIGINT. librdkafka's own log goes to
// standard error.
//
// Retention: the mock keeps each partition in memory and drops its oldest message sets beyond
// 5 MiB (or 100000 sets), which is ten "fileInfo" events; it has no setting for that.
// --retention-mb N (default QEL_KAFKA_RETENTION_MB, else 5, the library's own) keeps up to N
// MiB per partition: both limits are one 16-byte constant in librdkafka's read-only data that
// every new partition copies, and this program rewrites its own process's copy of it before
// the topics are made (it checks that the constant is found exactly once, and otherwise says
// so and keeps the library's limits).
//
// librdkafka 2.0 has no way to choose the mock broker's port: it binds its listener to
// 127.0.0.1:0. With --port, this program supplies its own bind() (found before libc's
// by the dynamic linker, since the executable comes first in the lookup order) which
// turns the first loopback bind to port 0 into a bind to the requested port.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <link.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Port requested with --port; taken (set to 0) by the first loopback bind to port 0.
std::atomic<int> wanted_port{0};

struct TopicSpec {
  std::string name;
  int partitions;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(
      stderr,
      "kafka-broker: %s\n"
      "usage: kafka-broker [--port N] [--partitions N] [--retention-mb N] [--label TEXT]\n"
      "                    [TOPIC[:PARTITIONS] ...]\n"
      "  hosts a one-broker plaintext Kafka cluster on 127.0.0.1, creates the topics\n"
      "  (default InsightsEvents), prints the bootstrap list, runs until SIGTERM/SIGINT;\n"
      "  --retention-mb: MiB kept per partition (default $QEL_KAFKA_RETENTION_MB, else 5)\n",
      why);
  std::exit(2);
}

int ParseCount(const std::string& text, int lo, int hi, const char* what) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
    Usage((std::string("bad ") + what + ": " + text).c_str());
  }
  return static_cast<int>(v);
}

// Whether a listener could bind 127.0.0.1:port now.
bool PortFree(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The mock partition's limits as librdkafka 2.0 initialises them: bytes, then message sets.
constexpr uint64_t kMockMaxBytes = uint64_t{5} << 20;
constexpr uint64_t kMockMaxSets = 100000;

struct LimitsSearch {
  const char* found = nullptr;
  int hits = 0;
};

// Looks for the two limits, side by side, in the read-only, non-executable segments of
// librdkafka.
int FindLimits(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<LimitsSearch*>(data);
  if (info->dlpi_name == nullptr ||
      std::string_view(info->dlpi_name).find("librdkafka.so") == std::string_view::npos) {
    return 0;
  }
  uint64_t pattern[2] = {kMockMaxBytes, kMockMaxSets};
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & (PF_W | PF_X)) != 0) continue;
    // The loader gives load addresses as integers.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const char* begin = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = begin + ph.p_memsz;
    for (const char* p = begin; p + sizeof pattern <= end; p += 8) {
      if (std::memcmp(p, pattern, sizeof pattern) == 0) {
        search->found = p;
        ++search->hits;
      }
    }
  }
  return 0;
}

// Raises the bytes kept per partition of topics created from now on to `mib` MiB (and the
// message sets kept to as many as fit). False, leaving the library's limits, when the constant
// is not found exactly once.
bool RaiseRetention(uint64_t mib) {
  LimitsSearch search;
  dl_iterate_phdr(FindLimits, &search);
  if (search.hits != 1) return false;
  const long page = sysconf(_SC_PAGESIZE);
  char* start = const_cast<char*>(search.found) -
                reinterpret_cast<uintptr_t>(search.found) % static_cast<uintptr_t>(page);
  const size_t len = static_cast<size_t>(search.found + 16 - start);
  if (mprotect(start, len, PROT_READ | PROT_WRITE) != 0) return false;
  const uint64_t limits[2] = {mib << 20, std::max<uint64_t>(kMockMaxSets, mib << 10)};
  std::memcpy(const_cast<char*>(search.found), limits, sizeof limits);
  mprotect(start, len, PROT_READ);
  return true;
}

}  // namespace

extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  using BindFn = int (*)(int, const struct sockaddr*, socklen_t);
  static BindFn real_bind = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
  if (real_bind == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (in->sin_port == 0 && in->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      int port = wanted_port.exchange(0);
      if (port != 0) {
        sockaddr_in fixed = *in;
        fixed.sin_port = htons(static_cast<uint16_t>(port));
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        return real_bind(fd, reinterpret_cast<const sockaddr*>(&fixed), sizeof fixed);
      }
    }
  }
  return real_bind(fd, addr, len);
}

int main(int argc, char** argv) {
  int port = 0;
  int default_partitions = 1;
  int retention_mb = 5;
  if (const char* env = std::getenv("QEL_KAFKA_RETENTION_MB"); env != nullptr && *env != '\0') {
    retention_mb = ParseCount(env, 1, 1 << 20, "QEL_KAFKA_RETENTION_MB");
  }
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* opt) -> std::string {
      std::string prefix = std::string(opt) + "=";
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
      if (i + 1 >= argc) Usage((std::string(opt) + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--port" || a.rfind("--port=", 0) == 0) {
      port = ParseCount(value("--port"), 1, 65535, "port");
    } else if (a == "--partitions" || a.rfind("--partitions=", 0) == 0) {
      default_partitions = ParseCount(value("--partitions"), 1, 1000, "partition count");
    } else if (a == "--retention-mb" || a.rfind("--retention-mb=", 0) == 0) {
      retention_mb = ParseCount(value("--retention-mb"), 1, 1 << 20, "retention");
    } else if (a == "--label" || a.rfind("--label=", 0) == 0) {
      value("--label");
    } else if (a == "-h" || a == "--help") {
      Usage("help");
    } else if (!a.empty() && a[0] == '-') {
      Usage(("unknown option " + a).c_str());
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) names.emplace_back("InsightsEvents");
  std::vector<TopicSpec> topics;
  for (const auto& n : names) {
    auto colon = n.rfind(':');
    TopicSpec t{n, default_partitions};
    if (colon != std::string::npos) {
      t.name = n.substr(0, colon);
      t.partitions = ParseCount(n.substr(colon + 1), 1, 1000, "partition count");
    }
    if (t.name.empty()) Usage(("bad topic " + n).c_str());
    topics.push_back(t);
  }

  // The signals are taken by sigwait below; block them before librdkafka starts its
  // threads so that none of those threads receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // librdkafka 2.0 aborts when the mock's listener cannot bind, so a taken port is
  // found out here first.
  if (port != 0 && !PortFree(port)) {
    std::fprintf(stderr, "kafka-broker: 127.0.0.1:%d is in use\n", port);
    return 1;
  }
  if (retention_mb != 5) {
    if (RaiseRetention(static_cast<uint64_t>(retention_mb))) {
      std::fprintf(stderr, "kafka-broker: keeping up to %d MiB per partition\n", retention_mb);
    } else {
      std::fprintf(stderr,
                   "kafka-broker: cannot raise the retention with this librdkafka; partitions "
                   "keep 5 MiB\n");
    }
  }
  wanted_port = port;
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // Notices (such as "no bootstrap.servers") do not apply to the host handle.
  rd_kafka_conf_set(conf, "log_level", "4", err, sizeof err);
  // The host handle never talks to a cluster; it only owns the mock's threads.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) {
    std::fprintf(stderr, "kafka-broker: cannot create the host handle: %s\n", err);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, 1);
  if (cluster == nullptr) {
    std::fprintf(stderr, "kafka-broker: cannot start the mock cluster%s\n",
                 port != 0 ? " (is the port in use?)" : "");
    rd_kafka_destroy(rk);
    return 1;
  }
  std::string bootstraps = rd_kafka_mock_cluster_bootstraps(cluster);
  if (port != 0 && bootstraps != "127.0.0.1:" + std::to_string(port)) {
    std::fprintf(stderr, "kafka-broker: broker listens on %s, not on port %d\n", bootstraps.c_str(),
                 port);
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(rk);
    return 1;
  }
  for (const auto& t : topics) {
    rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(cluster, t.name.c_str(), t.partitions, 1);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "kafka-broker: cannot create topic %s: %s\n", t.name.c_str(),
                   rd_kafka_err2str(e));
      rd_kafka_mock_cluster_destroy(cluster);
      rd_kafka_destroy(rk);
      return 1;
    }
    std::fprintf(stderr, "kafka-broker: topic %s with %d partition(s)\n", t.name.c_str(),
                 t.partitions);
  }
  std::printf("%s\n", bootstraps.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "kafka-broker: stopping on signal %d\n", sig);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  return 0;
}
