// db-bench: rows per second of UpsertFileInfo against a MariaDB server, next to two of the
// database's own ceilings for the same rows, in one run on the same server: a multi-row INSERT of
// pre-built text over one connection, and the server's bulk-load path LOAD DATA LOCAL INFILE of
// pre-built tab-separated text. Beside them UpsertFileInfoOnce, the same upsert with each batch's
// identity recorded in its transaction, shows what that record costs.
//
//   db-bench [--batches N] [--rows R] [--rounds K] [--inc-batches M] [--threads T]
//
// The server comes from QEL_TEST_DB_URI, QEL_TEST_DB_USER and QEL_TEST_DB_PASS (as written by
// scripts/test-servers.sh). The tool works in a database of its own and drops it at the end.
//
// Full scan: K rounds; in each round T threads run side by side, each with tables and
// connections of its own. A thread fills four empty tables with the same N batches of R new
// files, taking turns batch by batch: one through UpsertFileInfo (IsInc false), one through
// UpsertFileInfoOnce (a new identity per batch), one with the batch as a pre-built INSERT text,
// one with the batch as a pre-built LOAD DATA text. A writer's
// rate is the sum over the threads of their rows over the time the thread spent in that writer.
// Incremental (after the rounds, thread 0's upsert table, M batches, 0 to skip): batches of R
// records (60% modify, 20% create, 10% rename by path, 10% delete by path).
//
// The last line, "db-bench summary: ...", repeats the medians as name=value pairs for scripts.
#include <errmsg.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "bench_env.h"
#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "file_rows.h"
#include "wire/json.h"

namespace {

using datastore::FileJSON;
using Clock = std::chrono::steady_clock;

void Check(const apperr::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "db-bench: %s: %s\n", what, apperr::Text(err).c_str());
    std::exit(1);
  }
}

// The text a LOAD DATA LOCAL INFILE statement reads: handed to the client library from memory,
// so no file is written and the file name in the statement is only a label.
struct InfileText {
  const std::string* text = nullptr;
  size_t pos = 0;
};

int InfileInit(void** ptr, const char*, void* userdata) {
  auto* src = static_cast<InfileText*>(userdata);
  src->pos = 0;
  *ptr = src;
  return src->text == nullptr ? 1 : 0;
}

int InfileRead(void* ptr, char* buf, unsigned int len) {
  auto* src = static_cast<InfileText*>(ptr);
  const size_t n = std::min<size_t>(len, src->text->size() - src->pos);
  std::memcpy(buf, src->text->data() + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

void InfileEnd(void*) {}

int InfileError(void*, char* msg, unsigned int len) {
  std::snprintf(msg, len, "no LOAD DATA text was set");
  return CR_UNKNOWN_ERROR;
}

// One raw MariaDB connection for the ceilings. `local_infile` allows LOAD DATA LOCAL INFILE on
// this connection only, reading the text set with SetInfile.
class RawConn {
 public:
  RawConn(const std::string& db, bool local_infile = false) {
    m_ = mysql_init(nullptr);
    const std::string uri = benchtools::Env("QEL_TEST_DB_URI");
    const auto colon = uri.rfind(':');
    const std::string host = uri.substr(0, colon);
    const unsigned port = static_cast<unsigned>(std::stoul(uri.substr(colon + 1)));
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (local_infile) {
      const unsigned int on = 1;
      mysql_options(m_, MYSQL_OPT_LOCAL_INFILE, &on);
    }
    if (!mysql_real_connect(m_, host.c_str(), benchtools::Env("QEL_TEST_DB_USER").c_str(),
                            benchtools::Env("QEL_TEST_DB_PASS").c_str(), db.c_str(), port, nullptr,
                            0)) {
      std::fprintf(stderr, "db-bench: connect: %s\n", mysql_error(m_));
      std::exit(1);
    }
    if (local_infile) {
      mysql_set_local_infile_handler(m_, InfileInit, InfileRead, InfileEnd, InfileError, &infile_);
    }
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() { mysql_close(m_); }
  void Exec(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
      std::fprintf(stderr, "db-bench: %s\n", mysql_error(m_));
      std::exit(1);
    }
  }
  // Runs a statement that returns one row; the text of its first (or second) column.
  std::string QueryOne(const std::string& sql) { return Column(sql, 0); }
  std::string QueryTwo(const std::string& sql) { return Column(sql, 1); }
  // Runs a LOAD DATA LOCAL INFILE statement reading `text`; exits unless it stored `rows` rows
  // without a warning (a warning means a value was cut or converted).
  void Load(const std::string& sql, const std::string& text, size_t rows) {
    infile_.text = &text;
    Exec(sql);
    infile_.text = nullptr;
    const auto stored = mysql_affected_rows(m_);
    const unsigned warnings = mysql_warning_count(m_);
    if (stored != rows || warnings != 0) {
      std::fprintf(stderr, "db-bench: LOAD DATA stored %llu of %zu rows with %u warnings\n",
                   static_cast<unsigned long long>(stored), rows, warnings);
      std::exit(1);
    }
  }
  void Quote(std::string& out, const std::string& s) {
    const size_t at = out.size();
    out.resize(at + 2 * s.size() + 3);
    out[at] = '\'';
    const unsigned long n = mysql_real_escape_string(m_, out.data() + at + 1, s.data(), s.size());
    out[at + 1 + n] = '\'';
    out.resize(at + n + 2);
  }

 private:
  std::string Column(const std::string& sql, unsigned col) {
    Exec(sql);
    MYSQL_RES* res = mysql_store_result(m_);
    MYSQL_ROW row = res && mysql_num_fields(res) > col ? mysql_fetch_row(res) : nullptr;
    std::string out = row && row[col] ? row[col] : "";
    if (res) mysql_free_result(res);
    return out;
  }

  MYSQL* m_;
  InfileText infile_;
};

std::string StatInfo(const FileJSON& f) {
  datastore::Blob blob{f.DeviceID, f.Inode,      f.NumLink,      f.Mode,      f.UID,
                       f.UserName, f.GID,        f.RDeviceID,    f.BlockSize, f.Blocks,
                       f.Type,     f.AccessTime, f.ModifiedTime, f.CTime};
  return wire::Marshal(blob);
}

constexpr const char* kColumns =
    "(fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, action, size, "
    "statinfo)";

// The INSERT text of a batch with every value written as a literal.
std::string CeilingText(RawConn& raw, const std::string& table, const std::vector<FileJSON>& b) {
  std::string sql = "INSERT INTO " + table + " " + kColumns + " VALUES ";
  for (size_t i = 0; i < b.size(); ++i) {
    const FileJSON& f = b[i];
    sql += i ? ", (" : "(";
    raw.Quote(sql, f.FileID);
    sql += ", ";
    raw.Quote(sql, f.ParentID);
    sql += ", ";
    raw.Quote(sql, f.Name);
    sql += f.IsDir ? ", 1, " : ", 0, ";
    raw.Quote(sql, f.VolumeID);
    sql += ", " + std::to_string(f.RunID) + ", " + std::to_string(f.ScannerRunID) + ", ";
    raw.Quote(sql, f.Action);
    sql += ", " + std::to_string(f.Size) + ", ";
    raw.Quote(sql, StatInfo(f));
    sql += ")";
  }
  return sql;
}

// The statement that loads one batch's text into `table`.
std::string LoadStatement(const std::string& table) {
  return "LOAD DATA LOCAL INFILE 'batch.tsv' INTO TABLE " + table +
         " CHARACTER SET utf8mb4 FIELDS TERMINATED BY '\\t' ESCAPED BY '\\\\' LINES TERMINATED "
         "BY '\\n' " +
         kColumns;
}

// A value of a LOAD DATA line: backslash, tab, newline and NUL escaped with a backslash.
void TsvField(std::string& out, const std::string& s) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        out += c;
    }
  }
}

// The LOAD DATA text of a batch: one line per row, the values in kColumns' order.
std::string LoadText(const std::vector<FileJSON>& b) {
  std::string out;
  out.reserve(b.size() * 512);
  for (const FileJSON& f : b) {
    TsvField(out, f.FileID);
    out += '\t';
    TsvField(out, f.ParentID);
    out += '\t';
    TsvField(out, f.Name);
    out += f.IsDir ? "\t1\t" : "\t0\t";
    TsvField(out, f.VolumeID);
    out += '\t' + std::to_string(f.RunID) + '\t' + std::to_string(f.ScannerRunID) + '\t';
    TsvField(out, f.Action);
    out += '\t' + std::to_string(f.Size) + '\t';
    TsvField(out, StatInfo(f));
    out += '\n';
  }
  return out;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Accepts every statement without a server: measures the upsert's own work per batch.
class NullConn : public datastore::Conn {
 public:
  datastore::DatastoreType Dialect() const override { return datastore::DatastoreMySQL; }
  apperr::Result<ExecResult> Exec(std::string_view, const datastore::Args& args) override {
    values_ += args.size();
    return ExecResult{};
  }
  apperr::Result<std::unique_ptr<datastore::Rows>> Query(std::string_view,
                                                         const datastore::Args&) override {
    return apperr::Plain("no server");
  }
  apperr::Error Ping() override { return nullptr; }
  size_t values_ = 0;
};

// A file of the incremental model.
struct Live {
  std::string id, dir, name;
  bool alive = true;
};

// The four writers of a full-scan round.
enum Writer { kUpsert, kInsert, kLoad, kOnce, kWriters };

// One thread of the full-scan rounds: its batches, its tables and connections, and the time it
// spent in each writer during the current round.
struct Worker {
  int index = 0;
  std::vector<std::vector<FileJSON>> scan;
  std::string upsert_vol, insert_vol, load_vol, once_vol;
  uint64_t next_seq = 1;  // of the batches written through UpsertFileInfoOnce
  std::unique_ptr<RawConn> raw, loader;
  Clock::duration time[kWriters]{};
};

void RunRound(datastore::SqlDb& db, Worker& w, std::barrier<>& start) {
  // The tables start empty; the texts are built before the clock starts.
  Check(db.DropAndCreateFileInfoV2ByVolumeId(w.insert_vol), "create insert table");
  Check(db.DropAndCreateFileInfoV2ByVolumeId(w.load_vol), "create LOAD DATA table");
  Check(db.DropAndCreateFileInfoV2ByVolumeId(w.upsert_vol), "create upsert table");
  Check(db.DropAndCreateFileInfoV2ByVolumeId(w.once_vol), "create upsert-once table");
  const std::string insert_table = datastore::FileTableName(w.insert_vol);
  const std::string load_sql = LoadStatement(datastore::FileTableName(w.load_vol));
  std::vector<std::string> inserts, loads;
  inserts.reserve(w.scan.size());
  loads.reserve(w.scan.size());
  for (const auto& b : w.scan) {
    inserts.push_back(CeilingText(*w.raw, insert_table, b));
    loads.push_back(LoadText(b));
  }
  for (auto& t : w.time) t = {};
  start.arrive_and_wait();
  // The writers take turns batch by batch, the first of each turn rotating, so all four see the
  // same server load and the same table sizes.
  for (size_t i = 0; i < w.scan.size(); ++i) {
    for (size_t turn = 0; turn < kWriters; ++turn) {
      const auto writer = static_cast<Writer>((i + turn) % kWriters);
      const auto t0 = Clock::now();
      switch (writer) {
        case kUpsert:
          Check(db.UpsertFileInfo(false, 1, w.upsert_vol, 0, w.scan[i]).error(), "UpsertFileInfo");
          break;
        case kInsert:
          w.raw->Exec(inserts[i]);
          break;
        case kLoad:
          w.loader->Load(load_sql, loads[i], w.scan[i].size());
          break;
        case kOnce: {
          const datastore::BatchKey key{"db-bench-" + std::to_string(w.index), w.next_seq++};
          Check(db.UpsertFileInfoOnce(key, false, 1, w.once_vol, 0, w.scan[i]).error(),
                "UpsertFileInfoOnce");
          break;
        }
        case kWriters:
          break;
      }
      w.time[writer] += Clock::now() - t0;
    }
  }
  // The four tables must now hold the same rows, value for value. The volume's own identifier is
  // in every row, so the upsert-once table's rows name the upsert table's volume as well.
  std::string sums[kWriters];
  const std::string vols[kWriters] = {w.upsert_vol, w.insert_vol, w.load_vol, w.once_vol};
  for (int k = 0; k < kWriters; ++k) {
    sums[k] = w.raw->QueryTwo("CHECKSUM TABLE " + datastore::FileTableName(vols[k]));
  }
  if (sums[kInsert].empty() || sums[kUpsert] != sums[kInsert] || sums[kLoad] != sums[kInsert] ||
      sums[kOnce] != sums[kInsert]) {
    std::fprintf(stderr,
                 "db-bench: the tables differ (checksums upsert %s, insert %s, load %s, upsert "
                 "once %s)\n",
                 sums[kUpsert].c_str(), sums[kInsert].c_str(), sums[kLoad].c_str(),
                 sums[kOnce].c_str());
    std::exit(1);
  }
}

// Runs the incremental batches over `upsert_vol`, whose table holds the rows of `scan`.
void Incremental(datastore::SqlDb& db, const std::string& upsert_vol,
                 const std::vector<std::vector<FileJSON>>& scan, int inc_batches, int rows,
                 double ceiling, std::mt19937_64& rng) {
  std::vector<Live> files;
  std::vector<std::string> dirs;
  for (const auto& b : scan) {
    for (const auto& f : b) {
      if (f.IsDir) {
        dirs.push_back(f.FileID);
      } else {
        files.push_back({f.FileID, f.ParentID, f.Name});
      }
    }
  }
  const std::string vol = scan.front().front().VolumeID;
  std::vector<std::vector<FileJSON>> inc(static_cast<size_t>(inc_batches));
  uint64_t seq = 10000000;
  size_t counts[4] = {0, 0, 0, 0};  // modify, create, rename, delete
  for (auto& batch : inc) {
    std::vector<size_t> used;
    auto pick = [&]() -> size_t {
      for (;;) {
        const size_t i = rng() % files.size();
        if (files[i].alive && std::find(used.begin(), used.end(), i) == used.end()) {
          used.push_back(i);
          return i;
        }
      }
    };
    for (int k = 0; k < rows; ++k, ++seq) {
      const int kind = static_cast<int>(rng() % 10);
      if (kind < 6) {
        Live& l = files[pick()];
        FileJSON f = benchrows::NewFile(rng, vol, l.id, l.dir, false, seq);
        f.Name = l.name;
        f.Action = "Modify";
        batch.push_back(std::move(f));
        ++counts[0];
      } else if (kind < 8) {
        FileJSON f = benchrows::NewFile(rng, vol, benchrows::UUIDLike(rng),
                                        dirs[rng() % dirs.size()], false, seq);
        files.push_back({f.FileID, f.ParentID, f.Name});
        used.push_back(files.size() - 1);
        batch.push_back(std::move(f));
        ++counts[1];
      } else if (kind < 9) {
        Live& l = files[pick()];
        FileJSON f;
        f.Action = "Rename";
        f.OldParentID = l.dir;
        f.OldName = l.name;
        f.ParentID = l.dir;
        f.Name = "ren" + std::to_string(seq) + "_" + l.name;
        f.Name.resize(std::min<size_t>(f.Name.size(), 60));
        f.VolumeID = vol;
        l.name = f.Name;
        batch.push_back(std::move(f));
        ++counts[2];
      } else {
        Live& l = files[pick()];
        FileJSON f;
        f.Action = "Delete";
        f.OldParentID = l.dir;
        f.OldName = l.name;
        f.VolumeID = vol;
        l.alive = false;
        batch.push_back(std::move(f));
        ++counts[3];
      }
    }
  }
  const auto t0 = Clock::now();
  size_t returned_deletes = 0;
  for (const auto& b : inc) {
    auto out = db.UpsertFileInfo(true, 1, upsert_vol, 0, b);
    Check(out.error(), "UpsertFileInfo (incremental)");
    returned_deletes += out->size() - b.size();
  }
  const double inc_rate = static_cast<double>(inc_batches) * rows / Seconds(Clock::now() - t0);
  std::printf(
      "incremental: %d batches x %d records (%zu modify, %zu create, %zu rename, %zu delete; "
      "%zu delete records returned)\n",
      inc_batches, rows, counts[0], counts[1], counts[2], counts[3], returned_deletes);
  std::printf("incremental upsert %9.0f records/s   (%.1f%% of the full-scan insert ceiling)\n",
              inc_rate, 100 * inc_rate / ceiling);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: db-bench [--batches N] [--rows R] [--rounds K] [--inc-batches M] "
               "[--threads T]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int batches = 50, rows = 1000, rounds = 5, inc_batches = 30, threads = 1;
  if (argc % 2 == 0) Usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--batches")
      batches = v;
    else if (a == "--rows")
      rows = v;
    else if (a == "--rounds")
      rounds = v;
    else if (a == "--inc-batches")
      inc_batches = v;
    else if (a == "--threads")
      threads = v;
    else
      Usage();
  }
  if (batches < 1 || rows < 1 || rounds < 1 || inc_batches < 0 || threads < 1) Usage();
  applog::SetLevelSource(std::make_shared<benchtools::ErrorLevel>());

  const std::string db_name = "qel_dbbench_" + std::to_string(getpid());
  datastore::SqlDb db;
  db.SetCredentialSource(std::make_shared<benchtools::EnvDBCreds>());
  Check(db.SetDatabaseName(db_name), "database name");
  Check(db.Init(), "Init");
  RawConn raw(db_name);

  // LOAD DATA LOCAL needs the server's consent too (MariaDB's default gives it); a server
  // started without it is switched for this run and switched back at the end.
  const bool local_infile_was_off = raw.QueryOne("SELECT @@GLOBAL.local_infile") == "0";
  if (local_infile_was_off) {
    std::printf(
        "db-bench: the server refuses LOAD DATA LOCAL; setting local_infile=1 for the run\n");
    raw.Exec("SET GLOBAL local_infile = 1");
  }

  std::vector<Worker> workers(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    Worker& w = workers[static_cast<size_t>(t)];
    w.index = t;
    const std::string suffix = threads == 1 ? "" : "-" + std::to_string(t);
    w.upsert_vol = "bench-upsert" + suffix;
    w.insert_vol = "bench-ceiling" + suffix;
    w.load_vol = "bench-load" + suffix;
    w.once_vol = "bench-once" + suffix;
    std::mt19937_64 rng(42 + static_cast<uint64_t>(t));
    w.scan = benchrows::FullScan(w.upsert_vol, batches, rows, rng);
    w.raw = std::make_unique<RawConn>(db_name);
    w.loader = std::make_unique<RawConn>(db_name, true);
  }
  const double thread_rows = static_cast<double>(batches) * rows;

  std::printf(
      "db-bench: %d rounds of %d full-scan batches x %d rows per thread, %d thread%s, each on "
      "tables of its own (%s)\n",
      rounds, batches, rows, threads, threads == 1 ? "" : "s",
      benchtools::Env("QEL_TEST_DB_URI").c_str());
  std::vector<double> rate[kWriters], vs_insert, vs_load, once_vs_upsert;
  for (int r = 0; r < rounds; ++r) {
    std::barrier<> start(threads);
    std::vector<std::thread> running;
    for (auto& w : workers) running.emplace_back([&db, &w, &start] { RunRound(db, w, start); });
    for (auto& t : running) t.join();
    double sum[kWriters] = {0, 0, 0, 0};
    for (const auto& w : workers) {
      for (int k = 0; k < kWriters; ++k) sum[k] += thread_rows / Seconds(w.time[k]);
    }
    for (int k = 0; k < kWriters; ++k) rate[k].push_back(sum[k]);
    vs_insert.push_back(sum[kUpsert] / sum[kInsert]);
    vs_load.push_back(sum[kUpsert] / sum[kLoad]);
    once_vs_upsert.push_back(sum[kOnce] / sum[kUpsert]);
    std::printf(
        "  round %d: upsert %9.0f rows/s   upsert once %9.0f rows/s   insert ceiling %9.0f rows/s"
        "   LOAD DATA %9.0f rows/s   upsert/insert %5.1f%%   upsert/LOAD DATA %5.1f%%"
        "   once/upsert %5.1f%%\n",
        r + 1, sum[kUpsert], sum[kOnce], sum[kInsert], sum[kLoad], 100 * vs_insert.back(),
        100 * vs_load.back(), 100 * once_vs_upsert.back());
  }
  const double upsert_median = Median(rate[kUpsert]);
  const double ceiling_median = Median(rate[kInsert]);
  const double load_median = Median(rate[kLoad]);
  const double once_median = Median(rate[kOnce]);
  std::printf("full-scan  upsert (median) %9.0f rows/s\n", upsert_median);
  std::printf("full-scan  upsert once, identity recorded (median) %9.0f rows/s\n", once_median);
  std::printf("full-scan  once/upsert (median of rounds) %5.1f%%\n", 100 * Median(once_vs_upsert));
  std::printf("full-scan  ceiling (median) %8.0f rows/s\n", ceiling_median);
  std::printf("full-scan  LOAD DATA (median) %6.0f rows/s\n", load_median);
  std::printf("full-scan  ratio (median of rounds) %5.1f%%\n", 100 * Median(vs_insert));
  std::printf("full-scan  upsert/LOAD DATA (median of rounds) %5.1f%%\n", 100 * Median(vs_load));

  {
    // The collector's own share: the same batches through a connection that sends nothing.
    datastore::SqlDb offline;
    auto null_conn = std::make_shared<NullConn>();
    offline.UseConn(null_conn);
    const auto& scan = workers.front().scan;
    const auto t0 = Clock::now();
    for (const auto& b : scan)
      Check(offline.UpsertFileInfo(false, 1, workers.front().upsert_vol, 0, b).error(), "offline");
    const double per_batch = Seconds(Clock::now() - t0) / static_cast<double>(scan.size());
    std::printf("full-scan  upsert work without the server: %.2f ms per batch of %d rows\n",
                per_batch * 1000, rows);
  }

  if (inc_batches > 0) {
    std::mt19937_64 rng(7);
    Incremental(db, workers.front().upsert_vol, workers.front().scan, inc_batches, rows,
                ceiling_median, rng);
  }

  std::printf(
      "db-bench summary: threads=%d rows_per_thread=%.0f upsert=%.0f insert=%.0f load_data=%.0f "
      "upsert_vs_insert=%.4f upsert_vs_load_data=%.4f upsert_once=%.0f once_vs_upsert=%.4f\n",
      threads, thread_rows, upsert_median, ceiling_median, load_median, Median(vs_insert),
      Median(vs_load), once_median, Median(once_vs_upsert));

  workers.clear();
  db.ShutDown();
  if (local_infile_was_off) raw.Exec("SET GLOBAL local_infile = 0");
  raw.Exec("DROP DATABASE IF EXISTS " + db_name);
  return 0;
}
