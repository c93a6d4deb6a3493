#pragma once
// A prepared statement: executed with every value bound as a string, its binary rows read one
// at a time. Failures are os::Errors as mariadb/error.h describes. One thread uses a statement
// at a time. Internal to events_alerter.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events_alerter/cells.h"
#include "os/error.h"

struct st_mysql_stmt;

namespace events_alerter {

struct dbLink;

// The largest packet a request may be, assumed without asking the server.
inline constexpr std::size_t maxPacket = 4194304;

// Payload bytes of the COM_STMT_EXECUTE packet that carries `params` as strings. Pure.
std::size_t executePacketSize(const std::vector<std::string>& params);

class dbStatement {
 public:
  struct closer {
    void operator()(st_mysql_stmt* stmt) const noexcept;
  };
  using handle = std::unique_ptr<st_mysql_stmt, closer>;

  // `stmt`, prepared on the handle of `link`, which it keeps open; see dbConnection::prepare.
  dbStatement(std::shared_ptr<dbLink> link, handle stmt);

  dbStatement(dbStatement&&) noexcept = default;
  // Closes this statement first, as the destructor would: its handle may go with it.
  dbStatement& operator=(dbStatement&& other) noexcept;
  ~dbStatement() = default;  // COM_STMT_CLOSE when the connection still stands

  // COM_STMT_EXECUTE with every value bound as a string, then reads the column list. Fails
  // before sending when the count of values differs from the markers or the packet would
  // exceed maxPacket.
  std::expected<void, os::Error> execute(const std::vector<std::string>& params);

  // The next row of the executed statement, std::nullopt after the last. A failure means
  // the stream broke off; it is also logged on standard error.
  std::expected<std::optional<std::vector<Cell>>, os::Error> fetch();

 private:
  struct results;  // the bound result columns; on the heap, since the library keeps pointers
  struct resultsDeleter {
    void operator()(results* res) const noexcept;
  };

  // The library's failure of the last call on the statement; errno after it is `sysErrno`.
  os::Error requestError(int sysErrno) const;

  // Ahead of stmt_, so that the statement is closed while its handle stands.
  std::shared_ptr<dbLink> link_;
  handle stmt_;
  std::unique_ptr<results, resultsDeleter> results_;
};

}  // namespace events_alerter
