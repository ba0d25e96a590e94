// Archive bytes for tests: end records and small stored ZIP archives, built
// byte by byte so that a fixture shows exactly what it holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

std::uint32_t crc32(std::string_view bytes);

// An end record with the given comment-length field and comment bytes (the
// field need not match the comment: look-alikes are built this way).
std::string end_record(std::uint16_t comment_length, std::string_view comment = {},
                       std::uint16_t entries = 0, std::uint32_t cd_size = 0,
                       std::uint32_t cd_offset = 0);
// A consistent end record carrying `comment`.
std::string end_record(std::string_view comment);

using Member = std::pair<std::string, std::string>;  // name, bytes (stored)
// A whole archive of stored members, readable by any ZIP tool.
std::string zip(const std::vector<Member>& members, std::string_view comment = {});

}  // namespace testkit
