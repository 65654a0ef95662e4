#include "store.h"

#include "platform.h"
#include "store_sqlite.h"
#ifdef ORVAN_DISPATCH_PG
#include "store_pg.h"
#endif

namespace orvan::dispatch {

bool NamesPostgres(const std::string& db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> OpenStore(const StoreChoice& choice, bool* shared, std::string* error) {
  std::string db = choice.db;
  if (!choice.url_file.empty()) {
    // The URL from a file, so that its password stays out of the process
    // list: the first line.
    if (!service::platform::ReadFile(choice.url_file, &db)) {
      *error = choice.url_file + ": cannot read the database URL";
      return nullptr;
    }
    db = db.substr(0, db.find_first_of("\r\n"));
    if (!NamesPostgres(db)) {
      *error = choice.url_file + ": its first line is no postgresql:// URL";
      return nullptr;
    }
  }
  *shared = NamesPostgres(db);
  if (!*shared) {
    if (!service::platform::MakeParents(db)) {
      *error = db + ": cannot make its folder";
      return nullptr;
    }
    return SqliteStore::Open(db, error);
  }
#ifdef ORVAN_DISPATCH_PG
  PgOptions options;
  options.url = db;
  options.lease_ms = choice.lease_ms;
  options.ask_first_ms = choice.ask_first_ms;
  options.ask_max_ms = choice.ask_max_ms;
  return OpenPgStore(options, error);
#else
  *error = "this orvan-dispatch was built without PostgreSQL (libpq-dev)";
  return nullptr;
#endif
}

}  // namespace orvan::dispatch
