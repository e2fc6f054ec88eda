// Small helpers for tests that need a real database file: a private temporary folder and a
// store opened in it. Everything is removed when the fixture goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"

namespace trelm::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trelm-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void exec(store::Connection& connection, store::Sql sql) {
    auto done = connection.execute_batch(sql);
    ASSERT_TRUE(done.ok()) << sql.text() << " : " << done.error().text;
}

// The integers of the first column, row by row.
inline std::vector<std::int64_t> integers(store::Connection& connection, store::Sql sql) {
    std::vector<std::int64_t> values;
    auto statement = MUST(connection.prepare(sql));
    while (MUST(statement.step())) values.push_back(MUST(statement.integer(0)));
    return values;
}

// A store in its own folder, opened and migrated.
struct OpenStore {
    TempFolder folder;
    store::SharedStore shared;
    OpenStore() { shared.db_path = folder.path() / "trelm" / "trelm.db"; }
    store::StoreLock take() { return MUST(store::lock_store(shared)); }
};

}  // namespace trelm::testing
