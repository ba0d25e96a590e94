// Stored ZIP archives built by hand.
#include "testkit/zip_bytes.h"

#include <array>

namespace testkit {

namespace {

// Low byte first, as ZIP stores its numbers; bits above the lowest 16 are dropped. 0x0021 becomes
// the bytes 21 00.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

// The CRC-32 that ZIP uses, in its bit-reversed form. The table is built on the first call. Empty
// input gives 0, as the final inversion undoes the starting value.
std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  // Reading each byte as unsigned char keeps bytes from 0x80 up from being sign-extended before
  // the XOR.
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

// Writes 22 fixed bytes and then the comment. The length field is written as given and not checked
// against the comment.
std::string end_record(std::uint16_t comment_length, std::string_view comment,
                       std::uint16_t entries, std::uint32_t cd_size, std::uint32_t cd_offset) {
  std::string out("PK\x05\x06", 4);
  // This disk's number and the disk where the directory starts: both 0 for an archive in one
  // piece.
  put16(out, 0);
  put16(out, 0);
  // The entries on this disk, then in the whole archive.
  put16(out, entries);
  put16(out, entries);
  put32(out, cd_size);
  put32(out, cd_offset);
  put16(out, comment_length);
  out += comment;
  return out;
}

// The field has 16 bits, so it matches the comment only up to 65535 bytes.
std::string end_record(std::string_view comment) {
  return end_record(static_cast<std::uint16_t>(comment.size()), comment);
}

// Fills the local part and the central directory in one pass, then joins them. One member "a"
// holding "hi" takes 30 + 1 + 2 = 33 bytes locally and 46 + 1 = 47 in the directory, which
// therefore starts at offset 33; with the end record the archive has 102 bytes.
std::string zip(const std::vector<Member>& members, std::string_view comment) {
  std::string body, central;
  for (const auto& [name, data] : members) {
    // Taken before the local header is appended, because the directory entry must point at that
    // header's first byte.
    std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    std::uint32_t crc = crc32(data);
    std::uint32_t size = static_cast<std::uint32_t>(data.size());
    body.append("PK\x03\x04", 4);
    put16(body, 10);  // version needed
    put16(body, 0);   // flags
    put16(body, 0);   // stored
    put16(body, 0);   // time
    // Day 1 in the low five bits and month 1 above them: 32 + 1 = 0x21, with year 0 meaning 1980.
    put16(body, 0x21);  // date: 1980-01-01
    put32(body, crc);
    // Compressed and uncompressed size are equal because the data is stored.
    put32(body, size);
    put32(body, size);
    put16(body, static_cast<std::uint32_t>(name.size()));
    put16(body, 0);
    body += name;
    body += data;

    central.append("PK\x01\x02", 4);
    put16(central, 20);  // made by
    put16(central, 10);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += name;
  }
  std::uint16_t n = static_cast<std::uint16_t>(members.size());
  std::string out = body + central;
  out += end_record(static_cast<std::uint16_t>(comment.size()), comment, n,
                    static_cast<std::uint32_t>(central.size()),
                    static_cast<std::uint32_t>(body.size()));
  return out;
}

}  // namespace testkit
