/*
 * Wraps one SQLite connection and keeps its tables current. Open creates missing tables and adds
 * the column that older data folders lack, in one transaction, before anyone gets the object.
 * Execute and Query both lead to Run, which prepares, binds, steps and finalizes a statement under
 * the object's mutex. The mutex also guards the last error text, and because it is held while rows
 * are delivered, a row callback must not call the same Database again.
 */
#include "service/database.h"

#include <sqlite3.h>

namespace service {
namespace {

// IF NOT EXISTS lets this run at each Open, but it leaves an existing table as it is. A new column
// therefore needs both an entry here, for new folders, and an ALTER TABLE step in Open, for
// existing ones.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS units (
    serial TEXT PRIMARY KEY,
    password_hash TEXT NOT NULL,
    notify INTEGER NOT NULL DEFAULT 0,
    created TEXT NOT NULL,
    last_seen TEXT
);
CREATE TABLE IF NOT EXISTS registrations (
    id INTEGER PRIMARY KEY,
    serial TEXT NOT NULL,
    name TEXT, company TEXT, distributor TEXT, zip TEXT, address1 TEXT, address2 TEXT,
    phone TEXT, fax TEXT, email TEXT,
    lang TEXT NOT NULL,
    received TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS log_uploads (
    id INTEGER PRIMARY KEY,
    serial TEXT NOT NULL,
    folder TEXT NOT NULL,
    name TEXT NOT NULL,
    stored_as TEXT NOT NULL,
    size INTEGER NOT NULL,
    received TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS releases (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('client', 'manual')),
    version INTEGER NOT NULL,
    file TEXT NOT NULL,
    published TEXT NOT NULL,
    platform TEXT NOT NULL DEFAULT 'windows' CHECK (platform IN ('windows', 'linux'))
);
)sql";

// Data folders made before clients had a platform: their clients count as Windows programs,
// as a request without a platform does.
constexpr const char* kAddReleasePlatform =
    "ALTER TABLE releases ADD COLUMN platform TEXT NOT NULL DEFAULT 'windows' "
    "CHECK (platform IN ('windows', 'linux'))";

}  // namespace

std::unique_ptr<Database> Database::Open(const std::filesystem::path& path, bool create,
                                         std::string* error) {
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    // SQLite usually hands back a handle even when opening fails. It carries the error message and
    // still has to be closed; closing a null one does nothing.
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        *error = "cannot open " + path.string() + ": " +
                 (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<Database> database(new Database(db));
    // A statement that meets another connection's lock retries for up to 5000 ms before it fails
    // as busy.
    sqlite3_busy_timeout(db, 5000);
    // Commands such as add-unit may write while the service runs.
    bool hasPlatform = false;
    const auto columns = [&] {
        // Goes through the table's columns, one row each, and notes whether "platform" is among
        // them. A table just created from kSchema has it, so the ALTER TABLE is skipped.
        return database->Query("SELECT name FROM pragma_table_info('releases')", {},
                               [&](const SqlRow& row) { hasPlatform |= row.at(0) == "platform"; });
    };
    // The order matters. WAL mode cannot be switched on inside a transaction, so it comes before
    // BEGIN. kSchema holds several statements and needs sqlite3_exec, since Run executes just the
    // first one of its text. The column check follows the CREATE so that the table exists. If a
    // step after BEGIN fails, destroying `database` closes the connection, which rolls the
    // transaction back.
    if (!database->Execute("PRAGMA journal_mode=WAL") || !database->Execute("BEGIN") ||
        sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK || !columns() ||
        (!hasPlatform && !database->Execute(kAddReleasePlatform)) || !database->Execute("COMMIT")) {
        *error = "cannot prepare " + path.string() + ": " + sqlite3_errmsg(db);
        return nullptr;
    }
    return database;
}

Database::~Database() {
    // sqlite3_close refuses while statements are open; Run finalizes its statement before it
    // returns.
    sqlite3_close(m_db);
}

bool Database::Execute(std::string_view sql, std::initializer_list<SqlValue> params) {
    return Run(sql, params, nullptr);
}

bool Database::Query(std::string_view sql, std::initializer_list<SqlValue> params,
                     const std::function<void(const SqlRow&)>& row) {
    return Run(sql, params, &row);
}

// Returns a copy made under the lock, since another thread may be replacing the text. A later
// success does not clear it, so it has meaning only right after a failed call.
std::string Database::Error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

bool Database::Run(std::string_view sql, std::initializer_list<SqlValue> params,
                   const std::function<void(const SqlRow&)>* row) {
    std::lock_guard lock(m_mutex);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
        m_error = sqlite3_errmsg(m_db);
        return false;
    }
    // SQLite numbers parameters from 1.
    int index = 1;
    for (const auto& value : params) {
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            sqlite3_bind_int64(statement, index, *number);
        } else {
            const auto& text = std::get<std::string>(value);
            sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
        }
        ++index;
    }
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        if (row != nullptr) {
            SqlRow values;
            const int columns = sqlite3_column_count(statement);
            for (int c = 0; c < columns; ++c) {
                const auto* text = sqlite3_column_text(statement, c);
                // The length is passed explicitly, so text with embedded zero bytes arrives whole.
                // For NULL the byte count is 0, which matches the "" given in its place.
                values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                                    static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
            }
            (*row)(values);
        }
    }
    // Anything but SQLITE_DONE ended the loop early, for example a violated constraint or a lock
    // that outlasted the timeout. Rows delivered before that are not taken back.
    const bool ok = step == SQLITE_DONE;
    if (!ok) {
        m_error = sqlite3_errmsg(m_db);
    }
    sqlite3_finalize(statement);
    return ok;
}

}  // namespace service
