/*
 * Sends a prepared statement's parameters as strings and turns its binary result rows into typed
 * cells. A successful execute() describes the result columns, gives each one a buffer and binds
 * the library to those buffers; each later fetch() has the library overwrite them with one row and
 * copies that row out. The buffers stay in place on the heap between the two calls, because the
 * library writes through the addresses it was given. Failures pass through libraryError() together
 * with the facts the shared link gathered, so errno has to be captured right after the failing
 * call.
 */
#include "events_alerter/mariadb/statement.h"

#include <mysql.h>
#include <errmsg.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "events_alerter/mariadb/error.h"
#include "events_alerter/mariadb/link.h"

namespace events_alerter {
namespace {

constexpr std::size_t cellBuffer = 256;  // longer cells are fetched again, whole

// Size of the length prefix before a value: 250 bytes need a prefix of 1, 251 need 3 (a marker and
// two length bytes), 65536 need 4.
std::size_t lengthEncodedSize(std::size_t n) {
  if (n < 251) return 1;
  if (n < (1u << 16)) return 3;
  if (n < (1u << 24)) return 4;
  return 9;
}

enum class columnKind { integer, float32, float64, temporal, bytes };

// Landing place for one column of the current row. The kind tells which of the value members is
// bound, and so which one fetch() may read; length and isNull are filled in whatever the kind.
struct columnBuffer {
  columnKind kind = columnKind::bytes;
  Temporal::Kind temporal = Temporal::Kind::dateTime;
  unsigned decimals = 0;
  bool isUnsigned = false;
  long long integer = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME time{};
  char bytes[cellBuffer];
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
};

}  // namespace

// Lets execute() refuse an oversized request before sending it. One value of 300 bytes gives 10
// fixed bytes, 1 + 1 + 2 for bitmap, flag and type, then 3 + 300 for the value: 317.
std::size_t executePacketSize(const std::vector<std::string>& params) {
  // Command byte, statement id, cursor flags and iteration count; then, with parameters,
  // the NULL bitmap, the "types follow" byte, two type bytes each and each value
  // length-prefixed.
  std::size_t size = 1 + 4 + 1 + 4;
  if (params.empty()) return size;
  size += (params.size() + 7) / 8 + 1 + 2 * params.size();
  for (const auto& p : params) size += lengthEncodedSize(p.size()) + p.size();
  return size;
}

// The binds hold addresses inside the elements of columns, so neither vector may be resized once
// binding has begun. Handing over the owning pointer moves no element.
struct dbStatement::results {
  MYSQL_RES* meta = nullptr;
  std::vector<columnBuffer> columns;
  std::vector<MYSQL_BIND> binds;
};

void dbStatement::closer::operator()(st_mysql_stmt* stmt) const noexcept {
  mysql_stmt_close(stmt);
}

void dbStatement::resultsDeleter::operator()(results* res) const noexcept {
  if (res->meta) mysql_free_result(res->meta);
  delete res;
}

dbStatement::dbStatement(std::shared_ptr<dbLink> link, handle stmt)
    : link_(std::move(link)), stmt_(std::move(stmt)) {}

// Memberwise assignment would follow declaration order and replace link_ first, which could close
// the connection handle while the old statement still needs it; hence the explicit resets.
dbStatement& dbStatement::operator=(dbStatement&& other) noexcept {
  if (this != &other) {
    results_.reset();
    stmt_.reset();
    link_ = std::move(other.link_);
    stmt_ = std::move(other.stmt_);
    results_ = std::move(other.results_);
  }
  return *this;
}

os::Error dbStatement::requestError(int sysErrno) const {
  return libraryError(failureOf(stmt_.get(), link_->mysql.get(), sysErrno), phase::request,
                      link_->facts);
}

std::expected<void, os::Error> dbStatement::execute(const std::vector<std::string>& params) {
  MYSQL_STMT* stmt = stmt_.get();
  unsigned long markers = mysql_stmt_param_count(stmt);
  if (params.size() != markers) {
    return std::unexpected(os::Error("sql: expected " + std::to_string(markers) +
                                     " arguments, got " + std::to_string(params.size())));
  }
  if (executePacketSize(params) > maxPacket) return std::unexpected(tooLarge());

  // Sized once, since each length pointer refers to a field of its own element. The vector and the
  // caller's strings must both outlive mysql_stmt_execute, which reads the values through these
  // pointers.
  std::vector<MYSQL_BIND> binds(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    binds[i] = MYSQL_BIND{};
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(params[i].data());
    binds[i].buffer_length = params[i].size();
    binds[i].length_value = params[i].size();
    binds[i].length = &binds[i].length_value;
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    return std::unexpected(requestError(0));
  }
  // A connection ended by the server leaves errno untouched, so a stale ECONNRESET from earlier
  // work would be reported in place of an unexpected EOF.
  errno = 0;
  if (mysql_stmt_execute(stmt) != 0) {
    int err = errno;
    return std::unexpected(requestError(err));
  }

  std::unique_ptr<results, resultsDeleter> res(new results);
  unsigned count = mysql_stmt_field_count(stmt);
  // A statement that yields no columns, such as an UPDATE, keeps an empty results object, which
  // fetch() answers with no row.
  if (count == 0) {
    results_ = std::move(res);
    return {};
  }
  res->meta = mysql_stmt_result_metadata(stmt);
  if (!res->meta) {
    return std::unexpected(requestError(0));
  }
  MYSQL_FIELD* fields = mysql_fetch_fields(res->meta);
  // Both vectors get their final size before the loop takes addresses into them.
  res->columns.resize(count);
  res->binds.assign(count, MYSQL_BIND{});
  for (unsigned i = 0; i < count; ++i) {
    columnBuffer& col = res->columns[i];
    MYSQL_BIND& bind = res->binds[i];
    col.decimals = fields[i].decimals;
    col.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        // Every integer width is widened to 64 bits by the library; is_unsigned makes it extend an
        // unsigned TINY of 200 as 200, not as a negative number.
        col.kind = columnKind::integer;
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &col.integer;
        bind.is_unsigned = col.isUnsigned;
        break;
      case MYSQL_TYPE_FLOAT:
        col.kind = columnKind::float32;
        bind.buffer_type = MYSQL_TYPE_FLOAT;
        bind.buffer = &col.f;
        break;
      case MYSQL_TYPE_DOUBLE:
        col.kind = columnKind::float64;
        bind.buffer_type = MYSQL_TYPE_DOUBLE;
        bind.buffer = &col.d;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIME:
        col.kind = columnKind::temporal;
        col.temporal = fields[i].type == MYSQL_TYPE_TIME ? Temporal::Kind::time
                       : fields[i].type == MYSQL_TYPE_DATE || fields[i].type == MYSQL_TYPE_NEWDATE
                           ? Temporal::Kind::date
                           : Temporal::Kind::dateTime;
        bind.buffer_type = fields[i].type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : fields[i].type;
        bind.buffer = &col.time;
        break;
      default:
        // Strings, blobs, ENUM, SET, JSON, DECIMAL, BIT, geometry: the bytes as sent.
        col.kind = columnKind::bytes;
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = col.bytes;
        bind.buffer_length = cellBuffer;
        break;
    }
    // Receives the full length of the cell even when the buffer took only part of it, which is how
    // fetch() notices a long cell.
    bind.length = &col.length;
    bind.is_null = &col.isNull;
    bind.error = &col.error;
  }
  if (mysql_stmt_bind_result(stmt, res->binds.data()) != 0) {
    return std::unexpected(requestError(0));
  }
  // Earlier buffers are freed only here, after the library has been bound to the new ones.
  results_ = std::move(res);
  return {};
}

std::expected<std::optional<std::vector<Cell>>, os::Error> dbStatement::fetch() {
  if (!results_ || results_->columns.empty()) return std::nullopt;
  MYSQL_STMT* stmt = stmt_.get();
  errno = 0;
  int rc = mysql_stmt_fetch(stmt);
  if (rc == MYSQL_NO_DATA) return std::nullopt;
  // Truncation is no failure here: it is expected for cells longer than cellBuffer, and those are
  // read again below.
  if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) {
    int err = errno;
    failureInfo f = failureOf(stmt, link_->mysql.get(), err);
    os::Error error = libraryError(f, phase::request, link_->facts);
    // A broken connection has told its reason already; anything else tells its text.
    if (f.code != CR_SERVER_LOST && f.code != CR_SERVER_LOST_EXTENDED) {
      clientLog(serverText(error.text()));
    }
    return std::unexpected(std::move(error));
  }

  std::vector<Cell> row;
  row.reserve(results_->columns.size());
  for (unsigned i = 0; i < results_->columns.size(); ++i) {
    const columnBuffer& col = results_->columns[i];
    // Checked before any value, because a NULL cell's buffer may still hold what an earlier row
    // left there.
    if (col.isNull) {
      row.emplace_back(std::monostate{});
      continue;
    }
    switch (col.kind) {
      case columnKind::integer:
        if (col.isUnsigned) {
          // The signed member carries the raw 64 bits: 18446744073709551615 sits there as -1, and
          // the cast restores it.
          row.emplace_back(static_cast<std::uint64_t>(col.integer));
        } else {
          row.emplace_back(static_cast<std::int64_t>(col.integer));
        }
        break;
      case columnKind::float32:
        row.emplace_back(col.f);
        break;
      case columnKind::float64:
        row.emplace_back(col.d);
        break;
      case columnKind::temporal: {
        Temporal t;
        t.kind = col.temporal;
        t.negative = col.time.neg != 0;
        t.year = col.time.year;
        t.month = col.time.month;
        t.day = col.time.day;
        t.hour = col.time.hour;
        // A TIME's days count as hours ("838:59:59").
        if (t.kind == Temporal::Kind::time) {
          // The library splits a long TIME into days and hours: 838:59:59 arrives as 34 days and
          // 22 hours, and 34 * 24 + 22 gives 838 again.
          t.hour += 24ul * col.time.day;
          t.day = 0;
        }
        t.minute = col.time.minute;
        t.second = col.time.second;
        t.microsecond = col.time.second_part;
        t.decimals = col.decimals;
        row.emplace_back(t);
        break;
      }
      case columnKind::bytes: {
        // Exactly 256 bytes still fit. The length is passed explicitly because the buffer need not
        // end in a NUL and binary cells may contain some.
        if (col.length <= cellBuffer) {
          row.emplace_back(std::string(col.bytes, col.length));
          break;
        }
        std::string whole(col.length, '\0');
        unsigned long got = 0;
        MYSQL_BIND bind{};
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = whole.data();
        bind.buffer_length = whole.size();
        bind.length = &got;
        // Reads column i of the current row again from offset 0, so it has to happen before the
        // next mysql_stmt_fetch moves on.
        if (mysql_stmt_fetch_column(stmt, &bind, i, 0) != 0) {
          os::Error error = requestError(0);
          clientLog(serverText(error.text()));
          return std::unexpected(std::move(error));
        }
        // The reported length can describe the whole cell and not just the bytes copied; the
        // minimum keeps resize from growing the string past what was filled.
        whole.resize(std::min<std::size_t>(got, whole.size()));
        row.emplace_back(std::move(whole));
        break;
      }
    }
  }
  return row;
}

}  // namespace events_alerter
