#pragma once
// One connection's library handle with what its server bytes showed, shared by the
// connection and the statements prepared on it: the handle closes (COM_QUIT) when the last
// of them is gone, so every COM_STMT_CLOSE goes before it, whichever is destroyed first.
// Internal to mariadb/.

#include <memory>

#include "events_alerter/mariadb/auth.h"
#include "events_alerter/mariadb/error.h"
#include "events_alerter/mariadb/tls.h"
#include "events_alerter/mariadb/wire.h"
#include "os/unique_fd.h"

struct st_mysql;

namespace events_alerter {

struct dbLink {
  struct closer {
    void operator()(st_mysql* mysql) const noexcept;
  };

  wireFacts facts;
  wireWatcher watcher;
  fallbackLogin fallback;
  os::UniqueFd keyFile;  // the pinned server key that Connector/C reads; none when not pinned
  os::UniqueFd caFile;   // the trusted certificates it reads; none for the system's roots
  tlsCheck tls;          // the check of the server's certificate, when TLS is required
  // Last: its close still passes the read hook, which finds the members above.
  std::unique_ptr<st_mysql, closer> mysql;
};

// The link whose handle `mysql` is; nullptr for a handle of no link (the library's own).
dbLink* linkOf(st_mysql* mysql);

}  // namespace events_alerter
