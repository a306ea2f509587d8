// The key that serialises the grants of one user: one product table, one tenant code, one user
// code. Within a process it names the in-process lock; across processes on one database, its
// 64-bit digest names the database's transaction-scoped advisory lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/db/product_table.h"

namespace nps {

// The table's name, the tenant and the user separated by NUL, which occurs in none of them
// (table names are [a-z0-9_], and validation refuses NUL in the codes), so that different users
// never share a key.
std::string GrantKey(const db::ProductTable& table, std::string_view inquilino,
                     std::string_view usuario);

// The first 8 bytes of the SHA-256 of `grant_key`, big-endian, as a signed 64-bit advisory lock
// id. The same in every process and on every platform, so that all instances over one database
// take the same lock for the same user. Two users whose ids collide (about one chance in 2^64)
// only wait for each other.
int64_t GrantLockId(std::string_view grant_key);

}  // namespace nps
