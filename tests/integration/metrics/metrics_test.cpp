// The series move as traffic flows through the real REST layer, MariaDB, the Kafka broker and
// ZooKeeper over TLS, read the way a monitoring system reads them: GET /metrics on the
// profiling server, over HTTP.
#include "metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "../collectorapi/api_server.h"
#include "../datastore/fixture.h"
#include "../msgqueue/kafka_reader.h"
#include "../msgqueue/test_producer.h"
#include "../restkit/raw_http.h"
#include "collector/collector.h"
#include "collector/counts.h"
#include "collector/events.h"
#include "journal/journal.h"
#include "service/pprof.h"
#include "zkstore/session.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "metrics-test-qel-key-0123456789ab";

// The samples of one scrape, by series ("name{labels}" as written).
using Samples = std::map<std::string, double>;

Samples Parse(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The profiling server with its /metrics route, on a free loopback port.
class DebugEndpoint {
 public:
  DebugEndpoint() {
    server_.Route("/metrics", service::MetricsHandler());
    listening_ = server_.Listen("127.0.0.1:0") == nullptr;
    if (listening_) serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~DebugEndpoint() {
    server_.Shutdown();
    if (serving_.joinable()) serving_.join();
  }
  bool Listening() const { return listening_; }

  rawhttp::Reply Get(const std::string& path) {
    rawhttp::Conn c(server_.Port());
    auto reply = c.RoundTrip("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(rawhttp::Reply{});
  }
  Samples Scrape() {
    rawhttp::Reply r = Get("/metrics");
    EXPECT_EQ(r.status, 200);
    return Parse(r.body);
  }

 private:
  service::DebugServer server_;
  bool listening_ = false;
  std::thread serving_;
};

// How much each series moved between two scrapes (a series missing before counts from 0).
double Moved(const Samples& before, const Samples& after, const std::string& series) {
  auto a = after.find(series);
  if (a == after.end()) return std::nan("");
  auto b = before.find(series);
  return a->second - (b == before.end() ? 0 : b->second);
}

std::string Unique(std::string_view stem) {
  static int n = 0;
  return std::string(stem) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// The REST layer with the collector's logic on a database of its own and the test broker.
class MetricsTest : public dstest::DatastoreTest {
 protected:
  void SetUp() override {
    DatastoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(debug_.Listening());
    auto made = msgqueue::testing::NewTestProducer();
    ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
    producer_ = *made;
    db_ptr_ = std::shared_ptr<datastore::SqlDb>(&db_, [](datastore::SqlDb*) {});
    collector::CollectorDeps deps;
    deps.agents = db_ptr_;
    deps.volumes = db_ptr_;
    deps.files = db_ptr_;
    // File batches are taken through a journal of their own.
    char journal_dir[] = "/tmp/metrics-journal-XXXXXX";
    ASSERT_NE(mkdtemp(journal_dir), nullptr);
    journal_dir_ = journal_dir;
    journal::Options journal_options;
    journal_options.Dir = journal_dir_;
    auto journal = journal::Journal::Open(journal_options, nullptr);
    ASSERT_TRUE(journal.ok()) << apperr::Text(journal.error());
    deps.journal = std::move(*journal);
    deps.journal_instance = "metrics-test";
    logic_ = collector::NewCollector(deps);
    // Events counted as the service counts them, in the registry /metrics writes.
    api_ = std::make_unique<apitest::ApiServer>(
        logic_, kKey, 2, collector::CountedProducer(producer_, collector::DefaultCounts()));
    ASSERT_TRUE(api_->Listening());
  }
  void TearDown() override {
    if (logic_) logic_->Ingest->StopRetries();
    api_.reset();
    if (producer_) (void)producer_->Close();
    DatastoreTest::TearDown();
    logic_.reset();
    if (!journal_dir_.empty()) std::filesystem::remove_all(journal_dir_);
  }

  // Scrapes until `series` has moved by `want` since `before` (a worker finishes after the reply).
  Samples AwaitMoved(const Samples& before, const std::string& series, double want) {
    Samples now = debug_.Scrape();
    for (int i = 0; i < 300 && !(Moved(before, now, series) >= want); ++i) {
      std::this_thread::sleep_for(50ms);
      now = debug_.Scrape();
    }
    return now;
  }

  DebugEndpoint debug_;
  std::shared_ptr<msgqueue::Producer> producer_;
  std::shared_ptr<datastore::SqlDb> db_ptr_;
  std::shared_ptr<collector::Collector> logic_;
  std::string journal_dir_;
  std::unique_ptr<apitest::ApiServer> api_;
};

TEST_F(MetricsTest, ScrapeIsTheTextFormatWithItsContentType) {
  // The service's wiring makes the ZooKeeper session's series at start-up; so does this test.
  static zkstore::SessionMetrics zk_series(metrics::Default());
  ASSERT_EQ(api_->Post("/api/v2/collector/isalive", "").status, 200);
  rawhttp::Reply r = debug_.Get("/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(r.body, HasSubstr("# HELP qel_http_requests_total REST requests answered, by "
                                "route and status.\n# TYPE qel_http_requests_total counter\n"));
  EXPECT_THAT(r.body, HasSubstr("# TYPE qel_http_request_duration_seconds histogram\n"));
  EXPECT_THAT(r.body, HasSubstr("qel_http_request_duration_seconds_bucket{route=\"DetailedData\","
                                "le=\"0.0005\"} "));
  // Every route's latency series and every event key exist before their first use, at zero.
  const Samples s = Parse(r.body);
  for (const char* series :
       {"qel_http_request_duration_seconds_count{route=\"DetailedData\"}",
        "qel_http_request_duration_seconds_count{route=\"other\"}",
        "qel_events_sent_total{key=\"statusUpdate\"}", "qel_file_batches_stored_total",
        "qel_file_records_upserted_total", "qel_zookeeper_reconnects_total"}) {
    EXPECT_TRUE(s.count(series)) << series;
  }
}

// Each request counts once under its route and status, and once in its route's histogram;
// anything that is not a route of the table counts as "other", whatever its path.
TEST_F(MetricsTest, RequestsCountByRouteAndStatus) {
  const struct {
    std::string method, path, body;
    int status;
    std::string route;
  } cases[] = {
      {"POST", "/api/v2/collector/isalive", "", 200, "IsCollectorAlive"},
      {"POST", "/api/v2/collector/detaileddata", "{not json", 400, "DetailedData"},
      {"POST", "/api/v2/collector/no-such-route-x7", "", 404, "other"},
      {"GET", "/api/v2/collector/isalive", "", 405, "other"},
      {"POST", "/api/v2/collector//isalive", "", 301, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Samples before = debug_.Scrape();
    rawhttp::Reply r;
    if (c.method == "POST" && c.status != 404 && c.status != 301) {
      r = api_->Post(c.path, c.body);
    } else {
      rawhttp::Conn conn(api_->Port());
      r = conn.RoundTrip(c.method + " " + c.path +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
              .value_or(rawhttp::Reply{});
    }
    ASSERT_EQ(r.status, c.status);
    const Samples after = debug_.Scrape();
    const std::string route = "{route=\"" + c.route + "\"";
    EXPECT_EQ(
        Moved(before, after,
              "qel_http_requests_total" + route + ",status=\"" + std::to_string(c.status) + "\"}"),
        1);
    EXPECT_EQ(Moved(before, after, "qel_http_request_duration_seconds_count" + route + "}"), 1);
    EXPECT_EQ(
        Moved(before, after, "qel_http_request_duration_seconds_bucket" + route + ",le=\"+Inf\"}"),
        1);
    EXPECT_GT(Moved(before, after, "qel_http_request_duration_seconds_sum" + route + "}"), 0);
  }
  // The made-up path left no trace of its own.
  EXPECT_THAT(debug_.Get("/metrics").body, Not(HasSubstr("no-such-route-x7")));
}

// A batch taken, stored and published: batches accepted and stored, its records upserted, one
// "fileInfo" event acknowledged (and timed).
TEST_F(MetricsTest, StoredBatchMovesBatchesRecordsAndEvents) {
  const std::string vol = Unique("vol-m");
  ASSERT_EQ(db_.DropAndCreateFileInfoV2ByVolumeId(vol), nullptr);
  const std::string batch = R"({"isinc":false,"runID":3,"volumeID":")" + vol +
                            R"(","chunkNo":1,"files":[)" +
                            R"({"fileid":"d1","parentid":"root","volid":")" + vol +
                            R"(","fileName":"dir","isDir":true,"action":"Create"},)" +
                            R"({"fileid":"f1","parentid":"d1","volid":")" + vol +
                            R"(","fileName":"a.txt","size":12,"action":"Create"}]})";
  const Samples before = debug_.Scrape();
  ASSERT_EQ(api_->Post("/api/v2/collector/detaileddata", batch).status, 200);
  const Samples after = AwaitMoved(before, "qel_events_sent_total{key=\"fileInfo\"}", 1);
  EXPECT_EQ(Moved(before, after, "qel_file_batches_accepted_total"), 1);
  EXPECT_EQ(Moved(before, after, "qel_file_batches_stored_total"), 1);
  EXPECT_EQ(Moved(before, after, "qel_file_batches_failed_total"), 0);
  EXPECT_EQ(Moved(before, after, "qel_file_records_upserted_total"), 2);
  EXPECT_EQ(Moved(before, after, "qel_events_sent_total{key=\"fileInfo\"}"), 1);
  EXPECT_EQ(Moved(before, after, "qel_events_failed_total{key=\"fileInfo\"}"), 0);
  EXPECT_EQ(Moved(before, after, "qel_event_send_duration_seconds_count{key=\"fileInfo\"}"), 1);
  EXPECT_GT(Moved(before, after, "qel_event_send_duration_seconds_sum{key=\"fileInfo\"}"), 0);
}

// Sends through a producer that can no longer reach the broker fail, and count as failed under
// their key; a batch offered while the service stops counts as refused.
TEST_F(MetricsTest, FailedSendsAndRefusedBatchesCount) {
  const std::string vol = Unique("vol-f");
  ASSERT_EQ(producer_->Close(), nullptr);  // every later send fails
  const Samples before = debug_.Scrape();
  EXPECT_EQ(
      api_->Post("/api/v2/collector/setepoch", R"({"epoch":{"active":"a"},"volid":")" + vol + "\"}")
          .status,
      500);
  // As the stop does: the intake first, then the pool.
  logic_->Intake->Stop();
  api_->StopPool();
  EXPECT_EQ(api_->Post("/api/v2/collector/detaileddata",
                       R"({"volumeID":"v","files":[{"fileid":"a","action":"Create"}]})")
                .status,
            503);
  const Samples after = debug_.Scrape();
  EXPECT_EQ(Moved(before, after, "qel_events_failed_total{key=\"epoch\"}"), 1);
  EXPECT_EQ(Moved(before, after, "qel_events_sent_total{key=\"epoch\"}"), 0);
  EXPECT_EQ(Moved(before, after, "qel_event_send_duration_seconds_count{key=\"epoch\"}"), 1);
  EXPECT_EQ(Moved(before, after, "qel_file_batches_refused_total"), 1);
  EXPECT_EQ(Moved(before, after, "qel_file_batches_accepted_total"), 0);
  EXPECT_EQ(Moved(before, after, "qel_http_requests_total{route=\"DetailedData\",status=\"503\"}"),
            1);
}

// The ZooKeeper session's state and its reconnects, over TLS: connected, a dropped link made
// again within the session, and closed.
TEST(ZooKeeperMetricsTest, SessionStateAndReconnects) {
  DebugEndpoint debug;
  ASSERT_TRUE(debug.Listening());
  zkstore::SessionOptions o;
  o.Servers = {qeltest::Env("QEL_TEST_ZK_URI")};
  o.DigestUser = qeltest::Env("QEL_TEST_ZK_DIGEST_USER");
  o.DigestPassword = qeltest::Env("QEL_TEST_ZK_DIGEST_PASSWORD");
  o.TLS = zkstore::TLSFilesIn(qeltest::Env("QEL_TEST_ETC_DIR"));
  const std::string state = "qel_zookeeper_session_state{state=\"";
  auto only = [&](const Samples& s, const std::string& which) {
    for (const char* st : {"connecting", "connected", "expired", "closed"}) {
      EXPECT_EQ(s.at(state + st + "\"}"), which == st ? 1 : 0) << st;
    }
  };

  auto made = zkstore::Connect(o);
  ASSERT_TRUE(made.ok()) << apperr::Text(made.error());
  std::shared_ptr<zkstore::ZkSession> session = *made;
  const Samples connected = debug.Scrape();
  only(connected, "connected");

  const int dials = session->DialCount();
  session->DropLinks();
  Samples after = debug.Scrape();
  for (int i = 0; i < 200 && !(Moved(connected, after, "qel_zookeeper_reconnects_total") >= 1);
       ++i) {
    std::this_thread::sleep_for(50ms);
    after = debug.Scrape();
  }
  EXPECT_GT(session->DialCount(), dials);
  EXPECT_EQ(Moved(connected, after, "qel_zookeeper_reconnects_total"), 1);
  only(after, "connected");
  EXPECT_TRUE(session->Exists("/").ok());

  session->Close();
  only(debug.Scrape(), "closed");
}

}  // namespace
