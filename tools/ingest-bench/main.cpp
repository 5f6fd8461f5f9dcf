// ingest-bench: the collector's ingest path end to end. N simulated agents, each scanning a volume
// of its own, post full-scan batches to a running collector (POST /api/v2/collector/detaileddata,
// one keep-alive connection per agent) until M rows are sent. The route answers at once and a
// pool worker stores and publishes each batch later, so the run ends when the topic
// "InsightsEvents" holds one more message per batch (its high watermark; a worker publishes only
// after the rows are stored) and every volume's table holds all its rows.
//
//   ingest-bench --key FILE --pid PID [--agents N] [--rows M] [--batch-rows R] [--port P]
//
// --key: the raw QEL key the collector verifies tokens with; --pid: the collector's process,
// whose CPU time (utime + stime) is read before and after. The database and the broker come from
// QEL_TEST_DB_URI, QEL_TEST_DB_USER, QEL_TEST_DB_PASS and QEL_TEST_KAFKA_BROKERS (the
// servers.env of scripts/test-servers.sh). Each volume's table is made empty in "QELInsights"
// before the clock starts, as a full scan's volume summary leaves it, and dropped at the end.
//
// The last line, "ingest-bench summary: ...", repeats the figures as name=value pairs for scripts.
#include <curl/curl.h>
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "bench_env.h"
#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "datastore/schema.h"
#include "file_rows.h"
#include "server_token.h"
#include "wire/json.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTopic = "InsightsEvents";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "ingest-bench: %s\n", what.c_str());
  std::exit(1);
}

void Check(const apperr::Error& err, const char* what) {
  if (err) Fail(std::string(what) + ": " + apperr::Text(err));
}

// CPU seconds (user + system) the process has used so far.
double CPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) Fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The high watermark of the topic's partition 0, through a consumer handle that joins no group.
class Watermark {
 public:
  explicit Watermark(const std::string& brokers) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    if (rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err) !=
        RD_KAFKA_CONF_OK) {
      Fail(err);
    }
    rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    if (rk_ == nullptr) Fail(std::string("kafka: ") + err);
  }
  ~Watermark() { rd_kafka_destroy(rk_); }
  int64_t High() {
    int64_t low = 0, high = 0;
    const rd_kafka_resp_err_t e =
        rd_kafka_query_watermark_offsets(rk_, kTopic, 0, &low, &high, 5000);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) Fail(std::string("watermark: ") + rd_kafka_err2str(e));
    return high;
  }

 private:
  rd_kafka_t* rk_ = nullptr;
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One agent: its volume, its pre-encoded batches and its connection.
struct Agent {
  std::string volume;
  std::vector<std::string> bodies;
  size_t rows = 0;
  int refused = 0;  // 503 replies answered by waiting and sending again
};

void Post(Agent& a, const std::string& url, const std::string& token, std::barrier<>& start) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  start.arrive_and_wait();
  for (size_t k = 0; k < a.bodies.size();) {
    const std::string& body = a.bodies[k];
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) Fail(std::string("POST: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 503) {
      // The pool is stopping and did not take the batch: wait as asked and send it again.
      curl_off_t wait = 0;
      curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &wait);
      ++a.refused;
      std::this_thread::sleep_for(std::chrono::seconds(wait > 0 ? wait : 1));
      continue;
    }
    if (status != 200) Fail("POST answered " + std::to_string(status));
    ++k;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: ingest-bench --key FILE --pid PID [--agents N] [--rows M] [--batch-rows R] "
               "[--port P]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file;
  pid_t pid = 0;
  int agents = 1, batch_rows = 1000, port = 8080;
  long rows = 200000;
  if (argc % 2 == 0) Usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--key")
      key_file = v;
    else if (a == "--pid")
      pid = static_cast<pid_t>(std::atol(v.c_str()));
    else if (a == "--agents")
      agents = std::atoi(v.c_str());
    else if (a == "--rows")
      rows = std::atol(v.c_str());
    else if (a == "--batch-rows")
      batch_rows = std::atoi(v.c_str());
    else if (a == "--port")
      port = std::atoi(v.c_str());
    else
      Usage();
  }
  if (key_file.empty() || pid <= 0 || agents < 1 || rows < 1 || batch_rows < 1) Usage();
  applog::SetLevelSource(std::make_shared<benchtools::ErrorLevel>());
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::ifstream key_in(key_file, std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  if (key.empty()) Fail("no key in " + key_file);
  const std::string token = benchtools::ServerToken(key, "ingest-bench-agent");
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/api/v2/collector/detaileddata";

  // The batches, encoded before the clock starts: every agent sends the same number.
  const long total_batches = (rows + batch_rows - 1) / batch_rows;
  const int per_agent = static_cast<int>((total_batches + agents - 1) / agents);
  std::vector<Agent> fleet(static_cast<size_t>(agents));
  std::random_device seed;
  for (int n = 0; n < agents; ++n) {
    Agent& a = fleet[static_cast<size_t>(n)];
    std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
    a.volume = benchrows::UUIDLike(rng);
    auto scan = benchrows::FullScan(a.volume, per_agent, batch_rows, rng);
    for (size_t k = 0; k < scan.size(); ++k) {
      datastore::FilesBulkDataJSON batch;
      batch.IsInc = false;
      batch.RunID = 1;
      batch.VolID = a.volume;
      batch.ChunkNo = static_cast<int64_t>(k);
      batch.Files = std::move(scan[k]);
      a.rows += batch.Files.size();
      a.bodies.push_back(wire::Marshal(batch));
    }
  }
  const long sent_batches = static_cast<long>(agents) * per_agent;
  const double sent_rows = static_cast<double>(sent_batches) * batch_rows;
  size_t body_bytes = 0;
  for (const auto& a : fleet) {
    for (const auto& b : a.bodies) body_bytes += b.size();
  }

  datastore::SqlDb db;
  db.SetCredentialSource(std::make_shared<benchtools::EnvDBCreds>());
  Check(db.Init(), "database");
  for (const auto& a : fleet) {
    Check(db.DropAndCreateFileInfoV2ByVolumeId(a.volume), "create the volume's table");
  }
  Watermark mark(benchtools::Env("QEL_TEST_KAFKA_BROKERS"));
  const int64_t first_mark = mark.High();
  const int64_t want_mark = first_mark + sent_batches;

  std::printf(
      "ingest-bench: %d agent%s x %d batches x %d rows = %.0f rows (%.1f MiB of JSON), "
      "collector pid %d\n",
      agents, agents == 1 ? "" : "s", per_agent, batch_rows, sent_rows,
      static_cast<double>(body_bytes) / (1 << 20), static_cast<int>(pid));
  std::fflush(stdout);

  std::barrier<> start(agents + 1);
  std::vector<std::thread> posting;
  for (auto& a : fleet) posting.emplace_back([&] { Post(a, url, token, start); });
  start.arrive_and_wait();
  const double cpu0 = CPUSeconds(pid);
  const auto t0 = Clock::now();
  for (auto& t : posting) t.join();
  const auto t_posted = Clock::now();

  // Wait for the events; give up when the watermark stands still for a minute (a batch that
  // failed to store publishes nothing, so the count would never be reached).
  int64_t seen = mark.High();
  auto last_progress = Clock::now();
  while (seen < want_mark) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t now = mark.High();
    if (now != seen) {
      seen = now;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > std::chrono::seconds(60)) {
      break;
    }
  }
  const auto t_end = Clock::now();
  const double cpu1 = CPUSeconds(pid);

  // Every table must hold all its rows.
  bool complete = seen >= want_mark;
  for (const auto& a : fleet) {
    auto row = db.Db()->QueryRow("SELECT COUNT(*) FROM " + datastore::FileTableName(a.volume));
    int64_t count = -1;
    Check(row.ok() ? row->Scan(count) : row.error(), "count the rows");
    if (count != static_cast<int64_t>(a.rows)) {
      std::fprintf(stderr, "ingest-bench: volume %s holds %lld of %zu rows\n", a.volume.c_str(),
                   static_cast<long long>(count), a.rows);
      complete = false;
    }
  }
  if (seen != want_mark) {
    std::fprintf(stderr, "ingest-bench: %lld events for %ld batches\n",
                 static_cast<long long>(seen - first_mark), sent_batches);
    complete = false;
  }
  for (const auto& a : fleet)
    Check(db.DropFileInfoByVolumeId(datastore::FileTableName(a.volume)), "drop the volume's table");
  db.ShutDown();
  if (!complete) Fail("the run did not complete: no figures");

  int refused = 0;
  for (const auto& a : fleet) refused += a.refused;
  const double secs = std::chrono::duration<double>(t_end - t0).count();
  const double posted = std::chrono::duration<double>(t_posted - t0).count();
  const double rate = sent_rows / secs;
  const double cpu = cpu1 - cpu0;
  const double cpu_per_100k = cpu / sent_rows * 100000;
  std::printf("  batches accepted    %7.2f s   %9.0f rows/s (503 replies: %d)\n", posted,
              sent_rows / posted, refused);
  std::printf(
      "  end to end          %7.2f s   %9.0f rows/s (first request to last row stored and "
      "last event acknowledged)\n",
      secs, rate);
  std::printf("  collector CPU       %7.2f s   %9.3f s per 100,000 rows   %.2f cores\n", cpu,
              cpu_per_100k, cpu / secs);
  std::printf(
      "ingest-bench summary: agents=%d rows=%.0f end_to_end=%.0f cpu_per_100k=%.4f "
      "cpu_cores=%.4f\n",
      agents, sent_rows, rate, cpu_per_100k, cpu / secs);
  curl_global_cleanup();
  return 0;
}
