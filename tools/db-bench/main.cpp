// db-bench: rows per second of UpsertFileInfo against a MariaDB server, next to the database's
// own ceiling for the same rows (a multi-row INSERT of pre-built text over one connection), in
// one run on the same server.
//
//   db-bench [--batches N] [--rows R] [--rounds K] [--inc-batches M]
//
// The server comes from QEL_TEST_DB_URI, QEL_TEST_DB_USER and QEL_TEST_DB_PASS (as written by
// scripts/test-servers.sh). The tool works in a database of its own and drops it at the end.
//
// Full scan: K rounds; each round fills an empty table with N batches of R new files through
// UpsertFileInfo (IsInc false) and, taking turns batch by batch, another empty table with the
// same rows as pre-built INSERT texts. Incremental: M batches of R records (60% modify, 20% create,
// 10% rename by path, 10% delete by path) over a table holding the full-scan rows.
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "applog/log.h"
#include "datastore/datastore.h"
#include "datastore/file_info.h"
#include "wire/json.h"

namespace {

using datastore::FileJSON;
using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "db-bench: %s is not set (source the servers.env of test-servers.sh)\n",
                 name);
    std::exit(2);
  }
  return v;
}

// The production default level: records of level error and worse only.
class FixedLevel : public applog::LevelSource {
 public:
  apperr::Result<std::string> ReadAndWatch(std::function<void(std::string)>) override {
    return std::string("error");
  }
};

class Creds : public datastore::CredentialSource {
 public:
  apperr::Result<DBCreds> GetDBCreds() override {
    return DBCreds{Env("QEL_TEST_DB_URI"), Env("QEL_TEST_DB_USER"), Env("QEL_TEST_DB_PASS")};
  }
  apperr::Result<DBSecureInfo> GetDBSecureInfo() override {
    DBSecureInfo info;
    info.Secure = "no";
    return info;
  }
  apperr::Result<std::string> GetDBConnParam() override { return std::string(); }
};

void Check(const apperr::Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "db-bench: %s: %s\n", what, apperr::Text(err).c_str());
    std::exit(1);
  }
}

// One raw MariaDB connection for the ceiling.
class RawConn {
 public:
  RawConn(const std::string& db) {
    m_ = mysql_init(nullptr);
    const std::string uri = Env("QEL_TEST_DB_URI");
    const auto colon = uri.rfind(':');
    const std::string host = uri.substr(0, colon);
    const unsigned port = static_cast<unsigned>(std::stoul(uri.substr(colon + 1)));
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m_, host.c_str(), Env("QEL_TEST_DB_USER").c_str(),
                            Env("QEL_TEST_DB_PASS").c_str(), db.c_str(), port, nullptr, 0)) {
      std::fprintf(stderr, "db-bench: connect: %s\n", mysql_error(m_));
      std::exit(1);
    }
  }
  ~RawConn() { mysql_close(m_); }
  void Exec(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
      std::fprintf(stderr, "db-bench: %s\n", mysql_error(m_));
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
  MYSQL* m_;
};

FileJSON NewFile(const std::string& id, const std::string& parent, const std::string& name,
                 bool dir, uint32_t seq) {
  FileJSON f;
  f.EFLID = {1, 2, 3};
  f.FileID = id;
  f.ParentID = parent;
  f.VolumeID = "bench-vol";
  f.RunID = 11;
  f.ScannerRunID = 12;
  f.Name = name;
  f.IsDir = dir;
  f.DeviceID = 2049;
  f.Inode = 1000000 + seq;
  f.NumLink = 1;
  f.Mode = dir ? 040755 : 0100644;
  f.UID = "1000";
  f.UserName = "scanuser";
  f.GID = 1000;
  f.Size = dir ? 4096 : 1000 + seq % 100000;
  f.BlockSize = 4096;
  f.Blocks = 8;
  f.Type = dir ? "directory" : "file";
  f.AccessTime = 1700000000 + seq;
  f.ModifiedTime = 1700000000 + seq;
  f.CTime = 1700000000 + seq;
  f.Action = "Create";
  return f;
}

std::string UUIDLike(std::mt19937_64& rng) {
  static const char* hex = "0123456789abcdef";
  std::string s(36, '-');
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    s[i] = hex[rng() & 15];
  }
  return s;
}

// The full-scan batches: directories of 50 files each, as a scanner walks them.
std::vector<std::vector<FileJSON>> FullScan(int batches, int rows, std::mt19937_64& rng) {
  std::vector<std::vector<FileJSON>> out(batches);
  uint32_t seq = 0;
  std::string dir_id;
  const std::string root = UUIDLike(rng);
  for (auto& batch : out) {
    batch.reserve(rows);
    for (int i = 0; i < rows; ++i, ++seq) {
      if (seq % 51 == 0) {
        dir_id = UUIDLike(rng);
        batch.push_back(NewFile(dir_id, root, "dir" + std::to_string(seq), true, seq));
      } else {
        batch.push_back(
            NewFile(UUIDLike(rng), dir_id, "file" + std::to_string(seq) + ".dat", false, seq));
      }
    }
  }
  return out;
}

// The INSERT text of a batch with every value written as a literal.
std::string CeilingText(RawConn& raw, const std::string& table, const std::vector<FileJSON>& b) {
  std::string sql = "INSERT INTO " + table +
                    " (fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, "
                    "action, size, statinfo) VALUES ";
  for (size_t i = 0; i < b.size(); ++i) {
    const FileJSON& f = b[i];
    datastore::Blob blob{f.DeviceID, f.Inode,      f.NumLink,      f.Mode,      f.UID,
                         f.UserName, f.GID,        f.RDeviceID,    f.BlockSize, f.Blocks,
                         f.Type,     f.AccessTime, f.ModifiedTime, f.CTime};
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
    raw.Quote(sql, wire::Marshal(blob));
    sql += ")";
  }
  return sql;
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

}  // namespace

int main(int argc, char** argv) {
  int batches = 50, rows = 1000, rounds = 5, inc_batches = 30;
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
  }
  applog::SetLevelSource(std::make_shared<FixedLevel>());

  const std::string db_name = "qel_dbbench_" + std::to_string(getpid());
  datastore::SqlDb db;
  db.SetCredentialSource(std::make_shared<Creds>());
  Check(db.SetDatabaseName(db_name), "database name");
  Check(db.Init(), "Init");
  RawConn raw(db_name);

  std::mt19937_64 rng(42);
  const auto scan = FullScan(batches, rows, rng);
  const double total_rows = static_cast<double>(batches) * rows;
  const std::string upsert_vol = "bench-upsert", ceiling_vol = "bench-ceiling";
  const std::string ceiling_table = datastore::FileTableName(ceiling_vol);

  std::printf("db-bench: %d rounds of %d full-scan batches x %d rows (%s)\n", rounds, batches, rows,
              Env("QEL_TEST_DB_URI").c_str());
  std::vector<double> upsert_rate, ceiling_rate, ratio;
  for (int r = 0; r < rounds; ++r) {
    // Both tables start empty and grow batch by batch side by side, the two writers taking turns
    // (in alternating order), so both see the same server load and the same table sizes. The
    // ceiling's texts are built before the clock starts and go over one connection.
    Check(db.DropAndCreateFileInfoV2ByVolumeId(ceiling_vol), "create ceiling table");
    Check(db.DropAndCreateFileInfoV2ByVolumeId(upsert_vol), "create upsert table");
    std::vector<std::string> texts;
    texts.reserve(scan.size());
    for (const auto& b : scan) texts.push_back(CeilingText(raw, ceiling_table, b));
    Clock::duration ceiling_time{}, upsert_time{};
    for (size_t i = 0; i < scan.size(); ++i) {
      for (int turn = 0; turn < 2; ++turn) {
        const auto t0 = Clock::now();
        if ((turn == 0) == (i % 2 == 0)) {
          raw.Exec(texts[i]);
          ceiling_time += Clock::now() - t0;
        } else {
          auto out = db.UpsertFileInfo(false, 1, upsert_vol, 0, scan[i]);
          Check(out.error(), "UpsertFileInfo");
          upsert_time += Clock::now() - t0;
        }
      }
    }
    const double ceiling = total_rows / Seconds(ceiling_time);
    const double upsert = total_rows / Seconds(upsert_time);
    upsert_rate.push_back(upsert);
    ceiling_rate.push_back(ceiling);
    ratio.push_back(upsert / ceiling);
    std::printf("  round %d: upsert %9.0f rows/s   ceiling %9.0f rows/s   ratio %5.1f%%\n", r + 1,
                upsert, ceiling, 100 * upsert / ceiling);
  }
  const double ceiling_median = Median(ceiling_rate);
  std::printf("full-scan  upsert (median) %9.0f rows/s\n", Median(upsert_rate));
  std::printf("full-scan  ceiling (median) %8.0f rows/s\n", ceiling_median);
  std::printf("full-scan  ratio (median of rounds) %5.1f%%\n", 100 * Median(ratio));

  {
    // The collector's own share: the same batches through a connection that sends nothing.
    datastore::SqlDb offline;
    auto null_conn = std::make_shared<NullConn>();
    offline.UseConn(null_conn);
    const auto t0 = Clock::now();
    for (const auto& b : scan)
      Check(offline.UpsertFileInfo(false, 1, upsert_vol, 0, b).error(), "offline");
    const double per_batch = Seconds(Clock::now() - t0) / static_cast<double>(scan.size());
    std::printf("full-scan  upsert work without the server: %.2f ms per batch of %d rows\n",
                per_batch * 1000, rows);
  }

  // Incremental batches over the upsert table as the last round left it.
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
  std::vector<std::vector<FileJSON>> inc(inc_batches);
  uint32_t seq = 10000000;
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
        FileJSON f = NewFile(l.id, l.dir, l.name, false, seq);
        f.Action = "Modify";
        batch.push_back(std::move(f));
        ++counts[0];
      } else if (kind < 8) {
        Live l{UUIDLike(rng), dirs[rng() % dirs.size()], "new" + std::to_string(seq)};
        batch.push_back(NewFile(l.id, l.dir, l.name, false, seq));
        files.push_back(l);
        used.push_back(files.size() - 1);
        ++counts[1];
      } else if (kind < 9) {
        Live& l = files[pick()];
        FileJSON f;
        f.Action = "Rename";
        f.OldParentID = l.dir;
        f.OldName = l.name;
        f.ParentID = l.dir;
        f.Name = "ren" + std::to_string(seq);
        f.VolumeID = "bench-vol";
        l.name = f.Name;
        batch.push_back(std::move(f));
        ++counts[2];
      } else {
        Live& l = files[pick()];
        FileJSON f;
        f.Action = "Delete";
        f.OldParentID = l.dir;
        f.OldName = l.name;
        f.VolumeID = "bench-vol";
        l.alive = false;
        batch.push_back(std::move(f));
        ++counts[3];
      }
    }
  }
  auto t0 = Clock::now();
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
              inc_rate, 100 * inc_rate / ceiling_median);

  db.ShutDown();
  raw.Exec("DROP DATABASE IF EXISTS " + db_name);
  return 0;
}
