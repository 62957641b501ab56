#pragma once
// The service's SQLite database: units (serial number and password hash), registrations,
// the index of uploaded logs and the published releases. One connection, shared by every
// request thread; each call holds the connection's lock for its duration.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

namespace service {

using SqlValue = std::variant<std::int64_t, std::string>;
// One result row, every column as text (NULL as "").
using SqlRow = std::vector<std::string>;

class Database {
  public:
    // Opens the database at `path` and creates or updates its tables. With `create` false a
    // missing file is an error. Returns null and fills `error` on failure.
    static std::unique_ptr<Database> Open(const std::filesystem::path& path, bool create,
                                          std::string* error);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one statement with `params` bound to its ?s in order. False (see Error) on failure.
    bool Execute(std::string_view sql, std::initializer_list<SqlValue> params = {});
    // Runs one query and calls `row` for each result row. False (see Error) on failure.
    bool Query(std::string_view sql, std::initializer_list<SqlValue> params,
               const std::function<void(const SqlRow&)>& row);
    // The message of the last failure.
    std::string Error() const;

  private:
    explicit Database(sqlite3* db) : m_db(db) {}
    bool Run(std::string_view sql, std::initializer_list<SqlValue> params,
             const std::function<void(const SqlRow&)>* row);

    sqlite3* m_db;
    mutable std::mutex m_mutex;
    std::string m_error;
};

}  // namespace service
