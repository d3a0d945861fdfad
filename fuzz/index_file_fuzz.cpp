// Record files are read from disk, where a crash, a full disk or another
// program may have left anything: the engine must take any bytes in its index
// and data files, and any older pair it converts.
//
// Input: 2 bytes index length, the index bytes, 2 bytes data length, the data
// bytes, then the keys to look up, insert and delete (NUL-separated). The
// first input byte's top bit makes the files an older pair to convert.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/plenkodll_api.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/index_file_fuzz.XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : ".");
  }();
  return dir;
}

void Put(const std::string& path, std::string_view bytes) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
}

std::string_view Take(std::string_view& in) {
  if (in.size() < 2) {
    std::string_view all = in;
    in = {};
    return all;
  }
  const size_t n = std::min<size_t>(in.size() - 2, uint8_t(in[0]) | uint8_t(in[1]) << 8);
  std::string_view part = in.substr(2, n);
  in.remove_prefix(2 + n);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool older = size > 0 && (data[0] & 0x80) != 0;
  const std::string base = Dir() + "/F";
  for (const char* ext :
       {".K2I", ".K2A", ".K2J", ".KTI", ".KTA", ".CNV.K2I", ".CNV.K2A", ".CNV.K2J"})
    unlink((base + ext).c_str());
  const std::string_view index = Take(in);
  const std::string_view records = Take(in);
  Put(base + (older ? ".KTI" : ".K2I"), index);
  Put(base + (older ? ".KTA" : ".K2A"), records);

  std::vector<std::string> keys;
  while (!in.empty() && keys.size() < 8) {
    const size_t end = std::min(in.find('\0'), in.size());
    keys.emplace_back(in.substr(0, end));
    in.remove_prefix(std::min(end + 1, in.size()));
  }

  FILE* saved = stderr;
  stderr = fopen("/dev/null", "w");  // the conversion's progress
  IndexFile f;
  const int opened = IndexFileOpen(base.c_str(), &f, INDEX_FILE_READ_WRITE);
  fclose(stderr);
  stderr = saved;
  if (!opened) return 0;

  std::vector<uint8_t> record(f.record_length + 1u, 0);
  const int count = IndexFileGetRecordCount(&f);
  for (int i = 0; i < count && i < 64; ++i)
    IndexFileGetRecord(&f, static_cast<unsigned>(i), record.data());
  IndexFileGetRecord(&f, static_cast<unsigned>(count), record.data());
  for (const std::string& key : keys) {
    IndexFileFindRecord(&f, key.c_str(), record.data());
    IndexFileFindFirstRecord(&f, key.c_str(), record.data());
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    std::vector<uint8_t> fresh(f.record_length, 0);
    keys[i].copy(reinterpret_cast<char*>(fresh.data()), fresh.size() - 1);
    if (i % 3 == 2) {
      IndexFileDeleteRecord(&f, keys[i].c_str());
    } else {
      IndexFileInsertRecord(&f, fresh.data());
    }
  }
  IndexFileClose(&f);
  return 0;
}
