/*
 * Turns one column Value into a C++ field, builds the error texts those conversions report, and
 * reads a single row on top of Conn::Query. The integer ConvertValue overloads all go through
 * toInt. toInt checks the range for each numeric alternative. For text, it drops an all-zero
 * fraction and hands the rest to parseInt. The bool and double overloads apply their own rules.
 * Row::Scan calls countMismatch and wrapColumn to report a width mismatch or the index of the
 * failing column. IsConnectionFailure looks through wrapped causes, so a driver's connection
 * failure counts at any depth.
 */
#include "datastore/conn.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace datastore {

const apperr::Error ErrNoRows = apperr::Plain("sql: no rows in result set");

bool IsConnectionFailure(const apperr::Error& err) {
  // An apperr::ErrorT is judged only by its causes, searched depth first; an ErrorT with no causes
  // is never a connection failure, whatever it says itself.
  if (const auto* e = apperr::As<apperr::ErrorT>(err)) {
    for (const apperr::Error& cause : e->OrigErrs()) {
      if (IsConnectionFailure(cause)) return true;
    }
    return false;
  }
  const auto* d = apperr::As<DriverError>(err);
  return d != nullptr && d->GetKind() == DriverError::Kind::kConnection;
}

const TransactionStatements& TransactionStatementsOf(DatastoreType dialect) {
  static constexpr TransactionStatements kMySQL{"START TRANSACTION", "COMMIT", "ROLLBACK"};
  static constexpr TransactionStatements kMSSQL{"BEGIN TRANSACTION", "COMMIT TRANSACTION",
                                                "ROLLBACK TRANSACTION"};
  // Every dialect other than DatastoreMSSQL gets the MySQL statements; the tables are static, so
  // the returned reference stays valid for the whole program.
  return dialect == DatastoreMSSQL ? kMSSQL : kMySQL;
}

std::string_view DriverName(DatastoreType t) { return t == DatastoreMSSQL ? "mssql" : "mysql"; }

namespace {

const char* kindName(const Value& v) {
  // The cases follow the declaration order of Value (Null, int64_t, uint64_t, double, std::string,
  // TimePoint), so reordering the variant mislabels these messages; index 5 falls to default.
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "int64";
    case 2:
      return "uint64";
    case 3:
      return "float64";
    case 4:
      return "[]uint8";
    default:
      return "time.Time";
  }
}

apperr::Error unsupported(const Value& v, std::string_view target) {
  // NULL gets its own message because it has no driver type name to report.
  if (std::holds_alternative<Null>(v)) {
    return apperr::Plain("converting NULL to " + std::string(target) + " is unsupported");
  }
  return apperr::Plain("unsupported Scan, storing driver.Value type " + std::string(kindName(v)) +
                       " into type " + std::string(target));
}

template <class Int>
apperr::Error parseInt(const std::string& s, Int& out, std::string_view target) {
  Int tmp{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), tmp);
  // The whole text must be consumed, so "12x" and " 12" fail. A number outside Int also fails in
  // from_chars and is reported as invalid syntax. out is written only on success.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return apperr::Plain("converting driver.Value type []uint8 (\"" + s + "\") to a " +
                         std::string(target) + ": invalid syntax");
  }
  out = tmp;
  return nullptr;
}

// Converts any numeric alternative into Int when it fits.
template <class Int>
apperr::Error toInt(const Value& v, Int& out, std::string_view target) {
  auto out_of_range = [&](const std::string& text) {
    return apperr::Plain("converting driver.Value type " + std::string(kindName(v)) + " (\"" +
                         text + "\") to a " + std::string(target) + ": value out of range");
  };
  if (auto* i = std::get_if<int64_t>(&v)) {
    // std::in_range compares across signedness without wrapping, so int64 -1 into uint32 is out of
    // range instead of becoming 4294967295.
    if (!std::in_range<Int>(*i)) return out_of_range(std::to_string(*i));
    out = static_cast<Int>(*i);
    return nullptr;
  }
  if (auto* u = std::get_if<uint64_t>(&v)) {
    if (!std::in_range<Int>(*u)) return out_of_range(std::to_string(*u));
    out = static_cast<Int>(*u);
    return nullptr;
  }
  if (auto* d = std::get_if<double>(&v)) {
    // A double must be whole and lie within Int's limits: 3.0 gives 3, while 3.5 reports out of
    // range.
    if (std::trunc(*d) != *d || *d < static_cast<double>(std::numeric_limits<Int>::min()) ||
        *d > static_cast<double>(std::numeric_limits<Int>::max())) {
      return out_of_range(std::to_string(*d));
    }
    out = static_cast<Int>(*d);
    return nullptr;
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    // A DECIMAL or a text column delivered as text, as the MySQL protocol does.
    std::string text = *s;
    // Only an all-zero fraction is dropped: "42.000" and "42." become "42", but "42.50" keeps its
    // dot and parseInt rejects it; ".0" becomes empty and is rejected too.
    if (auto dot = text.find('.');
        dot != std::string::npos && text.find_first_not_of('0', dot + 1) == std::string::npos) {
      text.resize(dot);
    }
    return parseInt(text, out, target);
  }
  return unsupported(v, target);
}

}  // namespace

apperr::Error ConvertValue(const Value& v, int64_t& out) { return toInt(v, out, "int64"); }
apperr::Error ConvertValue(const Value& v, int32_t& out) { return toInt(v, out, "int32"); }
apperr::Error ConvertValue(const Value& v, uint64_t& out) { return toInt(v, out, "uint64"); }
apperr::Error ConvertValue(const Value& v, uint32_t& out) { return toInt(v, out, "uint32"); }

apperr::Error ConvertValue(const Value& v, bool& out) {
  if (auto* s = std::get_if<std::string>(&v)) {
    if (*s == "1" || *s == "t" || *s == "T" || *s == "true" || *s == "TRUE" || *s == "True") {
      out = true;
      return nullptr;
    }
    if (*s == "0" || *s == "f" || *s == "F" || *s == "false" || *s == "FALSE" || *s == "False") {
      out = false;
      return nullptr;
    }
    return apperr::Plain("sql/driver: couldn't convert \"" + *s + "\" into type bool");
  }
  int64_t n = 0;
  // Only the numeric alternatives reach toInt; NULL and TimePoint fall through to unsupported.
  if (std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v) ||
      std::holds_alternative<double>(v)) {
    // The target "bool" makes range errors name bool. A fractional double such as 0.5 fails here,
    // before the 0/1 check.
    QEL_TRY(toInt(v, n, "bool"));
    // Only exactly 0 or 1 are accepted, so a count such as 2 is rejected instead of read as true.
    if (n != 0 && n != 1) {
      return apperr::Plain("sql/driver: couldn't convert " + std::to_string(n) + " into type bool");
    }
    out = n == 1;
    return nullptr;
  }
  return unsupported(v, "bool");
}

apperr::Error ConvertValue(const Value& v, double& out) {
  if (auto* d = std::get_if<double>(&v)) {
    out = *d;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out = static_cast<double>(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    out = static_cast<double>(*u);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    char* end = nullptr;
    // out is assigned before the text is checked, so on a rejected text it holds whatever strtod
    // parsed. The check requires the whole string to be consumed, so trailing characters fail.
    out = std::strtod(s->c_str(), &end);
    if (s->empty() || end != s->c_str() + s->size()) {
      return apperr::Plain("converting driver.Value type []uint8 (\"" + *s +
                           "\") to a float64: invalid syntax");
    }
  } else {
    return unsupported(v, "float64");
  }
  return nullptr;
}

apperr::Error ConvertValue(const Value& v, std::string& out) {
  if (auto* s = std::get_if<std::string>(&v)) {
    out = *s;
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    out = std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&v)) {
    out = std::to_string(*u);
  } else if (auto* d = std::get_if<double>(&v)) {
    char buf[64];
    // 17 significant digits keep enough precision to read the same double back, e.g. 0.1 becomes
    // "0.10000000000000001".
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    out = buf;
  } else {
    return unsupported(v, "string");
  }
  return nullptr;
}

apperr::Error ConvertValue(const Value& v, TimePoint& out) {
  if (auto* t = std::get_if<TimePoint>(&v)) {
    out = *t;
    return nullptr;
  }
  return unsupported(v, "time.Time");
}

apperr::Error ConvertValue(const Value& v, Value& out) {
  // The identity conversion is the only non-template one that accepts NULL.
  out = v;
  return nullptr;
}

apperr::Error Row::countMismatch(std::size_t want) const {
  // The row width is the "expected" count and the caller's field count follows "not", e.g. a
  // 3-column row scanned into 2 fields.
  return apperr::Plain("sql: expected " + std::to_string(values_.size()) +
                       " destination arguments in Scan, not " + std::to_string(want));
}

apperr::Error Row::wrapColumn(std::size_t index, const apperr::Error& err) {
  // A null error passes through unchanged, so Scan's fold only stops at a real failure.
  if (!err) return nullptr;
  return apperr::Plain("sql: Scan error on column index " + std::to_string(index) + ": " +
                       err->Error());
}

// A failure that ended the result before any row is returned in place of ErrNoRows. The Rows
// object is destroyed on return, which releases its connection.
apperr::Result<Row> Conn::QueryRow(std::string_view query, const Args& args) {
  QEL_TRY_ASSIGN(const std::unique_ptr<Rows> rows, Query(query, args));
  Rows& r = *rows;
  if (!r.Next()) {
    QEL_TRY(r.Err());
    return ErrNoRows;
  }
  // The row is copied because Current is valid only until the next call, and rows is destroyed
  // when this returns.
  Row first = r.Current();
  return first;
}

}  // namespace datastore
