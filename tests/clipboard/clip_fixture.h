// Helpers of the exchange object's tests: a throwaway SQLite repository with
// an element-type dictionary, and payload bytes written and read as hex.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/repos/dxconnection.h"
#include "platform/repos/schema.h"
#include "platform/repos/sqlconnection.h"

namespace cliptest {

constexpr const char* kRepoUuid = "6f1c2a7e-8d3b-4c55-9e0a-1b2c3d4e5f60";

// A repository file in a fresh temporary directory, with the types given
// and the UUID above, removed when the object goes.
class TempRepository {
 public:
  explicit TempRepository(std::vector<std::pair<int, std::string>> types = {{12, "TABLE"},
                                                                            {15, "VIEW"}},
                          bool withUuid = true) {
    char pattern[] = "/tmp/tqbclipXXXXXX";
    const char* dir = ::mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    m_dir = dir != nullptr ? dir : "/tmp";
    m_path = m_dir + "/repo.db";
    CSqlConnection sql;
    std::string error;
    EXPECT_EQ(sql.connect(m_path.c_str(), true), 0) << sql.last_error();
    EXPECT_EQ(ReposCreateSchema(sql, &error), 0) << error;
    if (withUuid) {
      EXPECT_EQ(ReposSetInfo(sql, "UUID", kRepoUuid, &error), 0) << error;
    }
    for (const auto& [id, name] : types)
      EXPECT_EQ(ReposAddElementType(sql, CSqlNumber(id), name.c_str(), &error), 0) << error;
  }
  ~TempRepository() {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  TempRepository(const TempRepository&) = delete;
  TempRepository& operator=(const TempRepository&) = delete;

  const std::string& path() const { return m_path; }
  std::unique_ptr<CDXConnection> Connect() const {
    return std::make_unique<CDXConnection>(m_path.c_str());
  }

 private:
  std::string m_dir;
  std::string m_path;
};

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// "06 28 31" -> bytes.
inline std::string Bytes(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// A serialized string as the payloads carry it.
inline std::string Str(const std::string& text) {
  std::string out;
  const size_t n = text.size();
  if (n < 255) {
    out += static_cast<char>(n);
  } else if (n < 65534) {
    out += '\xFF';
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
  } else {
    out += "\xFF\xFF\xFF";
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  return out + text;
}

inline std::string Word(unsigned w) {
  return std::string{static_cast<char>(w & 0xFF), static_cast<char>((w >> 8) & 0xFF)};
}

}  // namespace cliptest

#include "platform/afx/cfile.h"
#include "platform/afx/globalmem.h"
#include "platform/afx/oledata.h"
#include "platform/win/clipformat.h"

namespace cliptest {

inline CLIPFORMAT FormatId(const std::string& name) {
  return static_cast<CLIPFORMAT>(RegisterClipboardFormatA(name.c_str()));
}

// The payload of one format as a reader gets it; "<none>" when the data
// object gives nothing.
inline std::string Payload(COleDataObject& data, CLIPFORMAT format) {
  std::unique_ptr<CFile> file(data.GetFileData(format, nullptr));
  if (!file) return "<none>";
  std::string bytes(file->GetLength(), '\0');
  file->SeekToBegin();
  bytes.resize(file->Read(bytes.data(), static_cast<UINT>(bytes.size())));
  return bytes;
}

inline std::string Payload(COleDataSource& source, CLIPFORMAT format) {
  COleDataObject data;
  data.Attach(&source, FALSE);
  return Payload(data, format);
}

// Caches raw bytes under a format name, as another tool's data source would.
inline void Offer(COleDataSource& source, const std::string& name, const std::string& bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes.size());
  if (!bytes.empty()) {
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
  }
  source.CacheGlobalData(FormatId(name), block);
}

// The names of the formats on a source, in the order they were put there.
inline std::vector<std::string> FormatNames(COleDataSource& source) {
  std::vector<std::string> names;
  for (const COleDataSource::Offer& offer : source.GetOffers()) {
    const CLIPFORMAT f = offer.formatEtc.cfFormat;
    char name[256] = {0};
    GetClipboardFormatNameA(f, name, sizeof name);
    names.emplace_back(name);
  }
  return names;
}

}  // namespace cliptest
